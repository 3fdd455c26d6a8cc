// Spans of time as text: the numbers-with-units form the duration options
// and the report's windows read, and the compact form the load test writes.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmic {

// What ParseSpan takes beyond numbers with the units ns, us (or µs), ms, s,
// m and h.
struct SpanSyntax {
  bool days = false;          // the unit d, 24 hours
  bool bare_seconds = false;  // one number alone, without a unit: seconds ("1.5")
};

// Reads a span of time into nanoseconds: a sequence of numbers (digits with
// an optional decimal fraction: "1.5", ".5", "2."), each with its unit:
// "10s", "1m30s", "500ms", "1.5h".  No sign.  Exact: a fraction's digits
// below a nanosecond are dropped, nothing is rounded.  Fails, the error the
// problem alone, with "not a duration" for any other text, the empty one
// included, and "too long" when the nanoseconds do not fit int64.
[[nodiscard]] Result<int64_t> ParseSpan(std::string_view s, SpanSyntax syntax = {});

// The compact form of a time span, as the load test's status line, its
// starting line and the transports' time-out errors show it: "1h0m0s",
// "1m30s", "10s", "0s", "1.5s", "250ms", "-2s" (units below the second only
// for spans under one second, fractions without trailing zeros).
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velmic
