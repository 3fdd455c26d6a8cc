/*
 * Checks that system error texts come back wholly in lower case, with rows for a leading capital,
 * a capital inside the text and an unknown number.
 */
#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velmic {
namespace {

TEST(ErrnoText, IsTheSystemTextInLowerCase) {
  struct Case {
    const char* name;
    int errnum;
    const char* want;
  } cases[] = {
      {"capital first letter", ENOENT, "no such file or directory"},
      {"capital inside", EISDIR, "is a directory"},
      {"unknown number", 123456, "unknown error 123456"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.errnum), c.want) << c.name;
}

}  // namespace
}  // namespace velmic
