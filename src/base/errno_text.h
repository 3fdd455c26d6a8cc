// The text of a system error number as velmic prints it inside its own
// messages ("read capture.har: is a directory"): the C library's wording,
// lower-cased so that it reads as the tail of a sentence.
//
// Thread-safe.
#pragma once

#include <string>

namespace velmic {

// The C library's text for `errnum`, every ASCII letter lower case.
std::string ErrnoText(int errnum);

}  // namespace velmic
