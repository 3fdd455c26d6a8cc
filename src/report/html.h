// What the report page says of a run beyond its results, and the page's
// entry point taking it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "report/summary.h"

namespace velmic::report {

// Failed requests of one kind ("connection refused").
struct ErrorCount {
  std::string kind;
  uint64_t count = 0;
};

// What was tested, where the run's own record says it; every field is
// optional and shown only when set.
struct RunFacts {
  std::optional<std::string> run_id;
  std::optional<std::string> archive;         // the archive's file name
  std::optional<std::string> archive_sha256;  // in hex
  std::vector<std::string> targets;           // the origins replayed
  std::optional<uint64_t> workers;
  std::optional<double> rate;                 // requests per second asked for
  std::optional<std::string> version;         // of the velmic that ran the test
  std::optional<std::string> duration;        // the test's set duration ("10s")
  // Why the run's results are not all there, when they are not.
  std::optional<std::string> incomplete;
  // A section of markup shown after the header: the comparison with a
  // baseline run, when there is one.
  std::string comparison;
  // The failures by kind, most first; when empty, the page shows the kinds
  // of the summary's total.
  std::vector<ErrorCount> errors;
  // The baseline run the charts draw over this run's, when there is one
  // (nullptr: none), and its id.  Over time both are aligned on the time
  // since each run's first request; the latency distributions share one
  // axis covering both runs, and the URLs only one of them requested have
  // a chart too.  Not owned: it must outlive WriteHtml.
  const Summary* baseline = nullptr;
  std::string baseline_id;
};

// The page of `s` with `run`'s facts in its header (see WriteHtml in
// summary.h for what it holds).
void WriteHtml(const Summary& s, const RunFacts& run, std::ostream& out);

}  // namespace velmic::report
