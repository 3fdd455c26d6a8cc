// The load command's body: the timed, concurrent load test.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>

#include "base/error.h"
#include "base/io.h"
#include "net/url.h"

namespace velmic::commands {

// Connects the InfluxDB sink named by `u`, reads the archive, runs `workers`
// workers replaying it for `timeout`, and prints the end line on `out`.
// The error is always empty.
Error LoadTest(Reader& r, int64_t workers, std::chrono::nanoseconds timeout, net::URL u,
               std::ostream& out);

}  // namespace velmic::commands
