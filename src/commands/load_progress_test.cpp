#include "commands/load_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

namespace velmic::commands {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The rows sit where the form changes: 25 hours are not folded into days, one nanosecond past a
// minute needs all nine fraction digits, and INT64_MIN ends in 8 where INT64_MAX ends in 7, its
// magnitude being one larger.
TEST(FormatDuration, CompactUnitForm) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},
      {seconds(10), "10s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(25) + seconds(1), "25h0m1s"},
      {seconds(-2), "-2s"},
      {milliseconds(1500), "1.5s"},
      {minutes(1) + nanoseconds(1), "1m0.000000001s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The Progress values are positional, so reordering that struct's fields changes what these rows
// mean. A rate of 2340.4 prints as 2340, and a width of 20 keeps 19 characters, which drops the
// blank after the bar.
TEST(StatusText, ShowsTimeCountsAndWhatIsLeftToRecord) {
  struct Case {
    const char* name;
    Progress p;
    size_t width;
    std::string want;
  } cases[] = {
      {"start",
       {milliseconds(0), seconds(60), 0, 0, 0, 0, true},
       80,
       "0s of 1m0s, 1m0s left | 0 requests, 0/s | 0 failed | 0 to record"},
      {"time left rounds up, so the two add up",
       {milliseconds(12400), seconds(60), 23412, 2340.4, 3, 1024, true},
       80,
       "12s of 1m0s, 48s left | 23412 requests, 2340/s | 3 failed | 1024 to record"},
      {"past the deadline, during the final wait",
       {milliseconds(61000), seconds(60), 5, 0, 0, 5, true},
       80,
       "1m1s of 1m0s, 0s left | 5 requests, 0/s | 0 failed | 5 to record"},
      {"not recording",
       {seconds(1), seconds(2), 10, 10, 10, 0, false},
       80,
       "1s of 2s, 1s left | 10 requests, 10/s | 10 failed | not recording"},
      {"cut to the terminal, leaving its last column free",
       {seconds(1), seconds(2), 10, 10, 10, 0, false},
       20,
       "1s of 2s, 1s left |"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.p, c.width), c.want) << c.name;
}

// The tally a test keeps is bounded as the report's: slots widen with the
// duration so that a long test has at most 600, and a URL a condition names
// keeps figures of its own beyond the limit of URLs.
// The open model's line counts its missed arrivals after the failures;
// the closed model's has no such count, not even a zero.
TEST(StatusText, TheOpenModelShowsItsMissedArrivals) {
  struct Case {
    const char* name;
    std::optional<uint64_t> missed;
    std::string want;
  } cases[] = {
      {"closed model", std::nullopt, "2s of 10s, 8s left | 40 requests, 20/s | 1 failed | not recording"},
      {"none missed", 0, "2s of 10s, 8s left | 40 requests, 20/s | 1 failed | 0 missed | not recording"},
      {"some missed", 7, "2s of 10s, 8s left | 40 requests, 20/s | 1 failed | 7 missed | not recording"},
  };
  for (const auto& c : cases) {
    Progress p{seconds(2), seconds(10), 40, 20, 1, 0, false};
    p.missed = c.missed;
    EXPECT_EQ(StatusText(p, 200), c.want) << c.name;
  }
}

// With stages the line ends with the target now, in workers or passes/s.
TEST(StatusText, StagesShowTheTargetNow) {
  Progress p{seconds(2), seconds(10), 40, 20, 1, 0, false};
  p.target = 12;
  p.target_unit = " workers";
  EXPECT_EQ(StatusText(p, 200),
            "2s of 10s, 8s left | 40 requests, 20/s | 1 failed | target 12 workers | not recording");
  p.missed = 0;
  p.target = 2.5;
  p.target_unit = "/s";
  EXPECT_EQ(StatusText(p, 200),
            "2s of 10s, 8s left | 40 requests, 20/s | 1 failed | 0 missed | target 2.5/s | "
            "not recording");
}

// The end report's open-model lines: percentiles in milliseconds of both
// times from the schedule, dashes for a time nothing measured.
TEST(ScheduleText, ShowsBothTimesFromTheScheduleAndTheMissedArrivals) {
  report::Histogram response, delay;
  for (int i = 1; i <= 100; ++i) response.Add(i * 1'000'000);  // 1 to 100 ms
  const std::string text = ScheduleText(response, delay, 3);
  std::istringstream lines(text);
  std::string header, row, none, missed;
  std::getline(lines, header);
  std::getline(lines, row);
  std::getline(lines, none);
  std::getline(lines, missed);
  EXPECT_EQ(header, "From schedule  p50  p90  p95  p99 p99.9  max mean");
  double p[7] = {};
  ASSERT_EQ(std::sscanf(row.c_str(), "response %lf %lf %lf %lf %lf %lf %lf", &p[0], &p[1], &p[2],
                        &p[3], &p[4], &p[5], &p[6]),
            7)
      << row;
  EXPECT_NEAR(p[0], 50, 1);
  EXPECT_NEAR(p[3], 99, 1);
  EXPECT_EQ(p[5], 100.0);
  EXPECT_NEAR(p[6], 50.5, 0.1);
  EXPECT_EQ(none, "start delay     -    -    -    -     -    -    -");
  EXPECT_EQ(missed, "Missed:   3 arrivals found -w passes in flight");
}

TEST(NewLoadTally, SlotsWidenWithTheDurationAndNamedUrlsAreKept) {
  struct Case {
    nanoseconds duration;
    int64_t slot_s;
  } cases[] = {
      {seconds(0), 1}, {seconds(1), 1},  {minutes(10), 1}, {minutes(10) + seconds(1), 2},
      {hours(1), 6},   {hours(24), 144},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewLoadTally({}, c.duration)->slot_ns(), c.slot_s * 1000000000) << c.duration.count();
  }

  LoadSummaryOptions o;
  o.expected = report::ParseStatusSet("200-299,404").value;
  o.thresholds = {report::ParseThreshold("errors@http://h/named>0").value,
                  report::ParseThreshold("errors@*>0").value};
  auto tally = NewLoadTally(o, seconds(1));
  EXPECT_EQ(tally->expected().text(), "200-299,404");
  for (size_t i = 0; i < report::Tally::kMaxUrls; ++i) {
    tally->Add({"http://h/" + std::to_string(i), 200, 1, 2});
  }
  tally->Add({"http://h/named", 503, 1, 2});
  tally->Add({"http://h/unnamed", 404, 1, 2});
  bool named = false;
  for (const auto& [url, f] : tally->ByUrl()) {
    if (url == "http://h/named") named = f->errors == 1;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(tally->other().requests, 1u);
  EXPECT_EQ(tally->other().errors, 0u);
  EXPECT_EQ(tally->total().errors, 1u);
}

}  // namespace
}  // namespace velmic::commands
