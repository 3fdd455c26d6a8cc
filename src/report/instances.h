// A run's instances side by side (report --by instance): whether every
// instance it was started as ran and ended, how close together they started
// and ended, and a row of figures for each.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "report/run_info.h"
#include "report/summary.h"
#include "report/tally.h"

namespace velmic::report {

// How many instances `r` was started as: its record's count, else 1 (a run
// of one process is its one instance).
int64_t ExpectedInstances(const RunInfo& r);

// The instances of `r` that left a record and their end point: the measure
// "instances" of --fail-if.  A run of one process counts 1 once its end
// point is there, 0 before.
int64_t InstancesEnded(const RunInfo& r);

// Why `r` has fewer than `expected` instances that ran and ended (or than
// its own count, when that is more), one phrase per instance in order of
// their numbers: "instance 3 left no record", "instance 2 did not end"; for
// a run of one process "the run did not end".  Empty when none falls short.
std::vector<std::string> InstanceShortfall(const RunInfo& r, int64_t expected);

// A spread of time as the header line shows it, rounded up so that it still
// bounds the spread: whole milliseconds below a second ("0 ms", "3 ms"),
// tenths of a second from there on ("1.5 s", "12.0 s").  Negative spans
// count as 0.
std::string SpreadText(int64_t ns);

// One instance's figures.
struct InstanceRow {
  std::string name;    // its tag; "" for requests recorded without one
  bool ended = false;  // its end point is there
  Row row;             // its requests, which may be none
};

struct InstancesSummary {
  int64_t ended = 0;     // InstancesEnded
  int64_t expected = 0;  // ExpectedInstances
  // Between the earliest and the latest of the instances' first request
  // starts, and of their last request ends; instances without requests left
  // out.
  int64_t start_spread_ns = 0;
  int64_t end_spread_ns = 0;
  int64_t origin_ns = 0;               // the run's first request's start
  std::vector<InstanceRow> rows;       // every instance recorded or measured, by number
  std::vector<std::string> shortfall;  // InstanceShortfall against `expected`
};

// The instances of `r` as `t` (tallied ByInstance) measured them, rates over
// `s`'s duration; at least `expect` of them are expected (0: as many as the
// run's record says).  The rows point into `t`, which must outlive them.
InstancesSummary SummarizeInstances(const Tally& t, const Summary& s, const RunInfo& r,
                                    int64_t expect = 0);

// The line "instances: 3 of 4, starts within 3 ms, ends within 1 ms", then
// a line saying the units, the table (a row per instance: requests, req/s,
// errors in percent of its requests, its first and last request's start in
// seconds after the run's first, p50 and p99 in ms; "-" where it measured
// nothing), and a line naming the instances that fall short, if any.  Fits
// in 80 columns up to ten million requests and latencies of ten seconds.
void WriteInstancesText(const InstancesSummary& s, std::ostream& out);

// The member "instances" of the report's JSON object, without a comma either
// side, indented by two blanks: the counts and spreads (in ms) of the line,
// the shortfall, and the rows with their times in RFC 3339.
void WriteInstancesJson(const InstancesSummary& s, std::ostream& out);

}  // namespace velmic::report
