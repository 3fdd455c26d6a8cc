// When the load test's requests are to start: an open model's arrival
// schedule, its split over instances and loops, the ramp of its stages,
// and the think time between a pass's entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmic::commands {

// Why `text` cannot be a --rate (a positive number of passes per second,
// fractions allowed: "20000", "0.5"), or "" when it can.
std::string RateProblem(const std::string& text);

// One stage of a ramp: over `duration` the target moves linearly from the
// previous stage's (0 before the first) to `target`; a stage of 0 s jumps
// to it.  After the last stage the target stays at its last value.
struct Stage {
  std::chrono::nanoseconds duration{0};
  double target = 0;
};

// Reads a --stage: "DUR:TARGET" ("30s:100", "1m30s:2.5", "0s:20"), the
// duration as -d takes it, the target a number not below 0.
[[nodiscard]] Result<Stage> ParseStage(const std::string& text);
// Why `text` cannot be a --stage, or "" when it can.
std::string StageProblem(const std::string& text);

// The target `t` after the start of `stages` (0 before the first stage
// when it ramps, the last target after the last stage).
double TargetAt(const std::vector<Stage>& stages, std::chrono::nanoseconds t);

// How long `stages` last together (saturating).
std::chrono::nanoseconds StagesLength(const std::vector<Stage>& stages);

// The pause before each entry of a pass but its first (--think).
struct Think {
  enum class Kind {
    kNone,
    // The archive's gap between the entry's startedDateTime and the one
    // before, divided by `speed`, when the gap is at least kRecordedGapMin.
    kRecorded,
    kFixed,    // `min`
    kUniform,  // uniform in [min, max]
  };
  Kind kind = Kind::kNone;
  double speed = 1;
  std::chrono::nanoseconds min{0};
  std::chrono::nanoseconds max{0};
};

// Recorded gaps shorter than this are the browser's own pace (requests of
// one page), not a person thinking: they are not replayed.
inline constexpr std::chrono::milliseconds kRecordedGapMin{500};

// Reads a --think: "recorded", "recorded:SPEED" (SPEED > 0), a duration
// ("2s") or MIN-MAX ("1s-3s", MIN <= MAX).
[[nodiscard]] Result<Think> ParseThink(const std::string& text);
std::string ThinkProblem(const std::string& text);

// The pause before an entry whose recorded gap from the entry before is
// `recorded_gap` (0 for a pass's first entry, which is never paused
// before), `uniform` in [0, 1) drawn for it.
std::chrono::nanoseconds PauseBefore(const Think& think, std::chrono::nanoseconds recorded_gap,
                                     bool first, double uniform);

// One schedule of arrivals: the test's `rate` (passes per second in all,
// every instance and every loop together), of which this schedule takes
// every `stride`-th arrival from the `phase`-th on (0 <= phase < stride),
// so that `stride` schedules with the phases 0 to stride - 1 interleave
// into one even schedule of `rate`.  Poisson: the arrivals of each schedule
// come at random, independent gaps of mean stride / rate (the union is then
// Poisson of `rate` too), the first at phase / rate.
//
// With stages, their targets are the rate as it changes (`rate` is not
// used): the whole schedule's n-th arrival comes when n arrivals are due
// at the ramp's rate, so the arrivals follow every stage's line.
struct ArrivalPlan {
  double rate = 0;
  bool poisson = false;
  int64_t phase = 0;
  int64_t stride = 1;
  std::vector<Stage> stages = {};
};

// The schedule of loop `loop` of `loops` in instance `instance` of
// `instances` (0: the test is one process) of a test of `rate`: instance I
// of K takes the arrivals I, I + K, I + 2K... of the whole, and its loops
// split those alike, so every arrival of the whole is some loop's.
ArrivalPlan SplitArrivals(double rate, bool poisson, int64_t instances, int64_t instance,
                          int64_t loops, int64_t loop, const std::vector<Stage>& stages = {});

// The arrivals of one plan in turn, as offsets from the test's start.
// Even arrivals are computed from their index, never by adding gaps, so
// the offsets carry no rounding error that grows with the test.  Not
// thread-safe.
class ArrivalSchedule {
 public:
  ArrivalSchedule(const ArrivalPlan& plan, uint64_t seed);

  // The offset of the next arrival; the first call gives the first.  Later
  // offsets are never earlier.  When no arrival is left (a rate of 0 from
  // some point on) the offset is nanoseconds::max().
  std::chrono::nanoseconds Next();

 private:
  // When the whole schedule's `count`-th arrival is due (0: the start).
  std::chrono::nanoseconds TimeOfCount(long double count);

  ArrivalPlan plan_;
  int64_t n_ = 0;             // arrivals given
  long double poisson_ = 0;   // the last Poisson arrival, as a count of the whole
  // The stage the last arrival fell in, the count due and the time at its
  // start: arrivals only go forward, so the search goes on from there.
  size_t stage_ = 0;
  long double stage_count_ = 0;
  long double stage_start_s_ = 0;
  double stage_from_ = 0;  // the rate at the stage's start
  std::mt19937_64 rng_;
};

}  // namespace velmic::commands
