// The run command's body: every archived request sent once, in order.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/io.h"

namespace velmic::commands {

// Prints "URL: <url>" on `out` for every entry, then sends it; failures are
// logged and passed over.  The error is always empty.
Error Run(Reader& r, std::ostream& out);

}  // namespace velmic::commands
