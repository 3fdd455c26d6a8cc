#include "base/civil_date.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmic {
namespace {

TEST(CivilDate, DaysBothWays) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
  };
  const std::vector<Case> cases = {
      {1970, 1, 1, 0},           {1969, 12, 31, -1},      {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},       {2026, 1, 1, 20454},     {1900, 3, 1, -25508},
      {1600, 2, 29, -135081},    {9999, 12, 31, 2932896}, {0, 1, 1, -719528},
      {-1, 12, 31, -719529},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(c.days, &y, &m, &d);
    EXPECT_EQ(y, c.y) << c.days;
    EXPECT_EQ(m, c.m) << c.days;
    EXPECT_EQ(d, c.d) << c.days;
  }
  // Every day of four centuries reads back.
  for (int64_t z = -146097; z < 146097; ++z) {
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(z, &y, &m, &d);
    ASSERT_EQ(DaysFromCivil(y, m, d), z);
  }
}

}  // namespace
}  // namespace velmic
