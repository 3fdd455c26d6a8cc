#include "influxdb/line_protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace velmic::influxdb {
namespace {

// Runs the body with TZ set, restoring the previous zone afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TimePoint At(int64_t unix_ns) { return TimePoint(std::chrono::nanoseconds(unix_ns)); }

TEST(FormatTime, LocalZoneOffsetAbbreviationAndTrimmedFraction) {
  // 2016-10-12 12:30:00 UTC
  constexpr int64_t kBase = 1476275400LL * 1000000000LL;
  struct Case {
    const char* name;
    const char* tz;
    int64_t ns;
    const char* want;
  } cases[] = {
      {"summer time east of UTC", "Europe/Berlin", kBase + 345000000,
       "2016-10-12 14:30:00.345 +0200 CEST"},
      {"whole second has no dot", "Europe/Berlin", kBase, "2016-10-12 14:30:00 +0200 CEST"},
      {"nine digits kept", "Europe/Berlin", kBase + 1, "2016-10-12 14:30:00.000000001 +0200 CEST"},
      {"winter time", "Europe/Berlin", kBase + 60LL * 86400 * 1000000000,
       "2016-12-11 13:30:00 +0100 CET"},
      {"UTC", "UTC", kBase + 120000, "2016-10-12 12:30:00.00012 +0000 UTC"},
      {"half-hour zone west of UTC", "America/St_Johns", kBase,
       "2016-10-12 10:00:00 -0230 NDT"},
      {"before 1970 counts the fraction forward", "UTC", -1, "1969-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    EXPECT_EQ(FormatTime(At(c.ns)), c.want) << c.name;
  }
}

TEST(AppendPoint, FieldsSortedTypedAndEscaped) {
  ScopedZone zone("UTC");
  TestResult r;
  r.URL = R"(http://h/a"b\c?x=1 y)";
  r.Status = 0;
  r.StartTime = At(1000000000LL * 1476275400 + 5);
  r.EndTime = At(1000000000LL * 1476275401);
  r.Latency = -3;  // a clock step backwards must still give a valid integer
  std::string line;
  AppendPoint(line, r, 1476275402000000007LL);
  EXPECT_EQ(line,
            "test_result EndTime=\"2016-10-12 12:30:01 +0000 UTC\",Latency=-3i,"
            "StartTime=\"2016-10-12 12:30:00.000000005 +0000 UTC\",Status=0i,"
            "URL=\"http://h/a\\\"b\\\\c?x=1 y\" 1476275402000000007\n");
}

TEST(AppendStringValue, OnlyBackslashAndQuoteAreEscaped) {
  std::string out;
  AppendStringValue(out, "a,b=c d\t\\\"");
  EXPECT_EQ(out, "\"a,b=c d\t\\\\\\\"\"");
}

// Points without tags overwrite each other when their timestamps are equal,
// so no two readings may be the same, even from many threads at once.
TEST(PointTimestamp, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      got[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) got[t].push_back(PointTimestamp());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    EXPECT_EQ(std::adjacent_find(g.begin(), g.end()), g.end()) << "repeated within a thread";
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "repeated across threads";
  // It is still the wall clock.
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LT(std::llabs(now - all.back()), 5LL * 1000000000);
}

}  // namespace
}  // namespace velmic::influxdb
