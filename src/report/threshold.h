// Pass/fail conditions on a report, for CI: "p99>250ms", "failures>1%",
// "p90@http://host/api>100ms" (one URL), "max@*>2s" (each URL on its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "report/summary.h"

namespace velmic::report {

// METRIC [ "@" URL ] OP VALUE, blanks allowed around OP.
//  - METRIC: p50, p90, p95, p99, p99.9, max, min, mean (latency: VALUE is a
//    number with a unit ns, us, ms or s; a bare number is milliseconds),
//    failures (requests without a response) and errors (those and the
//    answers with a status not expected): VALUE a count, or a percentage of
//    the requests with "%";
//    rate (requests per second), requests (a count), lost (the results the
//    run made but did not record, a count), missed (the arrivals of a
//    --rate test that found -w passes in flight, a count; 0 without --rate),
//    instances (the run's instances that ran and ended, a count).
//  - "@" URL: that URL only (exactly as recorded); "@*": every URL on its own,
//    and the URLs beyond the tally's limit together as one ("other URLs").
//    Without it the condition is on the whole test.
//  - OP: >, >=, <, <= — the condition says when the test FAILS.
//  - A VALUE signed "+" or "-" is relative to a baseline run: "+10%" the
//    change in percent of the baseline's figure ("p99>+10%", "rate<-5%"),
//    "+1pp" (errors and failures only) the change of their percentage in
//    percentage points ("errors>+1pp").
struct Threshold {
  std::string text;  // as written
  std::string metric;
  std::string url;  // "" for the whole test, "*" for each URL
  std::string op;
  double value = 0;  // latencies in nanoseconds, percentages as fractions
  bool percent = false;
  // Relative to the baseline: the change in percent, or in percentage points.
  enum class Relative { kNo, kPercent, kPoints } relative = Relative::kNo;
};

// Reads one condition; the error says what is wrong with it.
[[nodiscard]] Result<Threshold> ParseThreshold(std::string_view text);

// One condition that is met (so the test fails), with what was measured:
// "p99>250ms: p99 = 312.45 ms" or "failures>1%@http://h/: failures = 2.50% (5 of 200)".
struct Breach {
  std::string line;
};

// One condition judged on one row: each condition gets one per row it
// applies to ("@*" one per URL), or one unmeasured when its URL was not
// requested.
struct Judgement {
  const Threshold* threshold = nullptr;
  std::string url;        // the row's URL; "" for the total, kOtherUrls for the other URLs
  bool measured = false;  // false: no requests to the condition's URL
  // In the condition's units: milliseconds, a percentage, a count or req/s.
  double value = 0;
  std::string shown;      // "p99 = 312.45 ms"
  bool failed = false;    // the condition is met: the test fails
  std::string line;       // as Breach::line
};

// What the conditions are judged on besides the summary.
struct CheckContext {
  // The results not recorded; without it (the run's end was not recorded,
  // or nothing says which run this is) no one can tell that none were lost,
  // so every condition on lost is met, with `lost_unknown` as the reason.
  std::optional<uint64_t> lost;
  std::string lost_unknown;
  // The baseline's summary for relative conditions; without it they are
  // met, as nothing can be told of them.
  const Summary* baseline = nullptr;
  // The missed arrivals, unknown when `lost` is and for the same reason.
  std::optional<uint64_t> missed = std::nullopt;
  // The run's instances that ran and ended, of how many it was started as;
  // without a record of the run every condition on instances is met, with
  // `instances_unknown` as the reason.
  std::optional<int64_t> instances = std::nullopt;
  int64_t instances_expected = 0;
  std::string instances_unknown = {};
};

// Nothing known beside the summary: no record of the run, no baseline.
inline const CheckContext kNoRunContext{.lost = std::nullopt,
                                        .lost_unknown = "no record of the run",
                                        .baseline = nullptr,
                                        .instances = std::nullopt,
                                        .instances_expected = 0,
                                        .instances_unknown = "no record of the run"};

// Every condition judged on `s` and `context`.  A relative condition's value
// is its change from the baseline, in the condition's units (% or pp).
std::vector<Judgement> Judge(const std::vector<Threshold>& thresholds, const Summary& s,
                             const CheckContext& context = kNoRunContext);

// The conditions met by `s`.  A URL condition naming a URL the test did not
// request is a breach of its own ("no requests to URL").
std::vector<Breach> Check(const std::vector<Threshold>& thresholds, const Summary& s);
std::vector<Breach> Check(const std::vector<Threshold>& thresholds, const Summary& s,
                          const CheckContext& context);

}  // namespace velmic::report
