// What a load test records about itself: one point of measurement
// "test_run" at its start and one at its end, beside its results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "influxdb/test_result.h"

namespace velmic::influxdb {

struct TestRun {
  enum class Event { kStart, kEnd };
  Event event = Event::kStart;
  std::string Archive;        // the archive's file name as given
  std::string ArchiveSHA256;  // hex, lower case, of the file's bytes
  // The replayed entries' origins, distinct, in order of first appearance.
  std::vector<std::string> Origins;
  int64_t Workers = 0;
  int64_t Duration = 0;  // the test's set duration, nanoseconds
  std::string Version;
  TimePoint StartTime;
  // When the test was to start (--start-at); unset when it started as soon
  // as it was ready.
  std::optional<TimePoint> PlannedStart;
  // Which of how many instances of one run this process is; Instances 0:
  // the run is this one process.
  int64_t Instance = 0;
  int64_t Instances = 0;
  // The open model's passes per second in all (every instance together);
  // 0: the closed model, where Workers replay the archive pass after pass
  // (Workers is the open model's cap on passes in flight).
  double Rate = 0;
  // The point's timestamp (nanoseconds since 1970): the test's start for
  // the start point, its end for the end point.
  int64_t Timestamp = 0;

  // The end point's fields only.
  TimePoint EndTime;
  int64_t Requests = 0;  // results made
  int64_t Recorded = 0;
  int64_t LostQueueFull = 0;
  int64_t LostTooLarge = 0;
  int64_t LostAbandoned = 0;
  int64_t LostRejected = 0;
  int64_t LostUnanswered = 0;
  // The open model's arrivals that found -w passes in flight (written with
  // a Rate only).
  int64_t Missed = 0;
  std::string Ended;   // "deadline", "signal" or "rejected"
  std::string Signal;  // "SIGINT" and so on when Ended is "signal"
};

}  // namespace velmic::influxdb
