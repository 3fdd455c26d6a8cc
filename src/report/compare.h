// A run set beside a baseline run: per URL and in total, the baseline's
// figures, this run's and the change, in text, JSON and as a table for the
// page.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "report/summary.h"

namespace velmic::report {

// The figures compared of one row; latencies in nanoseconds, errors as a
// fraction of the requests.  Latencies are unknown (nullopt) for a row with
// no response.
struct Compared {
  std::optional<double> p50, p90, p95, p99;
  double rate = 0;
  double errors = 0;
};
Compared ComparedOf(const Row& r);

// The change from `base` to `now` as a fraction of `base` (+0.1 for 10 %
// more); unknown when either is, and infinite when only `base` is 0.
std::optional<double> RelativeChange(std::optional<double> base, std::optional<double> now);

// One line of the comparison: a URL (or the total, url ""), with its row in
// each run, either missing for a URL only one of them requested.
struct ComparedRow {
  std::string url;
  std::optional<Compared> baseline;
  std::optional<Compared> run;
};

struct Comparison {
  std::string baseline_id;
  std::vector<ComparedRow> urls;  // in ascending byte order, both runs' URLs
  ComparedRow total;
};
Comparison Compare(const std::string& baseline_id, const Summary& baseline, const Summary& run);

// Lines of 80 columns at most: a heading, then per URL and in total the
// baseline's figures, this run's and the change.
void WriteComparisonText(const Comparison& c, std::ostream& out);

// The member "comparison" of the report's JSON object, without a comma
// either side, indented by two blanks.
void WriteComparisonJson(const Comparison& c, std::ostream& out);

// A section of the page with the same table.
std::string ComparisonHtml(const Comparison& c);

}  // namespace velmic::report
