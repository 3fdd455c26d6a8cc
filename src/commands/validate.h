// The validate command's body.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/io.h"

namespace velmic::commands {

// Reads the archive from `r`.  On a read error logs two error lines and ends
// the process with status 254.  Otherwise prints "Valid HAR file! 😊" on `out`
// and returns true when Log.Version is exactly "1.2", else prints nothing and
// returns false.  The error is always empty.
std::pair<bool, Error> Validate(Reader& r, std::ostream& out);

// The strict check of `r` (har/strict.h).  On a read error logs two error
// lines as Validate does and ends the process with status 254.  Otherwise
// prints on `out` one line per violation listed, then "... and N more" when
// some were not listed, and returns false; or, with no violation, prints
// "Valid HAR file! 😊" and returns true.  The error is always empty.
std::pair<bool, Error> ValidateStrict(Reader& r, std::ostream& out);

}  // namespace velmic::commands
