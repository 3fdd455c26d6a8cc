/*
 * Checks both parsers and the formatter against instants known in nanoseconds, mostly offsets from
 * kBase. Accepted texts cover zones on either side of UTC, fractions and times before 1970;
 * refused texts each depart from the expected form or range.
 */
#include "report/time_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmic::report {
namespace {

constexpr int64_t kS = 1000000000;
// 2016-10-12T12:30:00Z
constexpr int64_t kBase = 1476275400LL * kS;

// Local times differ but lead back to kBase: 14:30 at +0200 and 07:00 at -0530 are both 12:30 UTC.
// The case before 1970 checks that a fraction counts forwards from a negative second.
TEST(TimeText, ReadsTheRecordedForm) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"2016-10-12 14:30:00.345 +0200 CEST", kBase + 345000000},
      {"2016-10-12 14:30:00 +0200 CEST", kBase},
      {"2016-10-12 12:30:00.000000001 +0000 UTC", kBase + 1},
      {"2016-10-12 07:00:00.123456789 -0530 XYZ", kBase + 123456789},
      {"2016-10-12 12:30:00 +0000", kBase},  // no zone name
      {"1969-12-31 23:59:59.5 +0000 UTC", -kS / 2},
      {"2024-02-29 00:00:00 +0000 UTC", 1709164800LL * kS},
  };
  for (const auto& c : cases) {
    int64_t ns = 0;
    ASSERT_TRUE(ParseTimeText(c.text, &ns)) << c.text;
    EXPECT_EQ(ns, c.ns) << c.text;
  }
}

TEST(TimeText, RefusesOtherTexts) {
  // The last two are well formed, but their years lie outside what 64-bit nanoseconds can hold.
  for (const char* text : {"", "2016-10-12", "2016-10-12 14:30:00", "2016-10-12T14:30:00 +0200",
                           "2016-10-12 14:30:00. +0200 X", "2016-13-12 14:30:00 +0200 X",
                           "2016-10-12 14:30:00 0200 X", "2016-10-12 14:30:00 +02 X",
                           "2016-10-12 25:30:00 +0200 X", "abcd-10-12 14:30:00 +0200 X",
                           "8343-10-12 14:30:00 +0200 X", "1000-01-01 00:00:00 +0000 UTC"}) {
    // A value no parse would leave by chance, to show that a refused text does not touch the
    // output.
    int64_t ns = 42;
    EXPECT_FALSE(ParseTimeText(text, &ns)) << text;
    EXPECT_EQ(ns, 42) << text;
  }
}

// Formatting need not give back the text that was read: the offset becomes UTC, "t" and "z" become
// capitals, and the fraction keeps only the digits it needs.
TEST(TimeText, Rfc3339BothWays) {
  struct Case {
    const char* text;
    int64_t ns;
    const char* formatted;
  } cases[] = {
      {"2016-10-12T12:30:00Z", kBase, "2016-10-12T12:30:00Z"},
      {"2016-10-12T14:30:00.25+02:00", kBase + kS / 4, "2016-10-12T12:30:00.25Z"},
      {"2016-10-12t12:30:00.000000001z", kBase + 1, "2016-10-12T12:30:00.000000001Z"},
      {"1969-12-31T23:59:59.5Z", -kS / 2, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    int64_t ns = 0;
    ASSERT_TRUE(ParseRfc3339(c.text, &ns)) << c.text;
    EXPECT_EQ(ns, c.ns) << c.text;
    EXPECT_EQ(FormatRfc3339(c.ns), c.formatted) << c.text;
  }
  int64_t ns = 0;
  // The offset needs its colon here, while the recorded form is written without one.
  for (const char* bad : {"2016-10-12 12:30:00Z", "2016-10-12T12:30:00", "2016-10-12T12:30:00+0200",
                          "2016-10-12T12:30:00Zjunk", "15m"}) {
    EXPECT_FALSE(ParseRfc3339(bad, &ns)) << bad;
  }
}

}  // namespace
}  // namespace velmic::report
