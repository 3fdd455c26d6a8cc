// When an open-model load test starts its passes: the arrival schedule,
// its split over instances and loops, and the ramp of its stages.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace velmic::commands {

// Why `text` cannot be a --rate (a positive number of passes per second,
// fractions allowed: "20000", "0.5"), or "" when it can.
std::string RateProblem(const std::string& text);

// One schedule of arrivals: the test's `rate` (passes per second in all,
// every instance and every loop together), of which this schedule takes
// every `stride`-th arrival from the `phase`-th on (0 <= phase < stride),
// so that `stride` schedules with the phases 0 to stride - 1 interleave
// into one even schedule of `rate`.  Poisson: the arrivals of each schedule
// come at random, independent gaps of mean stride / rate (the union is then
// Poisson of `rate` too), the first at phase / rate.
struct ArrivalPlan {
  double rate = 0;
  bool poisson = false;
  int64_t phase = 0;
  int64_t stride = 1;
};

// The schedule of loop `loop` of `loops` in instance `instance` of
// `instances` (0: the test is one process) of a test of `rate`: instance I
// of K takes the arrivals I, I + K, I + 2K... of the whole, and its loops
// split those alike, so every arrival of the whole is some loop's.
ArrivalPlan SplitArrivals(double rate, bool poisson, int64_t instances, int64_t instance,
                          int64_t loops, int64_t loop);

// The arrivals of one plan in turn, as offsets from the test's start.
// Even arrivals are computed from their index, never by adding gaps, so
// the offsets carry no rounding error that grows with the test.  Not
// thread-safe.
class ArrivalSchedule {
 public:
  ArrivalSchedule(const ArrivalPlan& plan, uint64_t seed);

  // The offset of the next arrival; the first call gives the first.  Later
  // offsets are never earlier.  A rate of 0 has no arrival: the offset is
  // then nanoseconds::max().
  std::chrono::nanoseconds Next();

 private:
  ArrivalPlan plan_;
  int64_t n_ = 0;        // arrivals given
  double poisson_s_ = 0;  // the last Poisson arrival, seconds from the start
  std::mt19937_64 rng_;
};

}  // namespace velmic::commands
