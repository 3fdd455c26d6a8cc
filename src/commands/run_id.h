// The identity of one load test: the tag value that tells its points from
// those of every other test in the same database.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmic::commands {

// Why `id` cannot be a run id, or "" when it can: 1 to 128 bytes, each a
// letter, a digit, ".", "_", ":" or "-" (bytes that a line-protocol tag
// holds unescaped, and that a shell, a URL and a file name take as they are).
std::string RunIDProblem(std::string_view id);

// A new run id for a test started at `now`: the UTC time to the second,
// "-" and six hex digits from the system's random source
// ("20270103T031500Z-4f2a9c").  Fails only when that source does.
[[nodiscard]] Result<std::string> NewRunID(std::chrono::system_clock::time_point now);

}  // namespace velmic::commands
