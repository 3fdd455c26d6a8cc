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
