// Conditions relative to a baseline run, and on the results and instances
// of a run's record.
#include "report/threshold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/tally.h"

namespace velmic::report {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1766286000LL * 1000000000LL;  // 2025-12-21T03:00:00Z

// /a answered in `ms` each, ten times; /b `errors` times 503 out of 10.
Tally TwoUrls(int64_t ms, int errors) {
  Tally t(1000000000);
  // Both URLs get a request every 100 ms, whatever `ms` is, so runs of different speed have the
  // same number of requests over the same window. With `errors` = 1 the total is 1 error in 20
  // requests.
  for (int i = 0; i < 10; ++i) {
    t.Add({"http://h/a", 200, kT0 + i * 100 * kMs, kT0 + i * 100 * kMs + ms * kMs});
    t.Add({"http://h/b", i < errors ? 503 : 200, kT0 + i * 100 * kMs, kT0 + i * 100 * kMs + kMs});
  }
  return t;
}

// Takes conditions from text to breach lines, through ParseThreshold and Check. One that does not
// parse fails the test but does not stop it, so the remaining conditions are still tried.
std::vector<std::string> Lines(const std::vector<const char*>& conditions, const Summary& s,
                               const CheckContext& context) {
  std::vector<Threshold> ts;
  for (const char* c : conditions) {
    Result<Threshold> t = ParseThreshold(c);
    EXPECT_TRUE(t.ok()) << c << ": " << t.error.message();
    ts.push_back(t.value);
  }
  std::vector<std::string> lines;
  for (const Breach& b : Check(ts, s, context)) lines.push_back(b.line);
  return lines;
}

// Signed values are expected as fractions that keep their sign. The unsigned last case stays in
// the measure's own unit, 10 ms being 1e7 ns.
TEST(RelativeThreshold, ParsesSignedPercentsAndPoints) {
  const struct {
    const char* text;
    Threshold::Relative relative;
    double value;
  } cases[] = {
      {"p99>+10%", Threshold::Relative::kPercent, 0.10},
      {"rate<-5%", Threshold::Relative::kPercent, -0.05},
      {"errors>+1pp", Threshold::Relative::kPoints, 0.01},
      {"failures@*>=+0.5pp", Threshold::Relative::kPoints, 0.005},
      {"errors>+20%", Threshold::Relative::kPercent, 0.20},
      {"p99>10ms", Threshold::Relative::kNo, 1e7},
  };
  for (const auto& c : cases) {
    Result<Threshold> t = ParseThreshold(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error.message();
    EXPECT_EQ(t.value.relative, c.relative) << c.text;
    EXPECT_DOUBLE_EQ(t.value.value, c.value) << c.text;
  }
  // Refused are units that cannot be relative ("+10ms", "+1p"), points on a latency, a sign
  // without a number, a second sign, and a baseline or URL on a count of the whole run.
  for (const char* bad : {"p99>+10ms", "p99>+1pp", "rate>+", "p99>+%", "p99>+-5%", "lost>+1%",
                          "lost@*>0", "errors>+1p", "instances>+1%", "instances@*<3"}) {
    EXPECT_FALSE(ParseThreshold(bad).ok()) << bad;
  }
}

TEST(RelativeThreshold, JudgesTheChangeFromTheBaseline) {
  // The slower run has /a at 12 ms instead of 10, and 3 errors on /b instead of 1.
  Tally base_t = TwoUrls(10, 1), slower_t = TwoUrls(12, 3);
  const Summary base = Summarize(base_t, kT0, kT0 + 1000 * kMs);
  const Summary slower = Summarize(slower_t, kT0, kT0 + 1000 * kMs);
  const CheckContext context{.lost = 0, .lost_unknown = "", .baseline = &base};
  // Eight conditions give five lines. p99 rose by 20%, which is over +10% but not +25%; the error
  // share rose from 5% to 15%, and those 10 points lie between the limits of 5 and 15. The rate is
  // equal in both runs, and of the two URLs under "@*" only /a changed its p50.
  EXPECT_EQ(Lines({"p99>+10%", "p99>+25%", "errors>+5pp", "errors>+15pp", "rate<-1%", "p50@*>+10%",
                   "errors@http://h/b>+100%", "errors@http://h/zzz>+1pp"},
                  slower, context),
            (std::vector<std::string>{
                "p99>+10%: p99 = 12.00 ms, +20.0% on the baseline's 10.00 ms",
                "errors>+5pp: errors = 15.00% (3 of 20), +10.00pp on the baseline's 5.00% (1 of "
                "20)",
                "p50@*>+10%: p50 = 12.00 ms, +20.0% on the baseline's 10.00 ms (http://h/a)",
                "errors@http://h/b>+100%: errors = 30.00% (3 of 10), +200.0% on the baseline's "
                "10.00% (1 of 10) (http://h/b)",
                "errors@http://h/zzz>+1pp: no requests to http://h/zzz",
            }));
  // The same run as its own baseline changes nothing; without a baseline a
  // relative condition cannot pass.
  const CheckContext itself{.lost = 0, .lost_unknown = "", .baseline = &slower};
  // A change of 0 meets none of these strict comparisons; "-0%" parses to -0.0, which equals 0, so
  // 0 is not below it.
  EXPECT_EQ(Lines({"p99>+0%", "errors>+0pp", "rate<-0%"}, slower, itself),
            std::vector<std::string>{});
  EXPECT_EQ(Lines({"p99>+10%"}, slower, CheckContext{}),
            std::vector<std::string>{"p99>+10%: no baseline run to compare with"});
}

TEST(LostThreshold, CountsTheResultsNotRecordedOrFailsWhenUnknown) {
  Tally t = TwoUrls(10, 0);
  const Summary s = Summarize(t, kT0, kT0 + 1000 * kMs);
  const struct {
    const char* name;
    CheckContext context;
    std::vector<std::string> lines;
  } cases[] = {
      {"none lost", {.lost = 0, .lost_unknown = "", .baseline = nullptr}, {}},
      {"three lost", {.lost = 3, .lost_unknown = "", .baseline = nullptr}, {"lost>0: lost = 3"}},
      {"unknown",
       {.lost = std::nullopt, .lost_unknown = "no end point", .baseline = nullptr},
       {"lost>0: lost = unknown (no end point)", "lost>=10: lost = unknown (no end point)"}},
  };
  // With 3 lost, "lost>0" is met and "lost>=10" is not. An unknown count breaches both, and each
  // line carries the reason from the context.
  for (const auto& c : cases) {
    EXPECT_EQ(Lines({"lost>0", "lost>=10"}, s, c.context), c.lines) << c.name;
  }
}

TEST(InstancesThreshold, CountsTheInstancesThatEndedOrFailsWhenUnknown) {
  Tally t = TwoUrls(10, 0);
  const Summary s = Summarize(t, kT0, kT0 + 1000 * kMs);
  const struct {
    const char* name;
    std::optional<int64_t> ended;
    int64_t expected;
    std::vector<std::string> lines;
  } cases[] = {
      {"all ended", 4, 4, {}},
      {"one short", 3, 4, {"instances<4: instances = 3 of 4"}},
      {"none ended", 0, 4, {"instances<4: instances = 0 of 4", "instances<=0: instances = 0 of 4"}},
      {"a run of one process", 1, 1, {"instances<4: instances = 1 of 1"}},
      {"no record",
       std::nullopt,
       0,
       {"instances<4: instances = unknown (no record)",
        "instances<=0: instances = unknown (no record)"}},
  };
  // With 3 ended only "instances<4" is met. An ended count of 0 is still a known count and meets
  // both by comparison, while an empty optional breaches both without one. The expected number is
  // used in the text only, so 1 of 1 still breaches "instances<4".
  for (const auto& c : cases) {
    CheckContext context;
    context.instances = c.ended;
    context.instances_expected = c.expected;
    context.instances_unknown = "no record";
    EXPECT_EQ(Lines({"instances<4", "instances<=0"}, s, context), c.lines) << c.name;
  }
}

// missed counts the open model's arrivals that found -w passes in flight,
// for the whole run only; unknown as lost is, when the run's end is.
TEST(MissedThreshold, CountsTheMissedArrivalsOrFailsWhenUnknown) {
  const Summary s = Summarize(TwoUrls(10, 0), kT0, kT0 + 1000 * kMs);
  // Setting `lost` does not make `missed` known; the two are separate fields, and `with` fills in
  // the second.
  CheckContext known;
  known.lost = 0;
  CheckContext unknown;
  // Judge prints `lost_unknown` for missed as well, so this one text is enough.
  unknown.lost_unknown = "no end point";
  auto with = [](CheckContext c, uint64_t missed) {
    c.missed = missed;
    return c;
  };
  EXPECT_EQ(Lines({"missed>0"}, s, with(known, 0)), std::vector<std::string>{});
  // 5 is above 0 but short of 10, so two conditions give one line.
  EXPECT_EQ(Lines({"missed>0", "missed>=10"}, s, with(known, 5)),
            std::vector<std::string>{"missed>0: missed = 5"});
  EXPECT_EQ(Lines({"missed>0"}, s, unknown),
            std::vector<std::string>{"missed>0: missed = unknown (no end point)"});
  for (const char* bad : {"missed@http://h/>0", "missed>+10%"}) {
    EXPECT_FALSE(ParseThreshold(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velmic::report
