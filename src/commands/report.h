// The report command's body: the results of a load test read back from
// InfluxDB and shown as text, JSON or an HTML page, with pass/fail
// conditions for CI.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/url.h"
#include "report/status_set.h"
#include "report/threshold.h"

namespace velmic::commands {

struct ReportOptions {
  net::URL influx;   // the database, as for load
  std::string token;  // InfluxDB's API token (2.x, 3.x); "" for the URL's own credentials
  std::string from;  // RFC 3339 or a span back from now ("15m"); "" for the latest test
  std::string to;    // the same; "" for now (or the latest test's last point)
  bool json = false;
  std::string html;  // a file to write the page to; "" for none
  std::string junit;  // a file to write the conditions to as JUnit XML; "" for none
  std::vector<report::Threshold> thresholds;
  report::StatusSet expected;  // the statuses that are not errors
  // The run reported, by id; "" for the newest (or, where no run left a
  // record, the latest test found by the silence after it).
  std::string run;
  bool list_runs = false;  // print the runs in the window instead
  // The baseline run to compare with, by id, or "latest-before": the newest
  // run that started before the one reported; "" for none.
  std::string compare;
  // "instance": a table of the run's instances besides; "" for none.
  std::string by;
  // Fail (kReportFailed) unless at least this many instances of the run ran
  // and ended; 0 for no such check.
  int64_t expect_instances = 0;
};

// Exit statuses of the report command.
inline constexpr int kReportFailed = 1;     // InfluxDB unreachable, no data, ...
inline constexpr int kThresholdFailed = 99;  // a --fail-if condition was met

// Reads a time for --from / --to: an RFC 3339 time, or a span back from
// `now_ns` written as numbers with units ns, us, ms, s, m, h, d ("15m",
// "1h30m").  Returns false for any other text.
bool ParseWhen(const std::string& text, int64_t now_ns, int64_t* ns);

// Runs the report in its steps: finds the window (--from and --to, else the
// latest test), reads and tallies its results, writes the figures on `out`
// (text or JSON) and the page to options.html, then checks the --fail-if
// conditions, each one met a line on `err`, and --expect-instances.  A failure is logged as one
// error line and returned with that text, its status kReportFailed; met
// conditions return an error of status kThresholdFailed, too few instances
// one of kReportFailed (logged, naming the instances that fall short).  No error: 0.
[[nodiscard]] Error Report(const ReportOptions& options, std::ostream& out, std::ostream& err);

}  // namespace velmic::commands
