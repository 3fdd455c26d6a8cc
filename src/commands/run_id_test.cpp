#include "commands/run_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace velmic::commands {
namespace {

TEST(NewRunID, UTCTimeToTheSecondAndSixRandomHexDigits) {
  // 2027-01-03 03:15:00.999 UTC: the fraction is dropped, not rounded.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798946100999));
  Result<std::string> id = NewRunID(at);
  ASSERT_TRUE(id.ok()) << id.error.message();
  EXPECT_TRUE(std::regex_match(id.value, std::regex("20270103T031500Z-[0-9a-f]{6}"))) << id.value;
  EXPECT_EQ(RunIDProblem(id.value), "");
}

TEST(NewRunID, IdsOfOneSecondDiffer) {
  // 2,000 draws of 24 bits collide with a chance of about 1 in 8: the
  // random part must differ nearly always, and never be stuck.
  const auto at = std::chrono::system_clock::now();
  std::set<std::string> seen;
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    Result<std::string> id = NewRunID(at);
    ASSERT_TRUE(id.ok()) << id.error.message();
    seen.insert(id.value);
  }
  EXPECT_GE(seen.size(), static_cast<size_t>(kDraws - 3));
}

TEST(RunIDProblem, TheSafeSetOnly) {
  struct Case {
    const char* name;
    std::string id;
    bool ok;
  } cases[] = {
      {"generated form", "20270103T031500Z-4f2a9c", true},
      {"every kind of byte", "aZ09._:-", true},
      {"one byte", "x", true},
      {"128 bytes", std::string(128, 'z'), true},
      {"empty", "", false},
      {"129 bytes", std::string(129, 'z'), false},
      {"space", "a b", false},
      {"comma", "a,b", false},
      {"equals sign", "a=b", false},
      {"backslash", "a\\", false},
      {"double quote", "a\"b", false},
      {"line feed", "a\nb", false},
      {"slash", "a/b", false},
      {"non-ASCII", "r\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunIDProblem(c.id).empty(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace velmic::commands
