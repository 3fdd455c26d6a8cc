// The run command's body: every archived request sent once, in order.
#pragma once

#include <ostream>

#include "base/error.h"
#include "base/io.h"
#include "commands/replay_options.h"

namespace velmic::commands {

// Sends every entry once, in order, after printing "URL: <url>" on `out`
// (the URL sent: retargeted by `options`); the entries `options` leaves out
// are passed over silently, those whose scheme is not http or https with a
// warning and no URL line.  Redirects follow `options`' targets too.  Failures (a read error, a request that cannot be built or
// sent) are logged and passed over; the first of them is returned, so the
// error is empty exactly when nothing failed.
[[nodiscard]] Error Run(Reader& r, std::ostream& out, const ReplayOptions& options = {});

}  // namespace velmic::commands
