// Reading back the time texts the load test records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmic::report {

// Reads "2016-10-12 14:30:00.345 +0200 CEST" (the fraction optional, up to
// nine digits; the zone's name after the offset optional and not looked at:
// the offset alone fixes the instant) into nanoseconds since 1970-01-01
// 00:00:00 UTC.  Returns false, leaving *ns alone, for any other text.
bool ParseTimeText(std::string_view text, int64_t* ns);

// Reads an RFC 3339 time ("2026-12-21T03:00:00Z", "…T03:00:00.5+01:00") into
// nanoseconds since the epoch.  Returns false for any other text.
bool ParseRfc3339(std::string_view text, int64_t* ns);

// The UTC RFC 3339 text of `ns` with the fraction only when not zero, cut
// to at most `digits` digits (1..9) and without trailing zeros:
// "2026-12-21T03:00:00.25Z".
std::string FormatRfc3339(int64_t ns, int digits = 9);

}  // namespace velmic::report
