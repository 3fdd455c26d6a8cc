#include "base/ascii.h"

#include <gtest/gtest.h>

namespace velmic {
namespace {

TEST(Ascii, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
  struct Case {
    const char* name;
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"same", "Content-Length", "Content-Length", true},
      {"other case", "content-LENGTH", "Content-Length", true},
      {"different letter", "Content-Lengtx", "Content-Length", false},
      {"prefix", "Content", "Content-Length", false},
      {"empty", "", "", true},
      // Bytes 0x20 apart that are not letters stay apart.
      {"at sign and grave accent", "@", "`", false},
      {"brackets and braces", "[]", "{}", false},
      {"UTF-8 letters keep their case", "\xc3\xa9", "\xc3\x89", false},
      {"high byte and its ASCII shadow", "\xc1", "A", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(EqualsIgnoringCase(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

TEST(Ascii, TrimBlanksRemovesBlanksAndTabsAtTheEnds) {
  struct Case {
    const char* name;
    std::string_view in, want;
  } cases[] = {
      {"both ends", " \t a b \t ", "a b"},
      {"only blanks", " \t ", ""},
      {"empty", "", ""},
      {"other white space kept", "\n a \r", "\n a \r"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velmic
