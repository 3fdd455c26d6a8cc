// Times as the end-to-end tests read them back: the wall clock now, and a
// recorded point's time text, both in nanoseconds since 1970.  Header only:
// it reads the text as report does (report/time_text.h), which the test
// binary links and the support library does not.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "report/time_text.h"

namespace velmic::testing {

inline int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time text of a point as Select gives it, quoted
// ("\"2016-10-12 14:30:00.345 +0000 UTC\""); 0 and a test failure when it
// does not read.
inline int64_t TimeOf(const std::string& quoted) {
  int64_t ns = 0;
  EXPECT_TRUE(quoted.size() >= 2 &&
              report::ParseTimeText(quoted.substr(1, quoted.size() - 2), &ns))
      << quoted;
  return ns;
}

}  // namespace velmic::testing
