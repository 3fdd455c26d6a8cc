// The load test as a person sees it: one status line kept at the bottom of
// a terminal while the test runs, and at the end, wherever standard error
// goes, the report of what it measured, its verdict on the --fail-if
// conditions, and the JSON summary for --summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "commands/load_worker.h"
#include "report/status_set.h"
#include "report/tally.h"
#include "report/threshold.h"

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
  // The open model's missed arrivals; none in the closed model.
  std::optional<uint64_t> missed = std::nullopt;
  // With stages, the target now and what it counts ("workers", "/s").
  std::optional<double> target = std::nullopt;
  const char* target_unit = "";
};

// "12s of 1m0s, 48s left | 23412 requests, 2340/s | 0 failed | 1024 to record",
// with " | 3 missed" after the failures in the open model and
// " | target 40 workers" (or "target 200/s") with stages, cut to `width`
// columns.
std::string StatusText(const Progress& p, size_t width);

// The open model's lines of the end report: the percentiles, in
// milliseconds, of the response time from the schedule (End - Scheduled)
// and of the start delay (Start - Scheduled) of the requests that got a
// response, and the missed arrivals:
//   "From schedule  p50  p90 ...\nresponse      0.61 ...\nstart delay ...\n"
//   "Missed:   3 arrivals found -w passes in flight\n"
std::string ScheduleText(const report::Histogram& from_schedule,
                         const report::Histogram& start_delay, uint64_t missed);

// What the end of a test makes of its results.
struct LoadSummaryOptions {
  report::StatusSet expected;  // the statuses that are not errors
  std::string summary;         // a file for the JSON summary; "" for none
  std::string junit;           // a file for the conditions as JUnit XML; "" for none
  std::vector<report::Threshold> thresholds;
};

// The tally a test of `duration` keeps of its results: bounded as the
// report's (its URLs, and slots widened so that a long test has at most a
// few hundred), and measuring on their own the URLs a condition names.
std::unique_ptr<report::Tally> NewLoadTally(const LoadSummaryOptions& o,
                                            std::chrono::nanoseconds duration);

// What the end of a test found.
struct LoadVerdict {
  bool threshold_failed = false;  // a --fail-if condition holds
  bool summary_lost = false;      // the --summary or --junit file could not be written
};

// Draws the status line of `state` about four times a second from a thread
// of its own, from construction until Stop.  Draws nothing when standard
// error is not a terminal.
class LoadProgress {
 public:
  LoadProgress(std::shared_ptr<LoadState> state, std::chrono::nanoseconds duration);
  ~LoadProgress();
  LoadProgress(const LoadProgress&) = delete;
  LoadProgress& operator=(const LoadProgress&) = delete;

  // Whether a terminal is watching, so that the status line is drawn.
  static bool Wanted();

  // Stops the line and takes it off the screen (before the test's end line,
  // which goes to standard output, perhaps the same terminal).
  void Stop();

  // Prints the report of the state's tally (the same text as `velmic
  // report`) on standard error, in the open model followed by the times
  // from the schedule and the missed arrivals (ScheduleText), and a line for each condition of `o` that
  // holds; writes the JSON summary `o` asks for.  Stops the line first if
  // need be.  Only the first call does so; later ones return its verdict.
  // `lost`: the results not recorded, for conditions on lost (unknown when
  // not given: such a condition is then met).
  LoadVerdict PrintReport(const LoadSummaryOptions& o,
                          std::optional<uint64_t> lost = std::nullopt);

 private:
  void Run(std::stop_token stop);

  std::shared_ptr<LoadState> state_;
  std::chrono::nanoseconds duration_;
  std::chrono::steady_clock::time_point start_;
  int64_t start_wall_ns_ = 0;
  std::jthread thread_;
  bool reported_ = false;
  LoadVerdict verdict_;
};

}  // namespace velmic::commands
