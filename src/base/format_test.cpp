#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmic {
namespace {

TEST(GroupedDecimal, CommasBetweenGroupsOfThree) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0"},           {999, "999"},           {1000, "1,000"},
               {18806, "18,806"},  {100000, "100,000"},    {1234567, "1,234,567"},
               {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const Case& c : cases) EXPECT_EQ(GroupedDecimal(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace velmic
