// The strict check of an archive: the whole document against the HAR 1.2
// format, read straight from the JSON (the records of archive.h drop unknown
// members and cannot tell a missing field from a zero), in one streaming pass
// that builds no tree of the document.
//
// What is checked:
//  - every required member is present, and each known member has its JSON
//    type (a member present twice in one object is reported as well);
//  - log.version is exactly "1.2";
//  - times: entry.time and timings.send/wait/receive are >= 0; the optional
//    timings (blocked, dns, connect, ssl) and page timings are -1 or >= 0;
//  - sizes (headersSize, bodySize, content.size) are whole numbers, -1 or
//    >= 0; cache hitCount a whole number >= 0; response.status a whole number,
//    0 (no response) or 100 to 599;
//  - dates (entry and page startedDateTime, cookie expires) are ISO 8601
//    date-times with seconds and a time zone: 2026-12-01T10:00:00.123+01:00
//    or ...Z;
//  - request.url is an absolute URL (a scheme; http, https, ws and wss also
//    "//" and a host; no blanks or control bytes), request.method a token;
//  - postData has text or params; page ids are unique and every
//    entry.pageref names one of them.
//  - nothing but white space follows the top-level value.
// Members the format does not define (custom "_" members and others) are
// passed over unchecked.
//
// Memory: the listed lines (at most `max_listed`), the page ids, and the
// distinct pagerefs of entries that come before log.pages; nothing grows with
// the number of entries or the size of their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace velmic::har {

struct StrictReport {
  // "<path>: <problem>" for each violation listed, in document order, such
  // as "log.entries[3].response.content.mimeType: missing".  A path is made
  // of member keys joined by "." and array indexes in brackets; the top-level
  // value itself is "(document)".
  std::vector<std::string> lines;
  // Violations found beyond the listed ones.
  int64_t more = 0;

  bool ok() const { return lines.empty() && more == 0; }
};

// The number of lines CheckStrict lists unless told otherwise.
constexpr size_t kStrictListed = 1000;

// Reads one JSON value from `r` and checks it, then reads on to the end of
// the input.  The error is the JSON reader's (a syntax error or end of input
// inside the value, a failure of the input anywhere); the report is then not
// meaningful.  Text after the value is a violation, not an error.  Logs nothing.  Never ends the
// process.
[[nodiscard]] std::pair<StrictReport, Error> CheckStrict(Reader& r,
                                                          size_t max_listed = kStrictListed);

class JsonReader;

// The same check of the value `in` reads next, for callers that choose the
// reader's block size.
[[nodiscard]] std::pair<StrictReport, Error> CheckStrictValue(JsonReader& in,
                                                               size_t max_listed = kStrictListed);

// The forms checked above, for strings alone.
bool IsIsoDateTime(std::string_view s);
bool IsAbsoluteURL(std::string_view s);

}  // namespace velmic::har
