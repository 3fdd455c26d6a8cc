// The run command's body: every archived request sent once, in order.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/io.h"

namespace velmic::commands {

// Sends every entry once, in order, after printing "URL: <url>" on `out`;
// entries whose scheme is not http or https are passed over with a warning
// and no URL line.  Failures (a read error, a request that cannot be built or
// sent) are logged and passed over; the first of them is returned, so the
// error is empty exactly when nothing failed.
[[nodiscard]] Error Run(Reader& r, std::ostream& out);

}  // namespace velmic::commands
