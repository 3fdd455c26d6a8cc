// The validate command's body.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/io.h"

namespace velmic::commands {

// The exit status of validate for an archive that cannot be read (the low
// byte of -2): the status of the error returned then.
inline constexpr int kUnreadableStatus = 254;

// Reads the archive from `r`.  On a read error logs two error lines and
// returns false with the read error, its status kUnreadableStatus.  Otherwise, when Log.Version is exactly "1.2",
// prints "Valid HAR file! 😊" on `out` and returns true with no error; else
// prints nothing on `out`, logs one error line naming the declared version
// (the error returned) and returns false:
//   Unsupported HAR version "1.1": velmic reads version 1.2
//   No HAR version declared: velmic reads version 1.2   (missing or "")
[[nodiscard]] std::pair<bool, Error> Validate(Reader& r, std::ostream& out);

// The strict check of `r` (har/strict.h).  On a read error logs two error
// lines and returns as Validate does.  Otherwise prints on `out` one line
// per violation listed, then "... and N more" when some were not listed, and
// returns false; or, with no violation, prints "Valid HAR file! 😊" and
// returns true; the error is empty then.
std::pair<bool, Error> ValidateStrict(Reader& r, std::ostream& out);

}  // namespace velmic::commands
