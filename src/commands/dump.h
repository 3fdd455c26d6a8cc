// The dump command's body.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/io.h"

namespace velmic::commands {

// Reads the archive from `r` and prints the fixed-layout listing on `out`.
// A read error is logged once, the listing goes on with what was read, and
// the error is returned (the archive was not listed to its end); otherwise
// the error is empty.
[[nodiscard]] Error Dump(Reader& r, std::ostream& out);

}  // namespace velmic::commands
