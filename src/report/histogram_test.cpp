/*
 * Compares Histogram with quantiles found by sorting the raw values, then checks its edge cases
 * and merging. The first test runs samples on both sides of the exact limit, so bucket answers and
 * exact ones are both covered. The other two stay below that limit.
 */
#include "report/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace velmic::report {
namespace {

// Uses the same rank rule as Histogram::Quantile, so a difference comes from bucket rounding and
// not from another definition of a quantile. It takes a copy to sort, and v must not be empty.
int64_t ExactQuantile(std::vector<int64_t> v, double q) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  if (rank == 0) rank = 1;
  return v[rank - 1];
}

TEST(Histogram, QuantilesWithinOnePercentOfTheExactValue) {
  // A fixed seed keeps the drawn samples the same from run to run with a given library.
  std::mt19937_64 rng(7);
  struct Case {
    std::string name;
    std::vector<int64_t> values;
  };
  std::vector<Case> cases;
  {
    Case c{"uniform 1..100000 ns", {}};
    for (int i = 1; i <= 100000; ++i) c.values.push_back(i);
    cases.push_back(c);
  }
  {
    Case c{"log-normal around 2 ms", {}};
    std::lognormal_distribution<double> d(std::log(2e6), 0.8);
    for (int i = 0; i < 50000; ++i) c.values.push_back(static_cast<int64_t>(d(rng)));
    cases.push_back(c);
  }
  {
    // With 10000 values, q = 0.9 gives rank 9000, the last value of the low mode; one rank more
    // would jump to 3 s.
    Case c{"two modes: 200 us and 3 s", {}};
    for (int i = 0; i < 9000; ++i) c.values.push_back(200000 + i);
    for (int i = 0; i < 1000; ++i) c.values.push_back(3000000000LL + i * 1000);
    cases.push_back(c);
  }
  {
    // From 1 to 5 hours in nanoseconds. These 1000 values fit the exact list, so their quantiles
    // do not come from buckets.
    Case c{"hours", {}};
    for (int i = 0; i < 1000; ++i) c.values.push_back(3600LL * 1000000000LL * (1 + i % 5) + i);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    Histogram h;
    for (int64_t v : c.values) h.Add(v);
    for (double q : {0.0, 0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
      const double exact = static_cast<double>(ExactQuantile(c.values, q));
      const double got = static_cast<double>(h.Quantile(q));
      EXPECT_LE(std::fabs(got - exact), exact * 0.01) << c.name << " q=" << q;
    }
    EXPECT_EQ(h.max(), *std::max_element(c.values.begin(), c.values.end())) << c.name;
    EXPECT_EQ(h.min(), *std::min_element(c.values.begin(), c.values.end())) << c.name;
    EXPECT_EQ(h.count(), c.values.size()) << c.name;
  }
}

TEST(Histogram, SmallValuesAreExactAndEmptyGivesZero) {
  Histogram empty;
  EXPECT_EQ(empty.Quantile(0.5), 0);
  EXPECT_EQ(empty.max(), 0);
  EXPECT_TRUE(empty.Buckets().empty());

  Histogram h;
  for (int v = 0; v < 128; ++v) h.Add(v);
  for (int v = 0; v < 128; ++v) {
    // Dividing by 128 is exact in binary, so the rank comes out as v + 1 with no rounding.
    EXPECT_EQ(h.Quantile((v + 1) / 128.0), v) << v;
  }
  h.Add(-5);  // a clock step backwards counts as zero, never as a huge value
  EXPECT_EQ(h.min(), 0);
}

TEST(Histogram, MergeEqualsAddingEverything) {
  // The split is uneven, 666 values in a and 334 in b, and interleaved, so the merged list has to
  // be sorted again before a quantile is read.
  Histogram a, b, all;
  for (int i = 0; i < 1000; ++i) {
    int64_t v = 1000 + i * 37;
    (i % 3 ? a : b).Add(v);
    all.Add(v);
  }
  a.Merge(b);
  EXPECT_EQ(a.count(), all.count());
  for (double q : {0.1, 0.5, 0.99}) EXPECT_EQ(a.Quantile(q), all.Quantile(q)) << q;
  ASSERT_EQ(a.Buckets().size(), all.Buckets().size());
  EXPECT_EQ(a.min(), all.min());
  EXPECT_EQ(a.max(), all.max());
}

}  // namespace
}  // namespace velmic::report
