// Small pieces of the load command: the duration text form, worker threads
// with small stacks, and the descriptor limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmic::commands {

// The compact form of a time span: "1h0m0s", "1m30s", "10s", "0s",
// "1.5s", "250ms", "-2s" (units below the second only for spans under one
// second, fractions without trailing zeros).
std::string FormatDuration(std::chrono::nanoseconds d);

// Starts `fn` on a detached thread with a small stack (256 KiB; more under
// AddressSanitizer), so thousands of workers fit in little memory.
[[nodiscard]] Error StartDetachedThread(std::function<void()> fn);

// Raises the soft limit of open descriptors to the hard limit: every worker
// holds a connection, and the sink more.  Returns the soft limit then in
// force, or -1 when there is none.
int64_t RaiseFileLimit();

// The descriptors a test with `workers` workers holds at its busiest: each
// request has its connection and libcurl's wake-up pair open, and the
// process a few dozen of its own (standard streams, the archive, the sink's
// connections).
int64_t DescriptorsNeeded(int64_t workers);

}  // namespace velmic::commands
