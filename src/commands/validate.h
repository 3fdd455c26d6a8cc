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

}  // namespace velmic::commands
