// The load test as a person at a terminal sees it: one status line kept at
// the bottom while the test runs, and the report of what it measured at the
// end.  When standard error is not a terminal nothing here writes a byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/duration.h"
#include "commands/load_worker.h"

namespace velmic::commands {

// What the status line shows.
struct Progress {
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds duration{0};
  uint64_t completed = 0;
  double rate = 0;  // requests per second over the last second or so
  uint64_t failed = 0;
  uint64_t not_recorded = 0;
  bool recording = false;
};

// "12s of 1m0s, 48s left | 23412 requests, 2340/s | 0 failed | 1024 to record",
// cut to `width` columns.
std::string StatusText(const Progress& p, size_t width);

// Draws the status line of `state` about four times a second from a thread
// of its own, from construction until Stop.  Does nothing when standard
// error is not a terminal.
class LoadProgress {
 public:
  LoadProgress(std::shared_ptr<LoadState> state, std::chrono::nanoseconds duration);
  ~LoadProgress();
  LoadProgress(const LoadProgress&) = delete;
  LoadProgress& operator=(const LoadProgress&) = delete;

  // Whether a terminal is watching: the caller keeps a tally only then.
  static bool Wanted();

  // Stops the line and takes it off the screen (before the test's end line,
  // which goes to standard output, perhaps the same terminal).
  void Stop();

  // Prints the report of the state's tally (the same text as `velmic
  // report`) on standard error.  Stops the line first if need be.
  void PrintReport();

 private:
  void Run(std::stop_token stop);

  std::shared_ptr<LoadState> state_;
  std::chrono::nanoseconds duration_;
  std::chrono::steady_clock::time_point start_;
  int64_t start_wall_ns_ = 0;
  std::jthread thread_;
};

}  // namespace velmic::commands
