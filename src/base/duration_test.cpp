#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velmic {
namespace {

constexpr int64_t kS = 1'000'000'000;

TEST(Duration, ParseSpanReadsNumbersWithUnitsExactly) {
  struct Case {
    const char* name;
    std::string_view in;
    SpanSyntax syntax;
    int64_t want;       // when `error` is empty
    const char* error;  // "" when the text reads
  } cases[] = {
      {"seconds", "10s", {}, 10 * kS, ""},
      {"minutes and seconds", "1m30s", {}, 90 * kS, ""},
      {"milliseconds", "500ms", {}, 500'000'000, ""},
      {"micro sign", "3\xC2\xB5s", {}, 3'000, ""},
      {"us", "3us", {}, 3'000, ""},
      {"nanoseconds", "7ns", {}, 7, ""},
      {"fraction of an hour", "1.5h", {}, 5400 * kS, ""},
      {"fraction read exactly", "1.001s", {}, 1'001'000'000, ""},
      {"digits below a nanosecond dropped", "1.0000000019s", {}, kS + 1, ""},
      {"leading dot", ".5s", {}, kS / 2, ""},
      {"trailing dot", "2.s", {}, 2 * kS, ""},
      {"units in any order", "30s1m", {}, 90 * kS, ""},
      {"zero", "0s", {}, 0, ""},
      {"days when asked", "2d", {.days = true}, 2 * 86400 * kS, ""},
      {"days and hours", "1d12h", {.days = true}, 36 * 3600 * kS, ""},
      {"no days unless asked", "2d", {}, 0, "not a duration"},
      {"bare number when asked", "1.5", {.bare_seconds = true}, kS + kS / 2, ""},
      {"bare number otherwise", "15", {}, 0, "not a duration"},
      {"bare number after a unit", "1m30", {.bare_seconds = true}, 0, "not a duration"},
      {"empty", "", {.bare_seconds = true}, 0, "not a duration"},
      {"sign", "-5s", {}, 0, "not a duration"},
      {"unknown unit", "5x", {}, 0, "not a duration"},
      {"upper-case unit", "5S", {}, 0, "not a duration"},
      {"unit alone", "s", {}, 0, "not a duration"},
      {"blank", "5s ", {}, 0, "not a duration"},
      {"dot alone", ".s", {}, 0, "not a duration"},
      {"largest", "9223372036854775807ns", {}, INT64_MAX, ""},
      {"one past the largest", "9223372036854775808ns", {}, 0, "too long"},
      {"sum past the largest", "9223372036854775807ns1ns", {}, 0, "too long"},
      {"many digits", "99999999999999999999999h", {}, 0, "too long"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseSpan(c.in, c.syntax);
    EXPECT_EQ(got.error.message(), c.error) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got.value, c.want) << c.name;
    }
  }
}

TEST(Duration, FormatDurationCompactForm) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1'500, "1.5\xC2\xB5s"},
      {250'000'000, "250ms"},
      {kS, "1s"},
      {kS + kS / 2, "1.5s"},
      {60 * kS, "1m0s"},
      {3723 * kS + 4'000'000, "1h2m3.004s"},
      {-2 * kS, "-2s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
  }
}

}  // namespace
}  // namespace velmic
