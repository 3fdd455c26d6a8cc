// InfluxDB line protocol for test results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "influxdb/test_result.h"
#include "influxdb/test_run.h"

namespace velmic::influxdb {

// The tags of a series key as the line protocol holds them, ready to follow
// the measurement's name: ",key=value" for each pair, in the order given
// (callers give them sorted by key, as InfluxDB keeps them), with comma,
// equals sign and space escaped by a backslash.  "" for none.  InfluxDB
// reads no other escape in a tag, so a value must hold no line feed and
// end in no backslash (the run id's check keeps both out).
std::string TagText(const std::vector<std::pair<std::string, std::string>>& tags);

// Appends one point of measurement "test_result" to `out`: the tags `tags`
// (TagText); the fields EndTime, Error (only when the result has one),
// Latency, StartTime, Status, URL in that (byte) order, strings quoted with backslash and double quote escaped,
// integers with the "i" suffix; then `timestamp_ns` in decimal and a line
// feed.
void AppendPoint(std::string& out, const TestResult& r, int64_t timestamp_ns,
                 std::string_view tags = {});

// Appends one point of measurement "test_run" to `out` with the tags `tags`
// (TagText) at run.Timestamp.  Fields in byte order: Archive, ArchiveSHA256,
// Duration, Event ("start" or "end"), Instance and Instances (when
// run.Instances is not 0), Origins (separated by one space), PlannedStart
// (when set), StartTime, Version, Workers; the end point adds EndTime, Ended, the
// Lost* counts, NotRecorded (their sum), Recorded, Requests, and Signal
// when Ended is "signal".  Times as the points' StartTime holds them.
void AppendRunPoint(std::string& out, const TestRun& run, std::string_view tags);

// A string field value: the text in double quotes, with every backslash and
// double quote preceded by a backslash.
void AppendStringValue(std::string& out, std::string_view s);

}  // namespace velmic::influxdb
