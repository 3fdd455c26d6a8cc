#include "commands/load_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <vector>

namespace velmic::commands {
namespace {

using std::chrono::nanoseconds;

std::vector<int64_t> FirstOffsets(const ArrivalPlan& plan, int n) {
  ArrivalSchedule s(plan, 1);
  std::vector<int64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(s.Next().count());
  return out;
}

// Even arrivals sit on the grid of the rate, each schedule of a split on
// its own phase of it, and a long test's offsets are as exact as its first.
TEST(ArrivalSchedule, EvenArrivalsSitOnTheGridOfTheRate) {
  struct Case {
    const char* name;
    ArrivalPlan plan;
    std::vector<int64_t> offsets;
  } cases[] = {
      {"10/s alone", {.rate = 10}, {0, 100'000'000, 200'000'000, 300'000'000}},
      {"a fraction: 0.5/s", {.rate = 0.5}, {0, 2'000'000'000, 4'000'000'000}},
      {"a rate that does not divide a second: 3/s", {.rate = 3}, {0, 333'333'333, 666'666'667, 1'000'000'000}},
      {"phase 1 of 4 at 100/s", {.rate = 100, .phase = 1, .stride = 4},
       {10'000'000, 50'000'000, 90'000'000}},
      {"phase 3 of 4 at 100/s", {.rate = 100, .phase = 3, .stride = 4},
       {30'000'000, 70'000'000, 110'000'000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstOffsets(c.plan, static_cast<int>(c.offsets.size())), c.offsets) << c.name;
  }
  // The ten-millionth arrival of 20,000/s: 500 s, to the nanosecond.
  ArrivalSchedule s({.rate = 20000}, 1);
  nanoseconds last{};
  for (int i = 0; i <= 10'000'000; ++i) last = s.Next();
  EXPECT_EQ(last.count(), 500'000'000'000);
  EXPECT_EQ(ArrivalSchedule({.rate = 0}, 1).Next(), nanoseconds::max());
}

// Instance I of K and loop l of L take every (K L)-th arrival, and all of
// them together are the one even schedule of the rate, each arrival once.
TEST(ArrivalSchedule, SplitsOverInstancesAndLoopsInterleaveIntoOneSchedule) {
  struct Case {
    const char* name;
    int64_t instances;  // 0: one process
    int64_t loops;
  } cases[] = {{"one process, one loop", 0, 1},
               {"one process, three loops", 0, 3},
               {"two instances of one loop", 2, 1},
               {"three instances of two loops", 3, 2}};
  constexpr double kRate = 40;
  constexpr int kEach = 20;
  for (const Case& c : cases) {
    std::vector<int64_t> all;
    const int64_t k = std::max<int64_t>(c.instances, 1);
    for (int64_t i = 0; i < k; ++i) {
      for (int64_t l = 0; l < c.loops; ++l) {
        const ArrivalPlan plan = SplitArrivals(kRate, false, c.instances, i, c.loops, l);
        for (int64_t o : FirstOffsets(plan, kEach)) all.push_back(o);
      }
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(k * c.loops * kEach)) << c.name;
    for (size_t n = 0; n < all.size(); ++n) {
      EXPECT_EQ(all[n], static_cast<int64_t>(n) * 25'000'000) << c.name << " arrival " << n;
    }
  }
}

// Poisson arrivals: the rate is the mean, the gaps vary (their spread is
// about their mean, as an exponential's is), and a split's parts add up
// to the whole rate.
TEST(ArrivalSchedule, PoissonArrivalsKeepTheRateOnAverage) {
  struct Case {
    const char* name;
    ArrivalPlan plan;
    double per_second;  // of this schedule
  } cases[] = {{"1000/s alone", {.rate = 1000, .poisson = true}, 1000},
               {"phase 1 of 4 at 1000/s", {.rate = 1000, .poisson = true, .phase = 1, .stride = 4},
                250}};
  for (const Case& c : cases) {
    ArrivalSchedule s(c.plan, 42);
    constexpr int kArrivals = 100000;
    std::vector<double> gaps;
    int64_t prev = s.Next().count();
    for (int i = 1; i < kArrivals; ++i) {
      const int64_t t = s.Next().count();
      ASSERT_GE(t, prev) << c.name;
      gaps.push_back(static_cast<double>(t - prev) / 1e9);
      prev = t;
    }
    double mean = 0;
    for (double g : gaps) mean += g;
    mean /= static_cast<double>(gaps.size());
    double var = 0;
    for (double g : gaps) var += (g - mean) * (g - mean);
    const double sd = std::sqrt(var / static_cast<double>(gaps.size()));
    EXPECT_NEAR(mean * c.per_second, 1.0, 0.02) << c.name;
    EXPECT_NEAR(sd / mean, 1.0, 0.05) << c.name;
  }
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// A ramp moves linearly from the previous target, from 0 before the first
// stage, a stage of 0 s jumps, and the last target holds after the stages.
TEST(Stages, TargetsFollowEachStagesLine) {
  const std::vector<Stage> up_hold_down = {{seconds(10), 100}, {seconds(5), 100}, {seconds(10), 0}};
  const std::vector<Stage> jumps = {{seconds(0), 20}, {seconds(2), 20}, {seconds(0), 60}};
  struct Case {
    const char* name;
    const std::vector<Stage>& stages;
    nanoseconds at;
    double target;
  } cases[] = {
      {"ramp start", up_hold_down, seconds(0), 0},
      {"ramp a quarter up", up_hold_down, milliseconds(2500), 25},
      {"ramp top", up_hold_down, seconds(10), 100},
      {"hold", up_hold_down, seconds(12), 100},
      {"down halfway", up_hold_down, seconds(20), 50},
      {"after the stages", up_hold_down, seconds(40), 0},
      {"a jump at the start", jumps, seconds(0), 20},
      {"held before the next jump", jumps, milliseconds(1999), 20},
      {"the jump's target after the stages", jumps, seconds(3), 60},
  };
  for (const Case& c : cases) EXPECT_NEAR(TargetAt(c.stages, c.at), c.target, 1e-9) << c.name;
  EXPECT_EQ(StagesLength(up_hold_down), seconds(25));
  EXPECT_EQ(StagesLength(jumps), seconds(2));
}

// A ramp's arrivals are the area under its rate: a linear ramp from 0 to
// 100/s over 10 s brings 500, a quarter of them in its first half; an
// even one keeps its split grid there too.
TEST(Stages, ArrivalsFollowTheRampsRate) {
  struct Case {
    const char* name;
    std::vector<Stage> stages;
    bool poisson;
    nanoseconds until;
    double arrivals;
    double tolerance;
  } cases[] = {
      {"even ramp, first half", {{seconds(10), 100}}, false, seconds(5), 125, 1},
      {"even ramp, whole", {{seconds(10), 100}}, false, seconds(10), 500, 1},
      {"even ramp then hold", {{seconds(10), 100}, {seconds(5), 100}}, false, seconds(15), 1000, 1},
      {"jump then ramp down", {{seconds(0), 40}, {seconds(4), 0}}, false, seconds(10), 80, 1},
      {"poisson ramp", {{seconds(100), 1000}}, true, seconds(100), 50000, 1000},
  };
  for (const Case& c : cases) {
    ArrivalSchedule s({.rate = 0, .poisson = c.poisson, .stages = c.stages}, 7);
    int64_t n = 0;
    nanoseconds prev{0};
    for (nanoseconds t = s.Next(); t < c.until; t = s.Next()) {
      ASSERT_GE(t, prev) << c.name;
      prev = t;
      ++n;
    }
    EXPECT_NEAR(static_cast<double>(n), c.arrivals, c.tolerance) << c.name;
  }
  // Two loops of the ramp interleave into the whole ramp's schedule.
  const std::vector<Stage> ramp = {{seconds(10), 100}};
  ArrivalSchedule whole({.stages = ramp}, 1);
  ArrivalSchedule even(SplitArrivals(0, false, 0, 0, 2, 0, ramp), 1);
  ArrivalSchedule odd(SplitArrivals(0, false, 0, 0, 2, 1, ramp), 1);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ((i % 2 == 0 ? even : odd).Next(), whole.Next()) << "arrival " << i;
  }
}

TEST(Stages, ReadsDurationColonTarget) {
  struct Case {
    const char* text;
    bool ok;
    nanoseconds duration;
    double target;
  } cases[] = {
      {"30s:100", true, seconds(30), 100},  {"1m30s:2.5", true, seconds(90), 2.5},
      {"0s:20", true, seconds(0), 20},      {"10:0", true, seconds(10), 0},
      {"500ms:7", true, milliseconds(500), 7},
      {"30s", false, {}, 0},                {":5", false, {}, 0},
      {"30s:", false, {}, 0},               {"30s:-1", false, {}, 0},
      {"x:5", false, {}, 0},                {"30s:5/s", false, {}, 0},
  };
  for (const Case& c : cases) {
    Result<Stage> got = ParseStage(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text << " " << got.error.message();
    EXPECT_EQ(StageProblem(c.text).empty(), c.ok) << c.text;
    if (!c.ok || !got.ok()) continue;
    EXPECT_EQ(got.value.duration, c.duration) << c.text;
    EXPECT_EQ(got.value.target, c.target) << c.text;
  }
}

// The pause before an entry: none before a pass's first; the recorded gap
// divided by the speed when it is 500 ms or more; a fixed or uniform one.
TEST(Think, PausesBeforeEveryEntryButThePassesFirst) {
  auto think = [](const char* text) {
    Result<Think> t = ParseThink(text);
    EXPECT_TRUE(t.ok()) << text << " " << t.error.message();
    return t.value;
  };
  struct Case {
    const char* name;
    const char* think;
    nanoseconds gap;
    bool first;
    double uniform;
    nanoseconds pause;
  } cases[] = {
      {"recorded gap", "recorded", milliseconds(1200), false, 0, milliseconds(1200)},
      {"recorded, twice the speed", "recorded:2", milliseconds(1200), false, 0, milliseconds(600)},
      {"recorded, at half speed", "recorded:0.5", milliseconds(600), false, 0, milliseconds(1200)},
      {"a gap just long enough", "recorded", milliseconds(500), false, 0, milliseconds(500)},
      {"a browser's own pace", "recorded", milliseconds(499), false, 0, nanoseconds(0)},
      {"the pass's first entry", "recorded", milliseconds(1200), true, 0, nanoseconds(0)},
      {"fixed", "250ms", milliseconds(0), false, 0, milliseconds(250)},
      {"fixed, not before the first", "250ms", milliseconds(0), true, 0, nanoseconds(0)},
      {"uniform low end", "1s-3s", milliseconds(0), false, 0, seconds(1)},
      {"uniform midway", "1s-3s", milliseconds(0), false, 0.5, seconds(2)},
      {"uniform, a fixed span", "2s-2s", milliseconds(0), false, 0.9, seconds(2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PauseBefore(think(c.think), c.gap, c.first, c.uniform), c.pause) << c.name;
  }
  EXPECT_EQ(PauseBefore(Think{}, seconds(5), false, 0), nanoseconds(0));
  for (const char* bad : {"", "recorded:", "recorded:0", "recorded:-1", "recorded:x", "3s-1s",
                          "1s-", "-1s", "soon", "recorde"}) {
    EXPECT_FALSE(ThinkProblem(bad).empty()) << bad;
  }
}

TEST(RateProblem, TakesPositiveNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"20000", true}, {"0.5", true}, {"1e3", true}, {"0", false},  {"-1", false},
               {"", false},     {"abc", false}, {"10/s", false}, {" 5", false}, {"nan", false},
               {"inf", false},  {"1e10", false}};
  for (const Case& c : cases) EXPECT_EQ(RateProblem(c.text).empty(), c.ok) << c.text;
}

}  // namespace
}  // namespace velmic::commands
