// One timed request of the load test, and the text form its time points are
// recorded in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmic::influxdb {

// Wall-clock readings to the nanosecond; shown in the machine's local zone.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct TestResult {
  std::string URL;     // the built request's URL in canonical text form
  int64_t Status = 0;  // final status code; 0 when the send failed
  TimePoint StartTime;
  TimePoint EndTime;
  // When the request was to start: for a pass's first request the pass's
  // start (an open model's arrival, which may be before StartTime when the
  // pass started late), for a later one the end of the one before it.
  // Left at 0 (and then not written) by results made outside a load test.
  TimePoint ScheduledTime;
  int64_t Latency = 0;  // EndTime - StartTime in whole milliseconds, truncated
  // Why the request got no response, when it got none: the short text of
  // its error's kind (base/error.h's ErrorKindText, static storage);
  // empty for an answered request.
  std::string_view Error;
  // Whether the request went on a connection that an earlier request of its
  // pass opened; unset, and no field of the point, unless the test keeps
  // connections.
  std::optional<bool> Reused;
  // The point's timestamp, nanoseconds since 1970 (PointTimestamp), taken
  // when the result is made: every write of it, a retry too, carries the
  // same one, so a write the server stored without answering is overwritten
  // by its retry instead of stored twice.
  int64_t Timestamp = 0;
};

// Reads the wall clock in nanoseconds since 1970, for the timestamp of a new
// point.  Points without tags that share a timestamp overwrite each other at
// the server, so every call in the process returns a value greater than the
// one before (raised by 1 ns past the previous reading when the clock has
// not moved on).  Thread-safe.
int64_t PointTimestamp();

// "2016-10-12 14:30:00.345 +0200 CEST": date, time, the fraction of the
// second only when not zero (up to nine digits, trailing zeros removed), the
// offset from UTC and the zone's abbreviation, in the local time zone: the
// one TZ names at the call (a changed TZ is put in force with tzset), else
// the machine's.  Thread-safe; cheap for times in a second the calling
// thread formatted just before.
std::string FormatTime(TimePoint t);

}  // namespace velmic::influxdb
