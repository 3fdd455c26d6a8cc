/*
 * Checks which statuses a list holds, what the default is and how bad lists are reported. Good
 * lists are probed with statuses inside and just outside their bounds, bad ones by the start of
 * the message and a piece of its reason.
 */
#include "report/status_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmic::report {
namespace {

TEST(StatusSet, ReadsCodesAndRanges) {
  struct Case {
    const char* text;
    std::vector<int64_t> in;
    std::vector<int64_t> out;
  };
  // The bounds belong to the range, so 200 and 299 are in and 300 is out. Blanks around the dash
  // are allowed too, and a status given twice is no error.
  const std::vector<Case> cases = {
      {"200-399", {200, 204, 301, 399}, {0, 199, 400, 404, 503}},
      {"200-299,304", {200, 299, 304}, {0, 300, 303, 305, 404}},
      {" 200 - 204 , 404 ", {200, 202, 204, 404}, {205, 403, 405}},
      {"503", {503}, {200, 502, 504}},
      {"100-999", {100, 599, 999}, {0, 99, 1000}},
      {"404,200-201,404", {200, 201, 404}, {202}},
  };
  for (const Case& c : cases) {
    Result<StatusSet> set = ParseStatusSet(c.text);
    // Stops here on failure: the result would then hold the default list and the checks below
    // would mislead.
    ASSERT_TRUE(set.ok()) << c.text << ": " << set.error.message();
    // The text comes back as written, blanks included.
    EXPECT_EQ(set.value.text(), c.text);
    for (int64_t s : c.in) EXPECT_TRUE(set.value.Contains(s)) << c.text << " holds " << s;
    for (int64_t s : c.out) EXPECT_FALSE(set.value.Contains(s)) << c.text << " lacks " << s;
  }
}

TEST(StatusSet, TheDefaultIsEveryAnswerButClientAndServerErrors) {
  const StatusSet set;
  EXPECT_EQ(set.text(), "200-399");
  EXPECT_TRUE(set.Contains(200));
  EXPECT_TRUE(set.Contains(399));
  // Besides both neighbours of the range, 0 must not count as expected.
  EXPECT_FALSE(set.Contains(0));
  EXPECT_FALSE(set.Contains(199));
  EXPECT_FALSE(set.Contains(400));
}

TEST(StatusSet, ABadListSaysWhichItemIsWrong) {
  struct Case {
    const char* text;
    const char* why;  // a piece of the error
  };
  // A list with nothing but blanks is told apart from an empty item between or beside commas.
  // "-399" and "200-" contain a dash, so they are reported as bad ranges and not as bad statuses.
  const std::vector<Case> cases = {
      {"", "no status"},
      {"  ", "no status"},
      {"200,", "an empty item"},
      {",200", "an empty item"},
      {"200,,404", "an empty item"},
      {"abc", "\"abc\" is not a status"},
      {"20", "\"20\" is not a status"},
      {"2000", "\"2000\" is not a status"},
      {"099", "\"099\" is not a status"},
      {"+200", "\"+200\" is not a status"},
      {"200-", "\"200-\" is not a range"},
      {"-399", "\"-399\" is not a range"},
      {"200-300-400", "\"200-300-400\" is not a range"},
      {"399-200", "the range \"399-200\" is backwards"},
      {"2xx", "\"2xx\" is not a status"},
  };
  for (const Case& c : cases) {
    Result<StatusSet> set = ParseStatusSet(c.text);
    ASSERT_FALSE(set.ok()) << c.text;
    const std::string message = set.error.message();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the list as given.
    EXPECT_EQ(message.rfind(std::string("invalid status list \"") + c.text + "\": ", 0), 0u)
        << c.text << ": " << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << c.text << ": " << message;
  }
}

}  // namespace
}  // namespace velmic::report
