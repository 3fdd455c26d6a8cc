// Reading an archive, and the error logger the command bodies share.
#pragma once

#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "har/archive.h"

namespace velmic::har {

// Reads one JSON value from `r` into a fresh Har by the key rule of the
// field tables (fields.h).  Bytes after the value are never examined and
// cause no error.  On a read error logs it at error level (the message is the
// error's text) and returns it with the record as far as it was filled:
//  - kSyntax (message, offset) and kOther (end of input, unexpected end of
//    input, a failure of the input): the Har is empty;
//  - kTypeMismatch (value, type, offset): the first value of the wrong kind,
//    which was skipped while everything else was stored; or a number where
//    text, a bool, a list or a record belongs, which ended the storing there
//    (what came before stays).  Syntax errors in the whole value come first.
// JSON null stores nothing, except that a list becomes empty.  Never ends the
// process.
[[nodiscard]] std::pair<Har, Error> Decode(Reader& r);

// The same reading without the log line; for callers that log themselves.
[[nodiscard]] std::pair<Har, Error> DecodeQuiet(Reader& r);

class JsonReader;

// The reading of DecodeQuiet from a JSON reader, which afterwards tells how
// far the value went (JsonReader::Offset).
[[nodiscard]] std::pair<Har, Error> DecodeValue(JsonReader& in);

// Logs `err` at error level when it is an error; otherwise does nothing.
void check(const Error& err);

// Moves `har` into storage that lives until the process ends and returns a
// reference to it; the archive kept by an earlier call is dropped.  A command
// reads its archive once and the process ends right after the command, so
// freeing a large archive string by string would only slow the end down.
// Not thread-safe: for the command's own thread, before any other starts.
const Har& KeepUntilExit(Har&& har);

}  // namespace velmic::har
