// The fetch command's body: every archived object saved into a new directory.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/io.h"

namespace velmic::commands {

// Downloads every entry into ./velmic-fetch-<YYYYMMDDhhmmss>/, printing its
// progress and the deep dumps on `out`.  Stops at the first entry that fails
// and returns that error (already logged).
Error Fetch(Reader& r, std::ostream& out);

}  // namespace velmic::commands
