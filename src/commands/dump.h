// The dump command's body.
#pragma once

#include <ostream>

#include "base/io.h"

namespace velmic::commands {

// Reads the archive from `r` and prints the fixed-layout listing on `out`.
// A read error is logged once and the listing goes on with what was read.
void Dump(Reader& r, std::ostream& out);

}  // namespace velmic::commands
