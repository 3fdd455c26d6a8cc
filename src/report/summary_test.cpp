/*
 * Checks the report's text and JSON forms and its pass/fail conditions against figures small
 * enough to work out by hand. Known() fills a Tally, Summarize turns it into a Summary, and that
 * goes either to a writer or, together with conditions read by ParseThreshold, to Check. A Summary
 * points into its Tally, so the tests keep the Tally in a local variable while they use the
 * Summary. Results are compared as exact text or as pieces of it, so a change of spacing, rounding
 * or row order in the output makes a test fail.
 */
#include "report/summary.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "report/tally.h"
#include "report/threshold.h"

namespace velmic::report {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1766286000LL * 1000000000LL;  // 2025-12-21T03:00:00Z

// 10 requests to h/a at 1..10 ms, one failure and a 404 to g/b, over 2 s.
Tally Known() {
  Tally t(1000000000);
  for (int i = 1; i <= 10; ++i) {
    // Request i starts i * 100 ms after kT0 and takes i ms, so the latencies of h/a are 1, 2, ...
    // 10 ms: the median is 5 and the mean 5.5.
    t.Add({"http://h/a", 200, kT0 + i * 100 * kMs, kT0 + i * 100 * kMs + i * kMs});
  }
  // Status 0 makes this a failure, so its 30 ms must stay out of the latencies: the p50 of g/b is
  // 500 ms, from the 404 alone.
  t.Add({"http://g/b", 0, kT0 + 500 * kMs, kT0 + 530 * kMs});
  // This request ends last, 2 s after kT0. The first start is at 0.1 s, so the test lasts 1.9 s
  // and 12 requests make 6.3 per second.
  t.Add({"http://g/b", 404, kT0 + 1500 * kMs, kT0 + 2000 * kMs});
  return t;
}

// The total has 11 latencies, 1 to 10 ms and 500 ms: p50 is the 6th (6 ms), p90 the 10th (10 ms)
// and p99 the 11th (500 ms). The row of g/b comes first although it was added last, because rows
// go by URL.
TEST(Summary, TextRowsAreAlignedWithTheKnownFigures) {
  Tally t = Known();
  Summary s = Summarize(t, kT0, kT0 + 3000 * kMs);
  std::ostringstream out;
  WriteText(s, out);
  EXPECT_EQ(out.str(),
            "Window:   2025-12-21T03:00:00Z to 2025-12-21T03:00:03Z\n"
            "Test:     2025-12-21T03:00:00.1Z to 2025-12-21T03:00:02Z (1.90 s), 12 requests, 6.3 "
            "req/s\n"
            "Latency in ms from each request's start to its end; failed requests left out.\n"
            "\n"
            "URL         requests failed req/s    p50    p90    p99  p99.9    max\n"
            "http://g/b         2      1   1.1 500.00 500.00 500.00 500.00 500.00\n"
            "  status failed: 1, 404: 1\n"
            "http://h/a        10      0   5.3   5.00   9.00  10.00  10.00  10.00\n"
            "  status 200: 10\n"
            "total             12      1   6.3   6.00  10.00 500.00 500.00 500.00\n"
            "  status failed: 1, 200: 10, 404: 1\n");
}

TEST(Summary, OneServerIsNamedOnceAndLongUrlsAreShortenedInTheMiddle) {
  Tally one(1000000000);
  // Both URLs have the same scheme, host and port, so these move to a "Server:" line and the rows
  // keep only path and query.
  one.Add({"http://h.localhost:8080/a", 200, kT0, kT0 + kMs});
  one.Add({"http://h.localhost:8080/b?x=1", 200, kT0, kT0 + kMs});
  std::ostringstream paths;
  WriteText(Summarize(one, kT0, kT0 + kMs), paths);
  EXPECT_NE(paths.str().find("Server:   http://h.localhost:8080\n"), std::string::npos)
      << paths.str();
  EXPECT_NE(paths.str().find("\nPath   "), std::string::npos) << paths.str();
  EXPECT_NE(paths.str().find("\n/b?x=1 "), std::string::npos) << paths.str();

  Tally t(1000000000);
  const std::string url = "https://www.example.localhost/a/very/long/path/to/some/resource.js?v=1";
  t.Add({url, 200, kT0, kT0 + kMs});
  // A second host rules out the common "Server:" line, so the long URL has to be shortened to fit
  // its row.
  t.Add({"https://other.localhost/", 200, kT0, kT0 + kMs});
  std::ostringstream out;
  WriteText(Summarize(t, kT0, kT0 + kMs), out);
  std::istringstream lines(out.str());
  std::string line;
  bool seen = false;
  while (std::getline(lines, line)) {
    // rfind with position 0 matches only at the start of the line, which picks out the row of the
    // long URL.
    if (line.rfind("https://www", 0) == 0) {
      seen = true;
      EXPECT_LE(line.size(), 80u) << line;
      EXPECT_NE(line.find("..."), std::string::npos) << line;
      // The end of the URL must survive the shortening, since the file name and query tell similar
      // URLs apart.
      EXPECT_NE(line.find(".js?v=1 "), std::string::npos) << line;
    }
  }
  // Without this the test would pass if the row were missing and the checks in the loop never ran.
  EXPECT_TRUE(seen) << out.str();
}

// Looks for pieces rather than the whole object, so fields can be added without breaking the test.
// Failures appear under the status key "0" here, not as "failed" as in the text form.
TEST(Summary, JsonHoldsEveryFigureAndFullUrls) {
  Tally t = Known();
  std::ostringstream out;
  WriteJson(Summarize(t, kT0, kT0 + 3000 * kMs), out);
  const std::string json = out.str();
  for (const char* piece :
       {"\"window\": {\"from\": \"2025-12-21T03:00:00Z\", \"to\": \"2025-12-21T03:00:03Z\"}",
        "\"duration_s\": 1.900000", "\"url\": \"http://h/a\"", "\"url\": \"http://g/b\"", "\"statuses\": {\"0\": 1, \"404\": 1}",
        "\"latency_ms\": {\"min\": 1.00, \"mean\": 5.500, \"p50\": 5.00, \"p90\": 9.00, \"p99\": "
        "10.00, \"p99.9\": 10.00, \"max\": 10.00}",
        "\"requests\": 12", "\"failures\": 1"}) {
    EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
  }
}

// Expected values are in the units Threshold stores: 1.5s becomes 1.5e9 ns, a bare 20 counts as
// milliseconds and becomes 20e6, and 1% becomes 0.01 with percent set.
TEST(Threshold, ParsesConditions) {
  struct Case {
    const char* text;
    const char* metric;
    const char* url;
    const char* op;
    double value;
    bool percent;
  } cases[] = {
      {"p99>250ms", "p99", "", ">", 250e6, false},
      {"p99.9 >= 1.5s", "p99.9", "", ">=", 1.5e9, false},
      {"p50<800us", "p50", "", "<", 800e3, false},
      {"max>20", "max", "", ">", 20e6, false},
      {"failures>1%", "failures", "", ">", 0.01, true},
      {"failures>=3", "failures", "", ">=", 3, false},
      {"rate<100", "rate", "", "<", 100, false},
      {"p90@http://h/a?x=1>100ms", "p90", "http://h/a?x=1", ">", 100e6, false},
      {"max@*>2s", "max", "*", ">", 2e9, false},
  };
  for (const auto& c : cases) {
    Result<Threshold> t = ParseThreshold(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error.message();
    EXPECT_EQ(t.value.metric, c.metric) << c.text;
    EXPECT_EQ(t.value.url, c.url) << c.text;
    EXPECT_EQ(t.value.op, c.op) << c.text;
    EXPECT_DOUBLE_EQ(t.value.value, c.value) << c.text;
    EXPECT_EQ(t.value.percent, c.percent) << c.text;
  }
  // Each text breaks one rule: a missing sign, value or URL, an unknown measure, a unit that does
  // not fit the measure, or a negative number.
  for (const char* bad : {"", "p99", "p99>", "p98>1ms", "p99>abc", "p99>1min", "failures>1ms",
                          "rate>5%", "p99@>1ms", "p99>-1ms"}) {
    EXPECT_FALSE(ParseThreshold(bad).ok()) << bad;
  }
}

// One failure in 12 requests is 8.33%, which meets ">5%" but not ">10%". The total's p50 of 6 ms
// does not meet ">250ms", so that condition leaves no line either.
TEST(Threshold, ReportsEachBreachWithTheMeasuredValue) {
  Tally t = Known();
  Summary s = Summarize(t, kT0, kT0 + 3000 * kMs);
  std::vector<Threshold> ts;
  for (const char* c : {"p99>250ms", "p50>250ms", "failures>5%", "failures>10%", "max@*>9ms",
                        "p90@http://h/a>=9ms", "p50@http://h/zzz>1ms", "rate<10"}) {
    ts.push_back(ParseThreshold(c).value);
  }
  // Breaches come in the order of the conditions, and "@*" gives one line for each URL that meets
  // it. The p90 of h/a is exactly 9 ms, which ">=" counts as met.
  std::vector<Breach> got = Check(ts, s);
  std::vector<std::string> lines;
  for (const auto& b : got) lines.push_back(b.line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "p99>250ms: p99 = 500.00 ms",
                       "failures>5%: failures = 8.33% (1 of 12)",
                       "max@*>9ms: max = 500.00 ms (http://g/b)",
                       "max@*>9ms: max = 10.00 ms (http://h/a)",
                       "p90@http://h/a>=9ms: p90 = 9.00 ms (http://h/a)",
                       "p50@http://h/zzz>1ms: no requests to http://h/zzz",
                       "rate<10: rate = 6.3 req/s",
                   }));
}

}  // namespace
}  // namespace velmic::report
