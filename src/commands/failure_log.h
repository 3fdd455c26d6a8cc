// The load test's failed requests counted by kind, and the log kept from
// flooding with them: a closed port fails tens of thousands of requests a
// second, and a line for each would bury everything else and cost rate.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmic::commands {

// How many failures of one kind are logged in full (each with its own text)
// before the log only counts them.
inline constexpr uint64_t kFailuresLoggedInFull = 10;

// The least time between two counting lines of one kind.
inline constexpr std::chrono::seconds kFailureCountInterval{10};

// The counting line of `kind`: "connection refused: 18,806 more in the
// last 10s" (`span` in whole seconds, the fraction dropped).
std::string FailureCountLine(ErrorKind kind, uint64_t more, std::chrono::nanoseconds span);

// The end-of-test line of `kind`: "connection refused: 18,816 requests
// failed" ("1 request failed").
std::string FailureTotalLine(ErrorKind kind, uint64_t count);

// Counts the failed requests of a test by kind and logs them: the first
// kFailuresLoggedInFull of each kind at error level with their own text,
// then at most one line per kind every kFailureCountInterval (at the next
// failure of the kind after the interval passed) with the count since the
// last line; at the debug level every failure in full.  A kind that is no
// request failure's counts as kOther.
//
// Thread-safe without a lock: a relaxed counter per kind, so that failures
// on many loops at once cost a shared increment each.
class FailureLog {
 public:
  FailureLog() = default;
  FailureLog(const FailureLog&) = delete;
  FailureLog& operator=(const FailureLog&) = delete;

  // Counts a failure of `kind` that happened at `now` and logs `message`
  // (its full text) or a counting line when due.
  void Failed(ErrorKind kind, std::string_view message, std::chrono::steady_clock::time_point now);

  // The kinds failed so far with their counts, most frequent first (equal
  // counts in the order of kRequestFailureKinds); exact once no failure is
  // being counted any more, a running figure while the test goes on.
  std::vector<std::pair<ErrorKind, uint64_t>> Counts() const;

  // Logs FailureTotalLine at warning level for each kind of Counts.
  void LogTotals() const;

 private:
  struct Kind {
    std::atomic<uint64_t> count{0};
    // The count as of the last line, and that line's time on the steady
    // clock (0 until the last failure logged in full armed the interval).
    std::atomic<uint64_t> reported{0};
    std::atomic<int64_t> last_line_ns{0};
  };

  std::array<Kind, kErrorKindCount> kinds_;
};

}  // namespace velmic::commands
