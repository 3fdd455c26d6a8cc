// The fetch command's body: every archived object saved into a new directory.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "commands/replay_options.h"

namespace velmic::commands {

// Downloads every http and https entry into a directory of this run's own:
// `dir` when it is not empty, made by the call and refused when the name
// exists already; else ./velmic-fetch-<YYYYMMDDhhmmss>/ (or that name with
// "-2", "-3", ... when it exists already).  Prints its progress and the deep dumps on `out`.  Each
// object is saved under the last segment of its path, numbered (".1", ".2",
// ...) when an earlier object of the run has that name, and appears under its
// name only once its body is complete.  Requests carry the archived headers
// that are valid HTTP/1.1 fields, except conditional ones (If-None-Match and
// the like), so the server sends the object itself, and the recorded body.
// The entries `options` leaves out are passed over silently, entries of other
// schemes with a warning; URLs, the printed ones too, and redirects are
// retargeted by `options`.
//
// Returns a non-empty error exactly when it logged a failure: the archive
// could not be read to its end (the command goes on with what was read; that
// error is returned when nothing else failed), the directory could not be
// made (nothing is fetched), or an entry failed (the command stops there and
// returns that entry's error; no file is left for it).
Error Fetch(Reader& r, std::ostream& out, const ReplayOptions& options = {},
            const std::string& dir = "");

}  // namespace velmic::commands
