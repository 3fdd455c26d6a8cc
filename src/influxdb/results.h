// The load test's results read back from InfluxDB: the points of
// measurement "test_result" as the sink writes them, found and streamed by
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "influxdb/api.h"

namespace velmic::influxdb {

// The fields of one recorded result, as written: the time texts as
// FormatTime makes them.  Valid during the call it is handed to only.
struct RecordedResult {
  std::string_view start_time;
  std::string_view end_time;
  int64_t status = 0;
  std::string_view url;
  // The failed request's error kind; "" when the point holds none.
  std::string_view error = {};
  // The tag "instance" of a run made by several instances; "" when the
  // point has none.
  std::string_view instance = {};
  // When the request was to start (read only when asked for); "" when the
  // point holds none.
  std::string_view scheduled_time = {};
};

// The time (ns since 1970) of the newest point at or before `to`, of run
// `run` only unless it is ""; *found is false when there is none.  Errors as
// StreamQuery's.
[[nodiscard]] Error LastPoint(const Server& influx, int64_t to, int64_t* ns, bool* found,
                              std::string_view run = {});

// The start of the test whose last point is at `last`: going back from it,
// the first point after a silence of more than `gap` ns (to within half a
// second), or the first point ever.
[[nodiscard]] Error TestStart(const Server& influx, int64_t last, int64_t gap, int64_t* start);

// What ReadResults found besides the results it handed on.
struct ResultsRead {
  uint64_t results = 0;     // handed to the callback
  uint64_t unreadable = 0;  // points whose four fields are not of the kinds written
  // Points lie in the window but none holds the four fields: they are not
  // load test results.
  bool not_results = false;
};

// Streams every point of [from, to] with the fields StartTime, EndTime,
// Status and URL (and Error and the tag instance, where a point holds them)
// to `each`, in time
// order; of run `run` only unless it is "".  A series without all four
// columns makes not_results true and ends the reading.  With `scheduled`,
// ScheduledTime is read too (for an open-model run's times from the
// schedule).
[[nodiscard]] Error ReadResults(const Server& influx, int64_t from, int64_t to,
                                const std::function<void(const RecordedResult&)>& each,
                                ResultsRead* read, std::string_view run = {},
                                bool scheduled = false);

// One instance of a run as its own "test_run" points tell it.
struct RecordedInstance {
  std::string tag;  // its tag "instance"; "" for a run of one process
  bool started = false;
  bool ended = false;
  int64_t start_ns = 0;  // as RecordedRun's
  int64_t end_ns = 0;
  int64_t requests = 0;  // the end point's counts
  int64_t recorded = 0;
  int64_t not_recorded = 0;
  int64_t missed = 0;  // the open model's missed arrivals
  int64_t workers = 0;
};

// One run as its "test_run" points tell it: the start point's facts, and the
// end point's when it was written.  A run of several instances is told by
// all of theirs together: its start the earliest, its end the latest, its
// counts and workers the sums, and it ended only when every instance that
// left a point has its end point.
struct RecordedRun {
  std::string id;
  bool started = false;  // its start point was found
  bool ended = false;    // its end point was found
  int64_t start_ns = 0;  // the start point's time (the end point's without one)
  int64_t end_ns = 0;    // the end point's time
  std::string archive;
  std::string archive_sha256;
  std::vector<std::string> origins;
  std::string version;
  int64_t workers = 0;
  int64_t duration_ns = 0;  // as set
  // The end point's counts, and how the test ended ("deadline", "signal",
  // "rejected") with the signal's name.
  int64_t requests = 0;
  int64_t recorded = 0;
  int64_t not_recorded = 0;
  int64_t missed = 0;  // the open model's missed arrivals; 0 without the field
  double rate = 0;     // the open model's passes per second; 0 without the field
  std::string how_ended;
  std::string signal;
  // Every instance that left a point, by tag ("0" < "1" < ... < "10" by
  // number, untagged first).
  std::vector<RecordedInstance> instances;
  // How many instances the run was started as (their field Instances); 0
  // for a run of one process.
  int64_t expected_instances = 0;
};

// The runs with a "test_run" point in [from, to], by start time, oldest
// first (ties by id).
[[nodiscard]] Error ReadRuns(const Server& influx, int64_t from, int64_t to,
                             std::vector<RecordedRun>* runs);

}  // namespace velmic::influxdb
