// The validate command's body.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/io.h"

namespace velmic::commands {

// Reads the archive from `r`.  On a read error logs two error lines and ends
// the process with status 254.  Otherwise, when Log.Version is exactly "1.2",
// prints "Valid HAR file! 😊" on `out` and returns true with no error; else
// prints nothing on `out`, logs one error line naming the declared version
// (the error returned) and returns false:
//   Unsupported HAR version "1.1": velmic reads version 1.2
//   No HAR version declared: velmic reads version 1.2   (missing or "")
[[nodiscard]] std::pair<bool, Error> Validate(Reader& r, std::ostream& out);

}  // namespace velmic::commands
