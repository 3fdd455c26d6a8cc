// InfluxDB line protocol for test results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "influxdb/test_result.h"

namespace velmic::influxdb {

// Appends one point of measurement "test_result" to `out`: no tags; the
// fields EndTime, Error (only when the result has one), Latency,
// StartTime, Status, URL in that (byte) order,
// strings quoted with backslash and double quote escaped, integers with the
// "i" suffix; then `timestamp_ns` in decimal and a line feed.
void AppendPoint(std::string& out, const TestResult& r, int64_t timestamp_ns);

// A string field value: the text in double quotes, with every backslash and
// double quote preceded by a backslash.
void AppendStringValue(std::string& out, std::string_view s);

}  // namespace velmic::influxdb
