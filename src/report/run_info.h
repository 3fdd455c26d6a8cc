// What a report says of the run it shows, from the run's own record: its
// header lines in text and JSON, and the table of runs --list-runs prints.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "report/html.h"

namespace velmic::report {

// One instance of a run, from its own record.
struct InstanceInfo {
  std::string name;    // its tag "instance"; "" for a run of one process
  bool ended = false;  // its end point was recorded
  int64_t requests = 0;
  int64_t recorded = 0;
};

// A run of several instances is told by all of their records together:
// the counts are their sums, and it ended when every one of them did.
struct RunInfo {
  std::string id;
  std::string archive;
  std::string archive_sha256;
  std::vector<std::string> targets;
  int64_t workers = 0;
  int64_t duration_ns = 0;  // as set for the test
  std::string version;
  int64_t start_ns = 0;
  bool ended = false;  // its end point was recorded
  int64_t end_ns = 0;
  int64_t requests = 0;  // results made, from the end point
  int64_t recorded = 0;
  int64_t missed = 0;  // the open model's missed arrivals, from the end point
  double rate = 0;     // the open model's passes per second; 0: the closed model
  std::string how_ended;  // "deadline", "signal" or "rejected"
  std::string signal;
  // The instances that left a record, in order of their numbers.
  std::vector<InstanceInfo> instances;
  // How many instances the run was started as; 0 for one process.
  int64_t expected_instances = 0;

  // Complete: the end point is there and every result made was recorded.
  bool complete() const { return ended && recorded >= requests; }
  // The results not recorded; unknown without the end point.
  std::optional<uint64_t> lost() const {
    if (!ended) return std::nullopt;
    return static_cast<uint64_t>(requests > recorded ? requests - recorded : 0);
  }
  // The arrivals missed; unknown without the end point.
  std::optional<uint64_t> missed_arrivals() const {
    if (!ended) return std::nullopt;
    return static_cast<uint64_t>(missed > 0 ? missed : 0);
  }
};

// Why `r` is incomplete, one sentence ("" when it is complete).
std::string IncompleteText(const RunInfo& r);

// The lines naming the run, aligned as the report's own header ("Run:",
// "Archive:", ...), each within 80 columns but for a long id or name.
void WriteRunText(const RunInfo& r, std::ostream& out);

// The member "run" of the report's JSON object, without a comma either side,
// indented by two blanks.
void WriteRunJson(const RunInfo& r, std::ostream& out);

// The page's facts of `r`.
RunFacts FactsOf(const RunInfo& r);

// One line per run, under a heading: id, start, duration, workers, requests
// and archive.
void WriteRunList(const std::vector<RunInfo>& runs, std::ostream& out);

}  // namespace velmic::report
