// Reading an archive, and the error logger the command bodies share.
#pragma once

#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "har/archive.h"

namespace velmic::har {

// Reads one JSON value from `r` into a fresh Har by the key rule of the
// records (decode.cpp).  On a read error logs it at error level (the message is
// the error's text) and returns the record as far as it was filled with the
// error: kind kSyntax (with offset), kTypeMismatch (value, type, offset) or
// kOther (end of input, unexpected end of input, a failure of the input).
// Bytes after the value are never read.  Never ends the process.
[[nodiscard]] std::pair<Har, Error> Decode(Reader& r);

// The same reading without the log line; for callers that log themselves.
[[nodiscard]] std::pair<Har, Error> DecodeQuiet(Reader& r);

class JsonReader;

// The reading of DecodeQuiet from a JSON reader, which afterwards tells how
// far the value went (JsonReader::Offset).
[[nodiscard]] std::pair<Har, Error> DecodeValue(JsonReader& in);

// Logs `err` at error level when it is an error; otherwise does nothing.
void check(const Error& err);

}  // namespace velmic::har
