/*
 * Holds the texts made for test results and test runs against exact expected bytes, and checks
 * that point timestamps never repeat. The times in a point are written in the process's time zone,
 * so the tests that compare them first put a ScopedZone on the stack and format while it lives.
 * FormatTime is checked twice: against literal texts, and against PlainTimeText, which works the
 * same text out from localtime_r at each call. The point tests fill a result or run, append it to
 * an empty string and compare the whole line, so a field out of order, a missing suffix or a wrong
 * escape shows up.
 */
#include "influxdb/line_protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmic::influxdb {
namespace {

// Runs the body with TZ set, restoring the previous zone afterwards.
class ScopedZone {
 public:
  // Changes the environment of the whole process, so no other thread may be reading the zone while
  // one is made or destroyed.
  explicit ScopedZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
    // returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new value take effect.
    tzset();
  }
  // Puts TZ back as it was and has the C library read it again, so that the next test does not run
  // in this one's zone.
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells a TZ that was not set from one set to the empty text: the first is removed again, the
  // second written back.
  bool had_ = false;
  std::string old_;
};

// Takes nanoseconds since 1970 and keeps each of them, so that the tests can place an instant
// within a second; negative values lie before 1970.
TimePoint At(int64_t unix_ns) { return TimePoint(std::chrono::nanoseconds(unix_ns)); }

// Each case has one instant, one zone and the literal text. The winter case adds 60 days to kBase,
// 12:30 UTC on 12 October, and so lands on 11 December, where Berlin is one hour ahead instead of
// two: 13:30 +0100 CET.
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
    // Lives for one pass of the loop, so the zone is already restored when the next case sets its
    // own.
    ScopedZone zone(c.tz);
    EXPECT_EQ(FormatTime(At(c.ns)), c.want) << c.name;
  }
}

// The time text made afresh from localtime_r for every call, to hold the
// kept seconds of FormatTime against.
std::string PlainTimeText(int64_t ns) {
  // Division truncates towards zero, so an instant before 1970 leaves a negative remainder. For ns
  // = -1 this gives secs 0 and frac -1, and the correction below turns them into secs -1 and frac
  // 999999999, which is 23:59:59.999999999 on the last day of 1969.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    // Padded to nine digits so that leading zeros keep their place: 120000 ns becomes "000120000"
    // and, trimmed, "00012".
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
    std::string digits = buf;
    // Cuts the trailing zeros: in "345000000" the last other digit is at index 2, so everything
    // from index 3 goes and "345" stays. A fraction of zero must not get here, as it would leave a
    // dot with no digits after it.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  // The sign is taken off first, so that the division and remainder work on a positive number. An
  // offset of -9000 seconds becomes 150 minutes, printed as "-0230". Seconds of an offset that is
  // no whole number of minutes are dropped.
  long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  off /= 60;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", tm.tm_gmtoff < 0 ? '-' : '+', off / 60,
                off % 60);
  return out + buf + (tm.tm_zone != nullptr ? tm.tm_zone : "");
}

// Instants a few seconds either side of zone changes, the same second
// formatted again under another zone, and start and end times that
// straddle a change: each text must be what localtime_r gives at that call.
TEST(FormatTime, SameAsLocaltimeAroundZoneChanges) {
  struct Case {
    const char* name;
    int64_t change;  // seconds since 1970, UTC
  } changes[] = {
      {"Berlin to summer time", 1711846800},                // 2024-03-31 01:00 UTC
      {"Berlin to winter time", 1729990800},                // 2024-10-27 01:00 UTC
      {"New York to summer time", 1710054000},              // 2024-03-10 07:00 UTC
      {"Lord Howe half an hour back", 1712415600},          // 2024-04-06 15:00 UTC
      {"Amsterdam's offset in seconds ends", -1025745572},  // 1937-07-01
      {"before 1970", -1},
  };
  // The last two are POSIX rules instead of zone names. In those the offset counts westwards, so
  // "<+0530>-5:30" is five and a half hours ahead of UTC, with "+0530" as its abbreviation.
  const char* zones[] = {"Europe/Berlin",          "America/New_York", "Australia/Lord_Howe",
                         "Europe/Amsterdam",       "America/St_Johns", "UTC",
                         "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"};
  // No fraction at all, the first and the last nanosecond of a second, one that trims to a single
  // digit, and one with leading zeros.
  const int64_t fractions[] = {0, 1, 999999999, 500000000, 120000};
  for (const auto& c : changes) {
    // Zone after zone at each instant, so that every call meets a new TZ
    // within a second another zone already formatted.
    for (int64_t d = -3; d <= 3; ++d) {
      for (int64_t f : fractions) {
        // The fraction is added after the multiplication, so it counts forward before 1970 too:
        // second -4 with fraction 1 is 3.999999999 s before 1970.
        const int64_t ns = (c.change + d) * 1000000000 + f;
        for (const char* tz : zones) {
          ScopedZone zone(tz);
          EXPECT_EQ(FormatTime(At(ns)), PlainTimeText(ns))
              << c.name << " in " << tz << " at " << ns;
        }
      }
    }
    // One zone at a time: start and end times across the change, in turn.
    for (const char* tz : zones) {
      ScopedZone zone(tz);
      // d is in milliseconds and the end lies 1.5 s after the start, so for d from -1500 up to
      // just below 0 the change falls between the two. With d = -1006, the start is about 1.006 s
      // before it and the end about 0.494 s after it.
      for (int64_t d = -2000; d <= 2000; d += 7) {
        const int64_t start = c.change * 1000000000 + d * 1000000 + 123;
        const int64_t end = start + 1500000000;
        EXPECT_EQ(FormatTime(At(start)), PlainTimeText(start)) << c.name << " in " << tz;
        EXPECT_EQ(FormatTime(At(end)), PlainTimeText(end)) << c.name << " in " << tz;
      }
    }
  }
}

// The writers format at once; each must get the text of its own times.
TEST(FormatTime, ThreadsFormattingAtOnceAcrossAChange) {
  // Set before the first thread starts and restored after the last is joined, since the
  // environment must not change while other threads format.
  ScopedZone zone("Europe/Berlin");
  constexpr int64_t kChange = 1729990800LL * 1000000000;  // back to winter time
  constexpr int kThreads = 4;
  constexpr int kEach = 4000;
  // Every call of every thread in a second of its own, two hours around
  // the change, so that what one thread keeps is never another's.
  auto time_of = [](int t, int i) {
    // The factor in brackets runs from -8000 to 7999 and differs for each pair of t and i. A step
    // is just over 1.8 s, so no two times share a second, and the range reaches about four hours
    // to either side of the change. Neighbouring times belong to different threads.
    return kChange + (static_cast<int64_t>(i) * kThreads + t - kEach * kThreads / 2) * 1800000001LL;
  };
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    // Made on this thread alone, before the others start. The order is thread by thread, so the
    // text for t and i lands at t * kEach + i, the index the threads write to.
    for (int i = 0; i < kEach; ++i) want.push_back(PlainTimeText(time_of(t, i)));
  }
  // Full size from the start: each thread assigns only to its own stretch and the vector never
  // reallocates, so the writes need no lock.
  std::vector<std::string> got(want.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t * kEach + i] = FormatTime(At(time_of(t, i)));
    });
  }
  for (auto& t : threads) t.join();
  // ASSERT ends the test at the first wrong text, where EXPECT could print up to 16000 failures.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "time " << i;
}

// The URL holds a quote and a backslash, which must be escaped, and an equals sign and a space,
// which must stay as they are inside a string field. Error and Reused are left unset, so neither
// field appears.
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

// A result for "http://h/" from 12:30:00 to 12:30:01 UTC, 2016-10-12.
TestResult OneSecondResult(int64_t status) {
  TestResult r;
  r.URL = "http://h/";
  r.Status = status;
  r.StartTime = At(1000000000LL * 1476275400);
  r.EndTime = At(1000000000LL * 1476275401);
  // Written as given and not worked out from the two times: the expected points say 1i although
  // the times lie a second apart.
  r.Latency = 1;
  return r;
}

// A failed request's point says why, in its place in key order; an answered
// one has no Error field at all, so its bytes are what they always were.
TEST(AppendPoint, ErrorFieldOnlyOnFailedPoints) {
  ScopedZone zone("UTC");
  struct Case {
    const char* name;
    int64_t status;
    std::string_view error;
    const char* want;
  } cases[] = {
      {"failed", 0, "connection refused",
       "test_result EndTime=\"2016-10-12 12:30:01 +0000 UTC\",Error=\"connection refused\","
       "Latency=1i,StartTime=\"2016-10-12 12:30:00 +0000 UTC\",Status=0i,URL=\"http://h/\" 7\n"},
      {"answered", 503, "",
       "test_result EndTime=\"2016-10-12 12:30:01 +0000 UTC\",Latency=1i,"
       "StartTime=\"2016-10-12 12:30:00 +0000 UTC\",Status=503i,URL=\"http://h/\" 7\n"},
  };
  for (const Case& c : cases) {
    TestResult r = OneSecondResult(c.status);
    r.Error = c.error;
    std::string line;
    AppendPoint(line, r, 7);
    EXPECT_EQ(line, c.want) << c.name;
  }
}

// Reused is a boolean field in its place in key order, on the points of a
// test that keeps connections only.
TEST(AppendPoint, ReusedFieldOnlyWhenSet) {
  ScopedZone zone("UTC");
  struct Case {
    const char* name;
    // Three states: false still writes the field as Reused=false, and only an empty optional
    // leaves it out.
    std::optional<bool> reused;
    const char* want;
  } cases[] = {
      {"unset", std::nullopt,
       "test_result EndTime=\"2016-10-12 12:30:01 +0000 UTC\",Latency=1i,"
       "StartTime=\"2016-10-12 12:30:00 +0000 UTC\",Status=200i,URL=\"http://h/\" 7\n"},
      {"reused", true,
       "test_result EndTime=\"2016-10-12 12:30:01 +0000 UTC\",Latency=1i,Reused=true,"
       "StartTime=\"2016-10-12 12:30:00 +0000 UTC\",Status=200i,URL=\"http://h/\" 7\n"},
      {"fresh", false,
       "test_result EndTime=\"2016-10-12 12:30:01 +0000 UTC\",Latency=1i,Reused=false,"
       "StartTime=\"2016-10-12 12:30:00 +0000 UTC\",Status=200i,URL=\"http://h/\" 7\n"},
  };
  for (const Case& c : cases) {
    TestResult r = OneSecondResult(200);
    r.Reused = c.reused;
    std::string line;
    AppendPoint(line, r, 7);
    EXPECT_EQ(line, c.want) << c.name;
  }
}

// One result serves every case, so only the key before the first space differs. The second tag
// case shows that pairs are written in the order given.
TEST(AppendPoint, TagsFollowTheMeasurement) {
  ScopedZone zone("UTC");
  TestResult r;
  r.URL = "http://h/";
  r.Status = 200;
  r.StartTime = At(1000000000LL * 1476275400);
  // 2000000 ns after the start, which is written as ".002" once the zeros are trimmed.
  r.EndTime = At(1000000000LL * 1476275400 + 2000000);
  r.Latency = 2;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tags;
    const char* want_key;
  } cases[] = {
      {"none", {}, "test_result"},
      {"run", {{"run", "20270103T031500Z-4f2a9c"}}, "test_result,run=20270103T031500Z-4f2a9c"},
      {"in the order given", {{"instance", "3"}, {"run", "r:1"}},
       "test_result,instance=3,run=r:1"},
      {"comma, equals sign and space escaped", {{"run", "a,b=c d"}},
       "test_result,run=a\\,b\\=c\\ d"},
  };
  for (const Case& c : cases) {
    std::string line;
    // The text TagText returns lives until the end of this statement, long enough for the
    // string_view that AppendPoint takes.
    AppendPoint(line, r, 7, TagText(c.tags));
    EXPECT_EQ(line, std::string(c.want_key) +
                        " EndTime=\"2016-10-12 12:30:00.002 +0000 UTC\",Latency=2i,"
                        "StartTime=\"2016-10-12 12:30:00 +0000 UTC\",Status=200i,"
                        "URL=\"http://h/\" 7\n")
        << c.name;
  }
}

// The runs are copies of one another with a few members changed, so each case shows what those
// members do to the line. A copy takes what is set at that moment: members must be filled in
// before the copy is made.
TEST(AppendRunPoint, StartAndEndFields) {
  ScopedZone zone("Europe/Berlin");
  TestRun start;
  start.Archive = R"(dir/a "b".har)";
  start.ArchiveSHA256 = "ab12";
  start.Origins = {"http://127.0.0.1:8080", "https://[::1]"};
  start.Workers = 10;
  start.Duration = 60000000000;
  start.Version = "1.2.3";
  start.StartTime = At(1000000000LL * 1476275400 + 5000);
  // The point's own time, kept apart from StartTime: it is the number at the end of the line,
  // while StartTime is a text field in the local zone.
  start.Timestamp = 1476275400000005000;
  TestRun end = start;
  end.event = TestRun::Event::kEnd;
  end.EndTime = At(1000000000LL * 1476275460 + 1);
  end.Timestamp = 1476275460000000001;
  end.Requests = 100;
  end.Recorded = 85;
  // Five different counts, so that two swapped fields would show. They add up to the expected
  // NotRecorded, 1 + 2 + 3 + 4 + 5 = 15, and with the 85 recorded make the 100 requests.
  end.LostQueueFull = 1;
  end.LostTooLarge = 2;
  end.LostAbandoned = 3;
  end.LostRejected = 4;
  end.LostUnanswered = 5;
  end.Ended = "deadline";
  end.Signal = "SIGINT";  // not written: the test ended at its deadline
  TestRun stopped = end;
  stopped.Ended = "signal";
  TestRun one_origin = start;
  one_origin.Origins = {"http://a"};
  TestRun no_origin = start;
  // The field stays even with no origin, as Origins="".
  no_origin.Origins = {};
  TestRun instanced = start;
  instanced.Instance = 3;
  instanced.Instances = 16;
  instanced.PlannedStart = At(1000000000LL * 1476275400);
  TestRun instanced_end = end;
  // Number 0 of 1 must still be written: Instances decides whether both fields appear, so a first
  // instance is not taken for none.
  instanced_end.Instance = 0;
  instanced_end.Instances = 1;

  const std::string common_head =
      "Archive=\"dir/a \\\"b\\\".har\",ArchiveSHA256=\"ab12\",Duration=60000000000i,";
  const std::string start_tail =
      "StartTime=\"2016-10-12 14:30:00.000005 +0200 CEST\",Version=\"1.2.3\",Workers=10i";
  // One unbroken stretch in key order. Instance and Instances go before it, and Signal goes
  // between it and StartTime, which is why the cases insert them there.
  const std::string counts =
      "LostAbandoned=3i,LostQueueFull=1i,LostRejected=4i,LostTooLarge=2i,LostUnanswered=5i,"
      "NotRecorded=15i,Origins=\"http://127.0.0.1:8080 https://[::1]\",Recorded=85i,"
      "Requests=100i,";
  struct Case {
    const char* name;
    // Refers to the runs above without copying them; they must outlive the table.
    const TestRun& run;
    std::string want;
  } cases[] = {
      {"start", start,
       "test_run,run=r1 " + common_head +
           "Event=\"start\",Origins=\"http://127.0.0.1:8080 https://[::1]\"," + start_tail +
           " 1476275400000005000\n"},
      {"one origin", one_origin,
       "test_run,run=r1 " + common_head + "Event=\"start\",Origins=\"http://a\"," + start_tail +
           " 1476275400000005000\n"},
      {"no origin", no_origin,
       "test_run,run=r1 " + common_head + "Event=\"start\",Origins=\"\"," + start_tail +
           " 1476275400000005000\n"},
      {"end at the deadline", end,
       "test_run,run=r1 " + common_head +
           "EndTime=\"2016-10-12 14:31:00.000000001 +0200 CEST\",Ended=\"deadline\","
           "Event=\"end\"," +
           counts + start_tail + " 1476275460000000001\n"},
      {"end by a signal names it", stopped,
       "test_run,run=r1 " + common_head +
           "EndTime=\"2016-10-12 14:31:00.000000001 +0200 CEST\",Ended=\"signal\","
           "Event=\"end\"," +
           counts + "Signal=\"SIGINT\"," + start_tail + " 1476275460000000001\n"},
      {"start of an instance at a start time", instanced,
       "test_run,run=r1 " + common_head +
           "Event=\"start\",Instance=3i,Instances=16i,"
           "Origins=\"http://127.0.0.1:8080 https://[::1]\","
           "PlannedStart=\"2016-10-12 14:30:00 +0200 CEST\"," +
           start_tail + " 1476275400000005000\n"},
      {"end of the only instance", instanced_end,
       "test_run,run=r1 " + common_head +
           "EndTime=\"2016-10-12 14:31:00.000000001 +0200 CEST\",Ended=\"deadline\","
           "Event=\"end\",Instance=0i,Instances=1i," +
           counts + start_tail + " 1476275460000000001\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    AppendRunPoint(line, c.run, TagText({{"run", "r1"}}));
    EXPECT_EQ(line, c.want) << c.name;
  }
}

// A comma, an equals sign, a space and a tab pass through unchanged, while the backslash and the
// quote each gain a backslash. Tags follow another rule, see TagText.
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
  // One list per thread, so the readings need no lock and keep the order in which their thread
  // took them.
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
    // is_sorted accepts equal neighbours, so the search for a repeated value below is needed too;
    // together they prove the readings strictly increasing.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    EXPECT_EQ(std::adjacent_find(g.begin(), g.end()), g.end()) << "repeated within a thread";
    all.insert(all.end(), g.begin(), g.end());
  }
  // Sorting brings equal readings from different threads side by side, where adjacent_find sees
  // them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "repeated across threads";
  // It is still the wall clock.
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // After the sort the last element is the latest reading. It may differ from the clock by less
  // than 5 s either way.
  EXPECT_LT(std::llabs(now - all.back()), 5LL * 1000000000);
}

}  // namespace
}  // namespace velmic::influxdb
