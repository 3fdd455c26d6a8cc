// `velmic report` end to end: points with known figures written into a
// private InfluxDB, then read back by the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/influxdb.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Times in these tests are int64_t nanoseconds since the Unix epoch, the unit the writes name with
// precision=ns. These factors scale ms and s to it, so kT0 + 530 * kMs is 0.53 s into the day.
// Dividing a difference by kMs gives whole milliseconds, the rest cut off.
constexpr int64_t kMs = 1000000;
constexpr int64_t kS = 1000000000;
// 2026-01-01T00:00:00Z: far enough back that the tests' windows are fixed.
constexpr int64_t kT0 = 1767225600LL * kS;

// The recorded text of a time, in UTC.
std::string TimeText(int64_t ns) {
  // Splits the time into whole seconds and the nanoseconds left over, which lie in 0..999999999
  // for times after 1970. For kT0 + 1500 ms the parts are 1767225601 and 500000000.
  int64_t secs = ns / kS, frac = ns % kS;
  // Only the time of day is computed, as the date is fixed text in the format below. A test that
  // moved a point beyond 2026-01-01 would record the wrong day here without any error, while the
  // point's own timestamp would be right.
  int64_t day_secs = secs % 86400;
  // Every time here falls on 2026-01-01.
  char buf[80];
  // int64_t may be long or long long depending on the platform, so the casts are what make %lld
  // match its arguments. Second 3725 of the day prints as 01:02:05.
  std::snprintf(buf, sizeof buf, "2026-01-01 %02lld:%02lld:%02lld", (long long)(day_secs / 3600),
                (long long)(day_secs / 60 % 60), (long long)(day_secs % 60));
  std::string out = buf;
  // A whole second gets no fraction at all. The check also guards the trimming loop: "000000000"
  // would be stripped to nothing, and back() on an empty string is undefined.
  if (frac) {
    // Nine digits with leading zeros keep the place value before the trailing zeros are trimmed. 5
    // ms is 5000000 ns, padded to "005000000" and cut to "005", so it reads ".005"; without the
    // padding it would read ".5". 530 ms becomes ".53".
    std::snprintf(buf, sizeof buf, "%09lld", (long long)frac);
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

// One result to be written as a test_result point. Times are nanoseconds since the epoch, and a
// status of 0 stands for a request that got no response. The default for error lets the tests list
// just the first four values; the member order matters because they are set by position.
struct Point {
  // Goes unchanged between the quotes of a line protocol string field, so a quote or backslash in
  // it has to be escaped by the test that sets it.
  std::string url;
  int status;
  int64_t start, end;
  std::string error = {};  // as written in line protocol; no field when empty
};

// Turns the points into line protocol, one line each in the order given, with strings quoted and
// integers marked by a trailing i. Every line ends with a line feed, which Tagged relies on.
std::string Lines(const std::vector<Point>& points) {
  std::string body;
  // InfluxDB keeps one point per measurement, tag set and timestamp, so two results ending at the
  // same nanosecond would merge into one. Adding the index keeps them apart: three requests ending
  // at 1 ms get 1000000, 1000001 and 1000002 ns past kT0. The shift is in the timestamp alone; the
  // EndTime field keeps the true end. With ends on whole milliseconds, an index below a million
  // cannot run into the next one.
  int64_t n = 0;
  for (const Point& p : points) {
    body += "test_result EndTime=\"" + TimeText(p.end) + "\",Latency=" +
            std::to_string((p.end - p.start) / kMs) + "i,StartTime=\"" + TimeText(p.start) +
            "\",Status=" + std::to_string(p.status) + "i,URL=\"" + p.url + "\"" +
            (p.error.empty() ? "" : ",Error=\"" + p.error + "\"") + " " +
            std::to_string(p.end + n++) + "\n";
  }
  return body;
}

// `lines` of test_result with the tag run=`run`.
std::string Tagged(const std::string& run, const std::string& lines) {
  // Copies the lines one by one, putting the tag right after the measurement name: "test_result
  // EndTime=..." becomes "test_result,run=base EndTime=...". Fields and timestamps stay as they
  // were.
  std::string out;
  size_t at = 0;
  while (at < lines.size()) {
    // The text must end with a line feed, as that of Lines does. Without it find returns npos,
    // npos + 1 wraps to 0 and the loop would start over for good. A line feed inside a URL would
    // also be taken for the end of a line, so such points cannot go through here.
    size_t nl = lines.find('\n', at);
    std::string line = lines.substr(at, nl - at);
    out += "test_result,run=" + run + line.substr(std::string("test_result").size()) + "\n";
    at = nl + 1;
  }
  return out;
}

// A test_run point of `run` as load writes it: the start point, or with
// `requests` and `recorded` the end point.
std::string RunLine(const std::string& run, int64_t ns, bool end, int64_t requests = 0,
                    int64_t recorded = 0) {
  // These fields are the same for both points of a run, and the tests expect them back in the
  // output: demo.har as the archive, 3 workers, a duration of 2 s, version 9.8.7 and the two
  // origins as targets. StartTime is the text of kT0 whatever ns is; the run list is still
  // expected to show a later run at its own start, the time of its start point.
  std::string fields = "Archive=\"demo.har\",ArchiveSHA256=\"" + std::string(64, 'a') +
                       "\",Duration=2000000000i,Event=\"" + (end ? "end" : "start") +
                       "\",Origins=\"http://h.localhost http://i.localhost\",StartTime=\"" +
                       TimeText(kT0) + "\",Version=\"9.8.7\",Workers=3i";
  // The end point repeats the shared fields and adds the tallies. NotRecorded is derived, so a run
  // of 15 requests with 12 recorded gets 3, and equal numbers make the run complete. The two
  // numbers are ignored for a start point.
  if (end) {
    fields += ",EndTime=\"" + TimeText(ns) +
              "\",Ended=\"deadline\",NotRecorded=" + std::to_string(requests - recorded) +
              "i,Recorded=" + std::to_string(recorded) + "i,Requests=" + std::to_string(requests) +
              "i";
  }
  // The start and end points carry the same run tag and differ in their timestamp, so a caller
  // must give the two different times or the second would overwrite fields of the first.
  return "test_run,run=" + run + " " + fields + " " + std::to_string(ns) + "\n";
}

// 10 requests to /a taking 1..10 ms, a failure and a 404 of 500 ms to /b.
std::vector<Point> Known(int64_t t0) {
  // The requests to /a start at 100, 200 .. 1000 ms after t0. With /b's 404 ending at 2000 ms, the
  // test spans 100 to 2000 ms, or 1.90 s, and 12 requests in it make the 6.3 req/s that several
  // tests expect. Changing a time here changes figures in many expected texts.
  std::vector<Point> points;
  for (int i = 1; i <= 10; ++i) {
    points.push_back({"http://h.localhost/a", 200, t0 + i * 100 * kMs, t0 + i * 100 * kMs + i * kMs});
  }
  // The failure takes 30 ms, a latency that must not show up in any figure, as failed requests are
  // left out. That leaves /b a single latency of 500 ms, the same in all its columns.
  points.push_back({"http://h.localhost/b", 0, t0 + 500 * kMs, t0 + 530 * kMs});
  points.push_back({"http://h.localhost/b", 404, t0 + 1500 * kMs, t0 + 2000 * kMs});
  return points;
}

// Fixture around one InfluxDB server that the whole suite shares, since starting it for each test
// would be slow. Tests stay apart by each creating databases under names no other test uses, then
// run the built binary against the URL that Database returns.
class Report : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without influxd the pointer stays null and SetUp skips every test. The same call decides in
    // both places, so a server that is installed but fails to start is told apart from one that is
    // absent.
    if (!InfluxServer::Installed()) return;
    // The suite owns the server through a plain static pointer from here on; release gives up the
    // smart pointer's ownership and TearDownTestSuite deletes it. A start that yields no server
    // leaves null, which SetUp reports.
    server_ = InfluxServer::Start().release();
  }
  static void TearDownTestSuite() {
    // Runs also when the server was never started, where deleting null does nothing. Resetting the
    // pointer keeps a repeated run of the suite from seeing the old address.
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps GoogleTest from running the test body, so the tests
    // can use server_ without checking it for null.
    if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
    ASSERT_NE(server_, nullptr) << "influxd did not start";
  }

  // A database of its own for each test, holding `points`.
  std::string Database(const std::string& name, const std::vector<Point>& points) {
    // The name goes into the query string as it is, so it has to be a plain identifier of letters,
    // digits and underscores. Creating a database that exists already succeeds in InfluxDB, so two
    // tests sharing a name would see each other's points. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    auto made = HttpExchange(server_->port(), "POST", "/query?q=CREATE+DATABASE+" + name);
    EXPECT_TRUE(made.ok() && made.value.status == 200) << made.error.message();
    // An empty list creates the database and writes nothing. The tests of missing results need
    // that, and so do those that write tagged runs themselves afterwards.
    if (!points.empty()) Write(name, Lines(points));
    return server_->url("/" + name);
  }

  // More lines into database `name`.
  void Write(const std::string& name, const std::string& lines) {
    auto wrote =
        HttpExchange(server_->port(), "POST", "/write?db=" + name + "&precision=ns", lines);
    // InfluxDB answers a write it took in full with 204 and no body. For a refused line, such as
    // one with bad escaping, the body holds the reason, so it is added to the failure's message.
    EXPECT_TRUE(wrote.ok() && wrote.value.status == 204)
        << wrote.error.message() << wrote.value.body;
  }

  // Shared by all tests of the suite, since GoogleTest makes a new Report object for every test.
  static InfluxServer* server_;
};
InfluxServer* Report::server_ = nullptr;

TEST_F(Report, TextShowsTheKnownFiguresExactly) {
  // The percentiles fit the nearest-rank rule. In all, 11 requests got a response: 1..10 ms and
  // 500 ms. The p50 is the 6th value, 6 ms; the p90 is rank 9.9 rounded up, the 10th, 10 ms; the
  // p95 is rank 10.45 rounded up, the 11th, 500 ms. The mean is 555 / 11 = 50.45.
  std::string url = Database("known_text", Known(kT0));
  ProcessResult r = RunVelmic({"report", "-u", url, "--from", "2026-01-01T00:00:00Z", "--to",
                               "2026-01-01T00:00:03Z"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so any change in a heading, a column's width or a blank line
  // shows here first. Rates divide by the 1.90 s of the test, not by the 3 s window: 10 / 1.9 =
  // 5.3 for /a and 2 / 1.9 = 1.1 for /b. The shares are of all requests: 2 errors of 12 are
  // 16.67%, 1 failure is 8.33%.
  EXPECT_EQ(r.out,
            "Window:   2026-01-01T00:00:00Z to 2026-01-01T00:00:03Z\n"
            "Test:     2026-01-01T00:00:00.1Z to 2026-01-01T00:00:02Z (1.90 s),\n"
            "          12 requests, 6.3 req/s\n"
            "Server:   http://h.localhost\n"
            "Latency in ms from each request's start to its end; failed requests left out.\n"
            "Errors:   no response (failed) or a status outside 200-399\n"
            "\n"
            "Path   requests errors failed req/s\n"
            "/a           10      0      0   5.3\n"
            "  status 200: 10; errors 0.00%, failed 0.00%\n"
            "/b            2      2      1   1.1\n"
            "  status failed: 1, 404: 1; errors 100.00%, failed 50.00%\n"
            "total        12      2      1   6.3\n"
            "  status failed: 1, 200: 10, 404: 1; errors 16.67%, failed 8.33%\n"
            "\n"
            "Path      p50    p90    p95    p99  p99.9    max   mean\n"
            "/a       5.00   9.00  10.00  10.00  10.00  10.00   5.50\n"
            "/b     500.00 500.00 500.00 500.00 500.00 500.00 500.00\n"
            "total    6.00  10.00 500.00 500.00 500.00 500.00  50.45\n"
            "\n"
            // Points without an Error field: failures of no known kind.
            "Failure      count share\n"
            "no response      1 8.33%\n");
}

TEST_F(Report, JsonHoldsTheSameFigures) {
  std::string url = Database("known_json", Known(kT0));
  ProcessResult r = RunVelmic({"report", "-u", url, "--json", "--from", "2026-01-01T00:00:00Z",
                               "--to", "2026-01-01T00:00:03Z"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The pieces span several lines, so they also fix the order of the keys and the indentation.
  // Rates have three digits, 10 / 1.9 = 5.263 and 12 / 1.9 = 6.316, and the failed request is
  // counted under status "0" where the text says "failed".
  for (const char* piece : {
           "\"duration_s\": 1.900000",
           "\"url\": \"http://h.localhost/a\",\n      \"requests\": 10,\n      \"failures\": 0,\n"
           "      \"errors\": 0,\n      \"rate\": 5.263,\n      \"statuses\": {\"200\": 10},\n"
           "      \"error_kinds\": {},\n"
           "      \"latency_ms\": {\"min\": 1.00, \"mean\": 5.500, \"p50\": 5.00, \"p90\": 9.00, "
           "\"p95\": 10.00, \"p99\": 10.00, \"p99.9\": 10.00, \"max\": 10.00}",
           "\"total\": {\n    \"requests\": 12,\n    \"failures\": 1,\n    \"errors\": 2,\n"
           "    \"rate\": 6.316,\n"
           "    \"statuses\": {\"0\": 1, \"200\": 10, \"404\": 1},",
       }) {
    EXPECT_THAT(r.out, HasSubstr(piece));
  }
}

TEST_F(Report, LatestTestIsFoundBackToTheSilenceBeforeIt) {
  // The first test ends at 2 s and the second begins at 20.1 s, leaving 18.1 s without a result.
  // Inside each test the longest time between two ends is just under a second, from 1010 to 2000
  // ms, which must not be taken for the silence.
  std::vector<Point> points = Known(kT0);
  // A second test 20 s later: its 12 requests alone are the latest test.
  for (const Point& p : Known(kT0 + 20 * kS)) points.push_back(p);
  std::string url = Database("two_tests", points);
  // No --from or --to is given, so the report has to find the test by itself. A report that read
  // both would show 24 requests.
  ProcessResult r = RunVelmic({"report", "-u", url});
  EXPECT_EQ(r.status, 0) << r.err;
  // The start is 20.1 s, as the first request of the second set starts 100 ms after its t0. The
  // end of the window is matched up to the second only, so a fraction after it does not matter.
  EXPECT_THAT(r.out, HasSubstr("Test:     2026-01-01T00:00:20.1Z to 2026-01-01T00:00:22Z (1.90 s),\n"
                               "          12 requests"));
  // The window starts at the half second holding the second test's first point.
  EXPECT_THAT(r.out, HasSubstr("Window:   2026-01-01T00:00:20Z to 2026-01-01T00:00:22"));
}

// Failed points with the kind of their error are counted by kind, per URL
// and in all; a point without the field (written before kinds were kept) is
// a failure of no known kind.
TEST_F(Report, FailuresAreCountedByTheirErrorKind) {
  std::vector<Point> points;
  // Three good answers and five failures make 8 requests, the base of the shares: 2 refused
  // connections are 25.00% and each other kind is 12.50%. The shares are of all requests, not of
  // the failures.
  for (int i = 0; i < 3; ++i) {
    points.push_back({"http://h.localhost/a", 200, kT0 + i * 10 * kMs, kT0 + i * 10 * kMs + kMs});
  }
  // The failures start at 100 ms, after the good requests, and follow each other by 1 ms.
  const int64_t t = kT0 + 100 * kMs;
  points.push_back({"http://h.localhost/a", 0, t, t + kMs, "connection refused"});
  points.push_back({"http://h.localhost/a", 0, t + kMs, t + 2 * kMs, "connection refused"});
  points.push_back({"http://h.localhost/b", 0, t + 2 * kMs, t + 3 * kMs, "connect timeout"});
  points.push_back({"http://h.localhost/b", 0, t + 3 * kMs, t + 4 * kMs});
  // Line protocol's escapes: the text is odd "kind" \ here.
  points.push_back({"http://h.localhost/b", 0, t + 4 * kMs, t + 5 * kMs,
                    "odd \\\"kind\\\" \\\\ here"});
  std::string url = Database("error_kinds", points);
  const std::vector<std::string> args = {"report", "-u", url, "--from", "2026-01-01T00:00:00Z",
                                         "--to", "2026-01-01T00:00:03Z"};
  ProcessResult text = RunVelmic(args);
  ASSERT_EQ(text.status, 0) << text.err;
  // The most frequent kind comes first, and kinds with equal counts are in alphabetical order
  // here. The escaped text is back to plain quotes and one backslash, so the escapes were undone
  // on the way in.
  EXPECT_THAT(text.out, HasSubstr("\n\nFailure             count  share\n"
                                  "connection refused      2 25.00%\n"
                                  "connect timeout         1 12.50%\n"
                                  "no response             1 12.50%\n"
                                  "odd \"kind\" \\ here       1 12.50%\n"))
      << text.out;
  // Every row of /b failed: no latency to show.
  EXPECT_THAT(text.out, HasSubstr("\n/b        -    -    -    -     -    -    -\n"))
      << text.out;

  // The same arguments with --json added, so both forms report the same window.
  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  ProcessResult json = RunVelmic(json_args);
  ASSERT_EQ(json.status, 0) << json.err;
  // The first piece has the kinds of all URLs, the last those of /b alone. JSON needs the quotes
  // and backslash escaped again. The latency of /b is null, as every one of its requests failed.
  for (const char* piece :
       {"\"error_kinds\": {\"connection refused\": 2, \"connect timeout\": 1, \"no response\": 1, "
        "\"odd \\\"kind\\\" \\\\ here\": 1},",
        "\"url\": \"http://h.localhost/a\",", "\"error_kinds\": {\"connection refused\": 2},",
        "\"error_kinds\": {\"connect timeout\": 1, \"no response\": 1, \"odd \\\"kind\\\" \\\\ "
        "here\": 1},\n      \"latency_ms\": null"}) {
    EXPECT_THAT(json.out, HasSubstr(piece)) << json.out;
  }
}

// The conditions as a JUnit suite, read back by a real XML parser: one test
// case per condition, a failure for each met, the texts escaped.
TEST_F(Report, JunitFileIsReadByAnXmlParser) {
  // Markup in a recorded URL, and bytes XML cannot hold in one that names
  // no URL requested.
  const std::string markup = "http://h.localhost/q?a=1&b=<2>\"'";
  // These bytes appear in a condition and in no point, so the condition is judged against a URL
  // without requests. That counts as met, with a text of its own.
  const std::string bytes = "http://h.localhost/\x01\xff";
  std::vector<Point> points = Known(kT0);
  // The same URL as markup, but with its quote escaped for line protocol; InfluxDB stores it
  // without the backslash, so the condition finds it. It takes 10 ms, which breaks the limit of 5
  // ms. With it there are 13 requests, one failed, and 1 / 13 = 7.69% leaves failures<5% as the
  // one condition not met.
  points.push_back({"http://h.localhost/q?a=1&b=<2>\\\"'", 200, kT0 + 50 * kMs, kT0 + 60 * kMs});
  std::string url = Database("junit", points);
  const std::string dir = MakeTempDir();
  const std::string file = dir + "/junit.xml";
  ProcessResult r = RunVelmic({"report", "-u", url, "--from", "2026-01-01T00:00:00Z", "--to",
                               "2026-01-01T00:00:03Z", "--junit", file, "--fail-if", "p99>250ms",
                               "--fail-if", "failures<5%", "--fail-if", "max@" + markup + ">5ms",
                               "--fail-if", "max@*>100ms", "--fail-if", "max@" + bytes + ">1s"});
  // Four of the five conditions are met, so the run ends with 99, but the file still has to list
  // all five.
  EXPECT_EQ(r.status, 99) << r.err;
  // Prints one line per test case. repr makes quotes and backslashes visible in the comparison
  // below. The test is "is not None" because an ElementTree element without children counts as
  // false, and a failure holding just text has none.
  const char* script =
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "print(root.tag, root.get('tests'), root.get('failures'))\n"
      "for suite in root:\n"
      "    print(suite.tag, suite.get('name'), suite.get('tests'), suite.get('failures'))\n"
      "    for case in suite.findall('testcase'):\n"
      "        f = case.find('failure')\n"
      "        print(repr(case.get('name')), 'FAILED' if f is not None else 'passed',\n"
      "              repr(f.get('message')) if f is not None else '',\n"
      "              repr(f.text) if f is not None else '')\n";
  // With -c, Python puts the script's own arguments from sys.argv[1] on, so the file is found
  // there. A file that is not well-formed XML ends the script with an error, and the assertion
  // then prints the file.
  ProcessResult parsed = RunProcess({"python3", "-c", script, file});
  ASSERT_EQ(parsed.status, 0) << parsed.err << ReadFile(file);
  // A passed case ends in two spaces, from print joining two empty strings. The bytes that XML
  // cannot hold are expected as the visible text \x01\xff: repr doubles each backslash and the C++
  // literal doubles it again, hence four in a row. Each failure has its text twice, as the message
  // attribute and as the content.
  EXPECT_EQ(parsed.out,
            "testsuites 5 4\n"
            "testsuite thresholds 5 4\n"
            "'p99>250ms' FAILED 'p99>250ms: p99 = 500.00 ms' 'p99>250ms: p99 = 500.00 ms'\n"
            "'failures<5%' passed  \n"
            "'max@http://h.localhost/q?a=1&b=<2>\"\\'>5ms' FAILED "
            "'max@http://h.localhost/q?a=1&b=<2>\"\\'>5ms: max = 10.00 ms "
            "(http://h.localhost/q?a=1&b=<2>\"\\')' "
            "'max@http://h.localhost/q?a=1&b=<2>\"\\'>5ms: max = 10.00 ms "
            "(http://h.localhost/q?a=1&b=<2>\"\\')'\n"
            "'max@*>100ms' FAILED 'max@*>100ms: max = 500.00 ms (http://h.localhost/b)' "
            "'max@*>100ms: max = 500.00 ms (http://h.localhost/b)'\n"
            "'max@http://h.localhost/\\\\x01\\\\xff>1s' FAILED "
            "'max@http://h.localhost/\\\\x01\\\\xff>1s: no requests to "
            "http://h.localhost/\\\\x01\\\\xff' "
            "'max@http://h.localhost/\\\\x01\\\\xff>1s: no requests to "
            "http://h.localhost/\\\\x01\\\\xff'\n")
      << ReadFile(file);
}

TEST_F(Report, ThresholdsGiveStatus99WithEachBreach) {
  std::string url = Database("thresholds", Known(kT0));
  const std::vector<std::string> window = {"--from", "2026-01-01T00:00:00Z", "--to",
                                           "2026-01-01T00:00:03Z"};
  // Runs the report over the fixed window with one --fail-if per condition, so the order of the
  // conditions is the order of the options. It always asks for JSON, which the last check on a
  // failed run looks at.
  auto run = [&](std::vector<std::string> conditions) {
    std::vector<std::string> args = {"report", "-u", url, "--json"};
    args.insert(args.end(), window.begin(), window.end());
    for (auto& c : conditions) {
      args.push_back("--fail-if");
      args.push_back(c);
    }
    return RunVelmic(args);
  };
  // Each condition names what counts as failure, so neither is met here: the p99 is 500 ms, not
  // above 600, and 1 failure of 12 is 8.33%, not above 10%.
  ProcessResult pass = run({"p99>600ms", "failures>10%"});
  EXPECT_EQ(pass.status, 0) << pass.err;
  EXPECT_THAT(pass.err, Not(HasSubstr("Threshold")));

  // The four cover different forms: a time, a share, a single URL and a limit in seconds. The p90
  // of /a is exactly 9 ms, so it is met only because >= includes the limit. The last checks that
  // units are converted, as 6 ms is less than 1 s.
  ProcessResult fail = run({"p99>250ms", "failures>5%", "p90@http://h.localhost/a>=9ms", "p50<1s"});
  EXPECT_EQ(fail.status, 99) << fail.err;
  EXPECT_THAT(fail.err, HasSubstr("Threshold failed: p99>250ms: p99 = 500.00 ms\n"
                                  "Threshold failed: failures>5%: failures = 8.33% (1 of 12)\n"
                                  "Threshold failed: p90@http://h.localhost/a>=9ms: p90 = 9.00 ms "
                                  "(http://h.localhost/a)\n"
                                  "Threshold failed: p50<1s: p50 = 6.00 ms\n"));
  EXPECT_THAT(fail.out, HasSubstr("\"requests\": 12"));  // the report is still printed

  // A condition that cannot be read ends with 2, apart from the 99 for one that is met, and no
  // report is printed.
  ProcessResult bad = run({"p99>fast"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_THAT(bad.err, HasSubstr("invalid condition \"p99>fast\": the value is not a number"));
  EXPECT_EQ(bad.out, "");
}

// Errors are the failures and the answers outside the expected statuses:
// with 200s, 404s, 503s and failures, counted per URL and in all, in text and
// JSON, judged by the errors measure, and with other lists expected.
TEST_F(Report, ErrorsCountTheStatusesNotExpectedBesideTheFailures) {
  // Ten requests: six 200s, two 404s, a 503 and a failure. Four of them are errors by default,
  // 40.00%, and one is a failure, 10.00%.
  std::vector<Point> points;
  for (int i = 0; i < 6; ++i) {
    points.push_back({"http://h.localhost/ok", 200, kT0 + i * kMs, kT0 + (i + 1) * kMs});
  }
  // These start and end at the same times as the first two requests to /ok. They survive as points
  // of their own because Lines shifts each timestamp by its index.
  for (int i = 0; i < 2; ++i) {
    points.push_back({"http://h.localhost/gone", 404, kT0 + i * kMs, kT0 + (i + 1) * kMs});
  }
  points.push_back({"http://h.localhost/busy", 503, kT0, kT0 + kMs});
  points.push_back({"http://h.localhost/busy", 0, kT0 + kMs, kT0 + 2 * kMs});
  std::string url = Database("errors", points);
  // One call of the report: the options added to the common ones, the exit status expected, and
  // texts that have to appear in the output and on standard error. An empty list checks nothing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> pieces;  // in the output
    std::vector<std::string> err;     // on standard error
  };
  // The expected statuses decide what is an error but leave the failure count alone. Accepting 404
  // takes errors from 4 to 2, and accepting 503 as well leaves the one failure. The limit errors>4
  // is not met by exactly 4. A condition with @* gives a line for each URL that meets it, here
  // /busy and /gone with 2 errors each.
  const std::vector<Case> cases = {
      {"default: 404 and 503 are errors",
       {},
       0,
       {"/busy         2      2      1 ",
        "  status failed: 1, 503: 1; errors 100.00%, failed 50.00%\n",
        "/gone         2      2      0 ", "/ok           6      0      0 ",
        "total        10      4      1 ", "; errors 40.00%, failed 10.00%\n",
        "a status outside 200-399\n"},
       {}},
      {"404 expected",
       {"--expect-status", "200-299,404"},
       0,
       {"/gone         2      0      0 ", "total        10      2      1 ",
        "a status outside 200-299,404\n"},
       {}},
      {"json",
       {"--json"},
       0,
       {"\"url\": \"http://h.localhost/busy\",\n      \"requests\": 2,\n      \"failures\": 1,\n"
        "      \"errors\": 2,\n",
        "\"total\": {\n    \"requests\": 10,\n    \"failures\": 1,\n    \"errors\": 4,\n"},
       {}},
      {"errors above a share fail, failures below pass",
       {"--fail-if", "errors>30%", "--fail-if", "failures>30%", "--fail-if", "errors@*>=2"},
       99,
       {},
       {"Threshold failed: errors>30%: errors = 40.00% (4 of 10)\n"
        "Threshold failed: errors@*>=2: errors = 2 (http://h.localhost/busy)\n"
        "Threshold failed: errors@*>=2: errors = 2 (http://h.localhost/gone)\n"}},
      {"errors under a share pass",
       {"--fail-if", "errors>50%", "--fail-if", "errors>4"},
       0,
       {},
       {}},
      {"503 expected: only the failure is an error",
       {"--expect-status", "200-299,503,404", "--fail-if", "errors>1"},
       0,
       {"total        10      1      1 "},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {
        "report", "-u", url, "--from", "2026-01-01T00:00:00Z", "--to", "2026-01-01T00:00:03Z"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunVelmic(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    for (const std::string& piece : c.pieces) EXPECT_THAT(r.out, HasSubstr(piece)) << c.name;
    for (const std::string& piece : c.err) EXPECT_THAT(r.err, HasSubstr(piece)) << c.name;
    // A status of 0 has to come without any threshold line. When a status of 99 is expected, the
    // texts in err are checked instead.
    if (c.status == 0) {
      EXPECT_THAT(r.err, Not(HasSubstr("Threshold"))) << c.name;
    }
  }

  // A bad list is a usage error naming the option, before InfluxDB is asked.
  for (const char* bad : {"2xx", "200-", "", "399-200", "200,,404"}) {
    // The lists stand for a text that is no number, a range without an end, an empty list, a range
    // that runs backwards and an empty entry between commas. The expected text quotes the list and
    // ends at the colon, so the wording of the reason is left open.
    ProcessResult r = RunVelmic({"report", "-u", url, "--expect-status", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_THAT(r.err, HasSubstr(std::string("Incorrect Usage: --expect-status: invalid status "
                                             "list \"") +
                                 bad + "\": "))
        << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

TEST_F(Report, FailuresAreOneClearLineAndStatus1) {
  std::string empty = Database("empty_db", {});
  // The measurement is the right one, but the point has none of the fields a report needs. That
  // must be told apart from a database without results.
  std::string odd = Database("odd_points", {});
  auto wrote = HttpExchange(server_->port(), "POST", "/write?db=odd_points&precision=ns",
                            "test_result Other=1i " + std::to_string(kT0) + "\n");
  ASSERT_TRUE(wrote.ok() && wrote.value.status == 204);
  // A server is started just to learn a port number and is gone at the end of the block. Its port
  // then stands for an InfluxDB that is down; the address must not be used while the server lives.
  int dead_port;
  {
    HttpServer gone;
    dead_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/velmic";
  // Holds points, but all on 2026-01-01, so a window in 2025 finds none. The message then names
  // both ends of the window, while an empty database without a window gives one end.
  const std::string known = Database("window_db", Known(kT0));
  // The name tells the cases apart when one fails, args is the whole command line, and line is the
  // part of the message that has to be on standard error.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"influxdb down", {"report", "-u", dead}, "Cannot read results from InfluxDB: Get"},
      {"database missing", {"report", "-u", server_->url("/no_such_db")}, "database not found: no_such_db"},
      {"no points at all", {"report", "-u", empty}, "No test results in InfluxDB up to"},
      {"no points in the window",
       {"report", "-u", known, "--from", "2025-01-01T00:00:00Z", "--to", "2025-01-01T00:01:00Z"},
       "No test results in InfluxDB between 2025-01-01T00:00:00Z and 2025-01-01T00:01:00Z"},
      {"points of another shape",
       {"report", "-u", odd, "--from", "2026-01-01T00:00:00Z", "--to", "2026-01-01T00:00:03Z"},
       "they lack the fields StartTime, EndTime, Status and URL"},
      {"bad time", {"report", "-u", empty, "--from", "yesterday"}, "Invalid --from time: yesterday"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunVelmic(c.args);
    // All of these end with 1, the time that cannot be read included, unlike the 2 for an invalid
    // condition or status list.
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.line)) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Exactly one line feed on standard error means one line, with no usage text or second message
    // around it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << "\n" << r.err;
  }
}

// URLs from the points are text from anyone: a line feed never splits a row
// of the table, and a terminal shows their controls instead of obeying them,
// in the table on standard output and in the breach lines on standard error.
// Files and pipes keep every other byte.
TEST_F(Report, UrlsFromThePointsAreShownNotObeyed) {
  // The line feed goes raw into the quoted field, where line protocol allows it. The points are
  // written untagged; Tagged would cut the line in two at this place.
  const std::string lf = "http://h.localhost/a\nb";
  // Holds an escape sequence that clears a terminal's screen and then U+009B as the two bytes c2
  // 9b, a control that some terminals take for the start of such a sequence. Both the one-byte and
  // the two-byte form have to be shown as text.
  const std::string esc = "http://h.localhost/c\x1b[2J\xc2\x9b";
  std::string url = Database("hostile_urls", {{lf, 200, kT0 + 100 * kMs, kT0 + 102 * kMs},
                                              {esc, 200, kT0 + 200 * kMs, kT0 + 203 * kMs}});
  // The slower URL takes 3 ms and the other 2 ms, so both meet the condition and each gets its own
  // line on standard error.
  const std::vector<std::string> args = {"report", "-u", url, "--from", "2026-01-01T00:00:00Z",
                                         "--to", "2026-01-01T00:00:03Z", "--fail-if",
                                         "max@*>1ms"};
  struct Case {
    const char* name;
    bool terminal;
    std::string lf_row, esc_row, lf_breach, esc_breach;
  };
  // The table escapes the line feed in both cases, since it would break the row even in a file.
  // The escape sequence keeps its bytes in a pipe and is spelled out on a terminal. The breach
  // line leaves the line feed as it is in both.
  const std::vector<Case> cases = {
      {"pipes", false, "\n/a\\x0ab ", "\n/c\x1b[2J\xc2\x9b ",
       "Threshold failed: max@*>1ms: max = 2.00 ms (" + lf + ")\n",
       "Threshold failed: max@*>1ms: max = 3.00 ms (" + esc + ")\n"},
      {"terminals", true, "\n/a\\x0ab ", "\n/c\\x1b[2J\\xc2\\x9b ",
       "Threshold failed: max@*>1ms: max = 2.00 ms (http://h.localhost/a\nb)\n",
       "Threshold failed: max@*>1ms: max = 3.00 ms (http://h.localhost/c\\x1b[2J\\xc2\\x9b)\n"},
  };
  for (const Case& c : cases) {
    // Both streams are switched together, as the table goes to one and the breach lines to the
    // other.
    ProcessOptions opts;
    opts.stdout_is_pty = c.terminal;
    opts.stderr_is_pty = c.terminal;
    ProcessResult r = RunVelmic(args, opts);
    EXPECT_EQ(r.status, 99) << c.name << "\n" << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.lf_row)) << c.name << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.esc_row)) << c.name << "\n" << r.out;
    EXPECT_THAT(r.err, HasSubstr(c.lf_breach)) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.esc_breach)) << c.name << "\n" << r.err;
    // Two lines per row of counts (the head's one, two URLs and the total),
    // a blank line, then one line per row of latencies.
    const size_t head = r.out.find("\nPath ");
    ASSERT_NE(head, std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(std::count(r.out.begin() + static_cast<std::ptrdiff_t>(head) + 1, r.out.end(), '\n'),
              7 + 1 + 4)
        << c.name << "\n" << r.out;
    // Standard output must hold no escape byte at all. Standard error is checked for the URL's
    // sequence alone.
    if (c.terminal) {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.name << "\n" << r.out;
      EXPECT_THAT(r.err, Not(HasSubstr("\x1b[2J"))) << c.name;
    }
  }
}

// An InfluxDB's error text reaches the log line as it is: on a terminal its
// controls are shown, in the key=value format it is quoted (as before).
TEST_F(Report, InfluxDbErrorTextIsShownNotObeyed) {
  HttpServer influx;
  influx.SetHandler([](const RecordedRequest&) {
    Response r = Response::Text(
        200, R"({"results":[{"statement_id":0,"error":"bad \u001b]52;c;eA==\u0007 query"}]})");
    r.headers.push_back("Content-Type: application/json");
    return r;
  });
  struct Case {
    const char* name;
    bool terminal;
    std::string want;
  };
  // The control that ends the sequence tells the two forms apart: \x07 when shown on a terminal,
  // \a when quoted in the key=value format.
  const std::vector<Case> cases = {
      {"terminal", true, "bad \\x1b]52;c;eA==\\x07 query"},
      {"pipe", false, "bad \\x1b]52;c;eA==\\a query"},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    // Only standard error is made a terminal, as the message goes there and standard output is not
    // looked at.
    opts.stderr_is_pty = c.terminal;
    ProcessResult r = RunVelmic({"report", "-u", influx.url("/velmic")}, opts);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("Cannot read results from InfluxDB: ")) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.want)) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("\x1b]52"))) << c.name;
  }
}

// Beyond 10,000 distinct URLs the rest are one row with exact totals, in
// the text and in the JSON.
TEST_F(Report, DistinctUrlsBeyondTheLimitAreOneRow) {
  std::vector<Point> points;
  // Three more URLs than get a row of their own, one request each. They start 0.1 ms apart, so the
  // last one starts at 1000.2 ms, well inside the 3 s window, and the order in time is the order
  // of the numbers.
  for (int i = 0; i < 10003; ++i) {
    const int64_t at = kT0 + i * 100000LL;
    // Even numbers fail. The three beyond the limit are 10000, 10001 and 10002, so their row has 3
    // requests and 2 failures; in all, the even numbers from 0 to 10002 make 5002 failures. No
    // answer has an unexpected status, so errors and failures are equal.
    points.push_back({"http://h.localhost/" + std::to_string(i), i % 2 ? 200 : 0, at, at + kMs});
  }
  std::string url = Database("many_urls", points);
  const std::vector<std::string> window = {"--from", "2026-01-01T00:00:00Z", "--to",
                                           "2026-01-01T00:00:03Z"};
  std::vector<std::string> args = {"report", "-u", url};
  args.insert(args.end(), window.begin(), window.end());
  ProcessResult text = RunVelmic(args);
  ASSERT_EQ(text.status, 0) << text.err;
  // The URLs are added in time order: the first 10,000 keep their rows.
  // The line of `label` in the table, "" when there is none.
  auto row = [&](const std::string& label) {
    // The line feed before and the space after the label make it match a whole label at the start
    // of a line, so the row of /1000 is not taken for that of /10000. The counts come before the
    // latencies, so the first match is the row of counts.
    const size_t at = text.out.find("\n" + label + " ");
    if (at == std::string::npos) return std::string();
    return text.out.substr(at + 1, text.out.find('\n', at + 1) - at - 1);
  };
  // The URLs are added in time order: the first 10,000 keep their rows.
  EXPECT_NE(row("http://h.localhost/9999"), "");
  EXPECT_EQ(row("http://h.localhost/10000"), "");
  // MatchesRegex has to match the whole row, hence the .* for the columns after the counts.
  EXPECT_THAT(row("other URLs"), ::testing::MatchesRegex("other URLs +3 +2 +2 .*"));
  EXPECT_THAT(row("total"), ::testing::MatchesRegex("total +10003 +5002 +5002 .*"));
  // The header (its test line wrapped), the counts' head and two lines a
  // row; a blank, the latencies' head and a line a row; the failures' kind.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'),
            7 + 2 * (10000 + 2) + 2 + (10000 + 2) + 3);

  args.push_back("--json");
  ProcessResult json = RunVelmic(args);
  ASSERT_EQ(json.status, 0) << json.err;
  // The row for the rest belongs near the end of the output, after the list of URLs. Looking at
  // the last 400 bytes checks that place and keeps a failure's message short, where the whole
  // output has 10,000 entries.
  const std::string tail = json.out.substr(json.out.size() - 400);
  EXPECT_THAT(tail, HasSubstr("\n  ],\n  \"other_urls\": {\n    \"requests\": 3,\n"
                              "    \"failures\": 2,"));
}

TEST_F(Report, HtmlWriteErrorsSayWhy) {
  // The points are good and the window holds them, so the writing of the page is the one thing
  // that can go wrong.
  const std::string known = Database("html_write_db", Known(kT0));
  const std::string dir = MakeTempDir();
  // Two ways for the path to be unusable: its directory does not exist, or it is itself a
  // directory. The reasons are expected in lower case, inside the quoted message.
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"no such directory", dir + "/missing/x.html", "no such file or directory"},
      {"a directory", dir, "is a directory"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunVelmic({"report", "-u", known, "--from", "2026-01-01T00:00:00Z", "--to",
                                 "2026-01-01T00:00:05Z", "--html", c.path});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("msg=\"Cannot write the HTML report to " + c.path + ": " +
                                 c.reason + "\""))
        << c.name;
  }
}

// Headless Chromium, with no network but loopback, on a local file: its
// standard error (console messages among the log) and the DOM it built.
struct Browsed {
  // The first run of the browser: its output is the DOM as serialised after loading, its standard
  // error the log with any console messages.
  ProcessResult dom;
  // The second run, which writes the picture. Its status tells whether it went well; the picture
  // is in the file named by the caller.
  ProcessResult shot;
};
Browsed Browse(const std::string& page, const std::string& png, int width = 1000,
               int height = 2600) {
  // A new directory for each call, used for the browser's profile, so no state is carried over
  // from the page looked at before.
  const std::string dir = MakeTempDir();
  ProcessOptions opts;
  opts.timeout_seconds = 120;
  auto chromium = [&](const std::string& what) {
    // unshare gives the browser a network namespace with nothing but a loopback interface, which
    // starts out down and is brought up first. Anything the page tried to load from elsewhere
    // would fail. The paths are pasted into a shell command, so they have to be absolute and free
    // of spaces and characters special to the shell. exec lets the browser take the shell's place.
    return RunProcess({"unshare", "--net", "sh", "-c",
                       "ip link set lo up; exec chromium --headless --no-sandbox --disable-gpu "
                       "--no-first-run --enable-logging=stderr --v=0 --user-data-dir=" + dir +
                           "/profile --window-size=" + std::to_string(width) + "," +
                           std::to_string(height) + " " + what + " file://" + page},
                      opts);
  };
  // Braces fix the order from left to right, so the two runs do not overlap. That matters because
  // both use the same profile directory.
  return {chromium("--dump-dom"), chromium("--screenshot=" + png)};
}

TEST_F(Report, HtmlPageDrawsEveryChartWithNoConsoleErrorAndNoNetwork) {
  // The browser is optional, like influxd: without it the test is skipped, not failed.
  if (RunProcess({"sh", "-c", "command -v chromium"}).status != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  std::vector<Point> points;
  // Three seconds of requests, some slow, some failed, some 500s.
  for (int i = 0; i < 300; ++i) {
    int64_t start = kT0 + i * 10 * kMs;
    // The check for 50 comes first, so requests 0 and 150, multiples of both, are failures. Of 300
    // requests 6 fail, 8 answer 500 and 286 answer 200.
    int status = i % 50 == 0 ? 0 : i % 30 == 0 ? 500 : 200;
    // Every third request goes to /b, 100 in all. Its URL has characters that HTML must escape,
    // and the check of the page below looks for them in their escaped form.
    std::string url = i % 3 ? "http://h.localhost/a" : "http://h.localhost/b?q=<x>&y";
    points.push_back({url, status, start, start + (1 + i % 17) * kMs});
  }
  std::string url = Database("html_page", points);
  const std::string dir = MakeTempDir();
  const std::string page = dir + "/report.html";
  ProcessResult r = RunVelmic({"report", "-u", url, "--from", "2026-01-01T00:00:00Z", "--to",
                               "2026-01-01T00:00:05Z", "--html", page});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("HTML report written to " + page));
  const std::string html = ReadFile(page);
  // Self-contained: nothing for the browser to fetch.
  for (const char* ref : {"src=", "href=", "@import", "url(", "<script"}) {
    // These are the usual ways for a page to load something or run a script. The test looks for
    // the bare text, so even a URL from the points that contained one of them would make it fail.
    EXPECT_THAT(html, Not(HasSubstr(ref))) << ref;
  }
  EXPECT_THAT(html, HasSubstr("http://h.localhost/b?q=&lt;x&gt;&amp;y"));

  // The picture is written to the binary's own directory, found by cutting the path at its last
  // slash, and not to the temporary one.
  const std::string png = VelmicBinary().substr(0, VelmicBinary().rfind('/')) + "/report-page.png";
  Browsed b = Browse(page, png);
  ASSERT_EQ(b.dom.status, 0) << b.dom.err;
  // Chromium's log marks messages from the page with CONSOLE, and the logging option in Browse
  // sends them to standard error. A page without errors leaves none.
  EXPECT_THAT(b.dom.err, Not(HasSubstr("CONSOLE"))) << b.dom.err;
  const std::string& dom = b.dom.out;
  // What has to be in each chart: the id of its svg, the names of its series and some texts on its
  // axes. There is one distribution per URL. No request answers 3xx or 4xx, so just 2xx, 5xx and
  // failed are expected.
  struct Chart {
    const char* id;
    std::vector<const char*> series;
    std::vector<const char*> labels;
  } charts[] = {
      {"latency-over-time", {"p50", "p90", "p99"}, {"latency (ms)", "seconds since the first request"}},
      {"requests-over-time", {"2xx", "5xx", "failed"}, {"requests per second"}},
      {"failures-over-time", {"failed"}, {"failures per second"}},
      {"distribution-0", {"requests"}, {"latency (ms, log scale)"}},
      {"distribution-1", {"requests"}, {"latency (ms, log scale)"}},
  };
  for (const Chart& c : charts) {
    // Cuts out the text from the id to the end of that svg. Without this, a series drawn in one
    // chart would satisfy the check of another, as p50 or failed may occur in several places.
    size_t at = dom.find(std::string("id=\"") + c.id + "\"");
    ASSERT_NE(at, std::string::npos) << c.id;
    const std::string svg = dom.substr(at, dom.find("</svg>", at) - at);
    for (const char* s : c.series) {
      EXPECT_THAT(svg, HasSubstr(std::string("class=\"series\" data-name=\"") + s + "\""))
          << c.id << " " << s;
    }
    for (const char* l : c.labels) EXPECT_THAT(svg, HasSubstr(l)) << c.id << " " << l;
    // A named series could still be empty, so at least one shape is required too: a line, a dot or
    // a bar.
    EXPECT_TRUE(svg.find("<polyline") != std::string::npos ||
                svg.find("<circle") != std::string::npos || svg.find("<rect x") != std::string::npos)
        << c.id;
  }
  EXPECT_THAT(dom, HasSubstr("<table id=\"urls\">"));
  ASSERT_EQ(b.shot.status, 0) << b.shot.err;
  // The first four bytes of the PNG signature show that a picture was written, whatever it looks
  // like.
  EXPECT_EQ(ReadFile(png).substr(0, 4), "\x89PNG") << png;
}

// Where the page's layout fails a reader: found by a script added to a copy
// of the page (the page itself runs none), one line per fault in <pre
// id="measured">.
constexpr const char* kMeasure = R"(<script>
(() => {
  const faults = [];
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) faults.push('page wider than the window: ' + root.scrollWidth);
  const table = document.getElementById('urls').getBoundingClientRect();
  if (table.right > root.clientWidth + 0.5) faults.push('table reaches ' + table.right);
  for (const e of document.querySelectorAll('#urls span.host')) {
    if (e.getClientRects().length != 1) faults.push('server split: ' + e.textContent);
  }
  for (const e of document.querySelectorAll('#urls .st')) {
    const cell = e.closest('td').getBoundingClientRect();
    const parts = e.getClientRects();
    if (parts.length != 1) faults.push('status split: ' + e.textContent);
    for (const p of parts) {
      if (p.left < cell.left - 0.5 || p.right > cell.right + 0.5) faults.push('status outside its cell: ' + e.textContent);
    }
  }
  for (const e of document.querySelectorAll('#urls td')) {
    if (e.scrollWidth > e.clientWidth + 1) faults.push('cell overflows: ' + e.textContent);
  }
  for (const e of document.querySelectorAll('#urls td.path')) {
    if (e.getBoundingClientRect().width < 60) faults.push('path squeezed: ' + e.textContent);
  }
  for (const e of document.querySelectorAll('figcaption')) {
    if (e.scrollWidth > e.clientWidth + 1) faults.push('caption overflows: ' + e.textContent);
  }
  for (const e of document.querySelectorAll('svg.chart')) {
    if (e.getBoundingClientRect().right > root.clientWidth + 0.5) faults.push('chart too wide: ' + e.id);
  }
  const out = document.createElement('pre');
  out.id = 'measured';
  out.textContent = faults.length ? faults.join('\n') : 'none';
  document.body.appendChild(out);
})();
</script>)";

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The piece must not be empty.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The x of every vertical grid line of the chart `id` (a log axis' ticks).
std::vector<std::string> XGrid(const std::string& dom, const std::string& id) {
  // A chart that is not on the page gives an empty list, the same as one without vertical grid
  // lines. The caller has to tell the two apart where it matters.
  size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return {};
  const std::string svg = dom.substr(at, dom.find("</svg>", at) - at);
  // The \1 demands that x2 is the same text as x1, which is true of vertical lines alone; the
  // horizontal ones run between two different values. The expression is static, so it is compiled
  // once and not for each chart.
  static const std::regex vertical("<line class=\"grid\" x1=\"([0-9.]+)\" x2=\"\\1\"");
  std::vector<std::string> xs;
  // The iterator keeps references into the text of the chart and to the expression, so both have
  // to be named variables that outlive the loop. The positions are kept as text and compared
  // exactly.
  for (std::sregex_iterator it(svg.begin(), svg.end(), vertical), end; it != end; ++it) {
    xs.push_back((*it)[1]);
  }
  return xs;
}

TEST_F(Report, HtmlPageReadsAt800AndAt1280Pixels) {
  if (RunProcess({"sh", "-c", "command -v chromium"}).status != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  // Three servers, long paths and query strings, five statuses a URL, and
  // one URL whose requests all failed; the test starts 0.37 s into a second.
  const std::vector<std::string> urls = {
      "https://a-rather-long-service-name.staging.example.localhost:8443/api/v1/catalogue/items/"
      "42?lang=en&currency=EUR&session=0123456789abcdef0123456789abcdef0123456789abcdef"
      "0123456789abcdef",
      "https://a-rather-long-service-name.staging.example.localhost:8443/api/v1/basket",
      "http://static.localhost/img/logo.png",
      "http://static.localhost/css/site.css?v=20270103",
      "http://127.0.0.1:8080/p",
      "http://127.0.0.1:8080/down",
  };
  std::vector<Point> points;
  // A start that is not on a full second, so the buckets of the charts over time cannot rely on
  // one.
  const int64_t t0 = kT0 + 370 * kMs;
  for (int i = 0; i < 1200; ++i) {
    // The requests go round the six URLs, 200 to each. The status changes once per round, so in a
    // round the first five URLs get the same one, and over seven rounds a URL sees 200 three times
    // and 302, 404, 503 and a failure once each.
    const size_t u = static_cast<size_t>(i) % urls.size();
    const int statuses[] = {200, 200, 200, 302, 404, 503, 0};
    const int status = u == 5 ? 0 : statuses[(i / 6) % 7];
    const int64_t start = t0 + i * 3 * kMs;
    // The latency is 1 to 40 ms times the place of the URL, so the distributions differ in range
    // by up to five times, a real test of their common axis. Request 8 goes to the third URL and
    // takes (1 + 56 % 40) * 3 = 51 ms.
    points.push_back({urls[u], status, start, start + (1 + (i * 7) % 40) * kMs * (1 + static_cast<int64_t>(u))});
  }
  std::string url = Database("html_narrow", points);
  const std::string dir = MakeTempDir();
  const std::string page = dir + "/report.html";
  ProcessResult r = RunVelmic({"report", "-u", url, "--from", "2026-01-01T00:00:00Z", "--to",
                               "2026-01-01T00:00:09Z", "--html", page});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string html = ReadFile(page);
  // Has to run before the script is added further down, as that one contains "<script" itself.
  for (const char* ref : {"src=", "href=", "@import", "url(", "<script"}) {
    EXPECT_THAT(html, Not(HasSubstr(ref))) << ref;
  }
  // Each server once, as a heading of its rows; paths in the rows.
  for (const char* server : {"https://a-rather-long-service-name.staging.example.localhost:8443",
                             "http://static.localhost", "http://127.0.0.1:8080"}) {
    // Counted with the tags around it, so the full URLs elsewhere on the page do not count. One
    // match means that the rows of a server stand together under a single heading.
    EXPECT_EQ(Count(html, std::string("<span class=\"host\">") + server + "</span>"), 1u) << server;
  }
  // The <wbr> after the slash lets a long path wrap there in a narrow table, so the path is not
  // found as one plain text in the page.
  EXPECT_THAT(html, HasSubstr("<td class=\"path\">/<wbr>down</td>"));
  EXPECT_THAT(html, HasSubstr("<th>p95 ms</th>"));
  // The all-failed URL has a note in place of its chart; the others share one axis.
  EXPECT_THAT(html, HasSubstr("No latency to draw: none of its 200 requests got a response."));
  // The points carry no Error field, so their failures are listed as of no known kind.
  EXPECT_THAT(html, HasSubstr("<tr><td>no response</td><td>"));

  // The script goes in at the end of the body, where the elements it measures already exist. It is
  // added to the string after the checks above and written to a second file, so the page the
  // report wrote stays as it was.
  html.insert(html.rfind("</body>"), kMeasure);
  const std::string copy = WriteFile(dir, "measured.html", html);
  const std::string shots = VelmicBinary().substr(0, VelmicBinary().rfind('/'));
  // The same copy is laid out at both widths. The faults it finds depend on the width, so each is
  // measured in a browser run of its own, with a picture for each.
  for (int width : {800, 1280}) {
    const std::string png = shots + "/report-page-" + std::to_string(width) + ".png";
    Browsed b = Browse(copy, png, width, 3600);
    ASSERT_EQ(b.dom.status, 0) << width << "\n" << b.dom.err;
    EXPECT_THAT(b.dom.err, Not(HasSubstr("CONSOLE"))) << width << "\n" << b.dom.err;
    // The script adds this element as its last step. If it is absent the script did not finish,
    // and the assertion stops the test instead of passing on an empty result.
    const size_t at = b.dom.out.find("<pre id=\"measured\">");
    ASSERT_NE(at, std::string::npos) << width;
    const size_t from = at + std::string("<pre id=\"measured\">").size();
    // The script writes "none" when it finds no fault, so the comparison fails with the list of
    // faults in the message.
    EXPECT_EQ(b.dom.out.substr(from, b.dom.out.find("</pre>", from) - from), "none") << width;
    ASSERT_EQ(b.shot.status, 0) << b.shot.err;
    EXPECT_EQ(ReadFile(png).substr(0, 4), "\x89PNG") << png;
    if (width == 800) {
      // Equal axes fall together in the set, so one element means that the five charts have the
      // same ticks. A chart that is not there would add an empty list and make it two.
      std::set<std::vector<std::string>> axes;
      for (int i = 0; i < 5; ++i) axes.insert(XGrid(b.dom.out, "distribution-" + std::to_string(i)));
      EXPECT_EQ(axes.size(), 1u) << "the distributions' latency axes differ";
      // Five charts without any grid line would also give one element, an empty list. This keeps
      // that from passing.
      EXPECT_FALSE(axes.begin()->empty());
    }
  }
}

// What a reader sees of the baseline drawn over a page's charts: found by a
// script added to a copy of the page, one line per overlay series in <pre
// id="overlays">, "chart series: painted" when it is drawn inside its chart
// and not hidden, else what is wrong.
constexpr const char* kOverlays = R"(<script>
(() => {
  const lines = [];
  for (const g of document.querySelectorAll('g.series.overlay')) {
    const svg = g.closest('svg');
    const box = svg.getBoundingClientRect();
    const where = svg.id + ' ' + g.dataset.name + ': ';
    const drawn = [...g.querySelectorAll('polyline')];
    const faults = [];
    if (drawn.length < 2) faults.push('no line beside its legend');
    for (const e of drawn) {
      const r = e.getBoundingClientRect();
      const style = getComputedStyle(e);
      if (r.width <= 0) faults.push('no width');
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 ||
          r.bottom > box.bottom + 0.5) faults.push('outside its chart');
      if (style.visibility != 'visible' || style.display == 'none' || style.stroke == 'none' ||
          Number(style.opacity) == 0 || Number(style.strokeOpacity) == 0) faults.push('hidden');
    }
    lines.push(where + (faults.length ? faults.join(', ') : 'painted'));
  }
  const out = document.createElement('pre');
  out.id = 'overlays';
  out.textContent = lines.join('\n');
  document.body.appendChild(out);
})();
</script>)";

TEST_F(Report, HtmlPageDrawsTheBaselineOverItsCharts) {
  if (RunProcess({"sh", "-c", "command -v chromium"}).status != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  // The baseline: 3 s of /a at 30 ms, a failure in ten, and /old; this run
  // a minute later: 2 s of /a at 2..11 ms and /new.
  const std::string name = "html_compare";
  // Created empty, as the points need a run tag and the start and end points around them, which
  // Database does not write.
  const std::string url = Database(name, {});
  std::vector<Point> base, now;
  const int64_t t1 = kT0 + 60 * kS;
  // The baseline has 300 requests to /a and 60 to /old, 360 in all. This run stops after index
  // 199, so it has 200 to /a and 40 to /new, 240 in all. These sums are given to the end points
  // below and must follow any change here, or the runs would count as incomplete.
  for (int i = 0; i < 300; ++i) {
    const int64_t at = kT0 + 250 * kMs + i * 10 * kMs;
    base.push_back({"http://h.localhost/a", i % 10 ? 200 : 0, at, at + 30 * kMs});
    if (i % 5 == 0) base.push_back({"http://h.localhost/old", 200, at, at + 4 * kMs});
    if (i >= 200) continue;
    const int64_t later = t1 + i * 10 * kMs;
    // One failure in 40, so 5, against one in ten, so 30, for the baseline. The latencies run from
    // 2 to 11 ms against a steady 30 ms, which puts the baseline's lines well apart from this
    // run's.
    now.push_back({"http://h.localhost/a", i % 40 ? 200 : 0, later, later + (2 + i % 10) * kMs});
    if (i % 5 == 0) now.push_back({"http://h.localhost/new", 200, later, later + 3 * kMs});
  }
  // The start point, the tagged results and the end point go in as one write. The end lies at 4 s,
  // after the last result, which ends at 3.27 s.
  Write(name, RunLine("base", kT0, false) + Tagged("base", Lines(base)) +
                  RunLine("base", kT0 + 4 * kS, true, 360, 360));
  Write(name, RunLine("new", t1, false) + Tagged("new", Lines(now)) +
                  RunLine("new", t1 + 3 * kS, true, 240, 240));
  const std::string dir = MakeTempDir();
  const std::string page = dir + "/compare.html";
  ProcessResult r =
      RunVelmic({"report", "-u", url, "--run", "new", "--compare", "base", "--html", page});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string html = ReadFile(page);
  for (const char* ref : {"src=", "href=", "@import", "url(", "<script"}) {
    EXPECT_THAT(html, Not(HasSubstr(ref))) << ref;
  }
  EXPECT_THAT(html, HasSubstr("In grey, dashed: the baseline run base,"));
  // A URL that one of the runs lacks is still on the page, and its caption says which side is
  // missing it.
  EXPECT_THAT(html, HasSubstr(">http://h.localhost/new (not in the baseline)</figcaption>"));
  EXPECT_THAT(html, HasSubstr(">http://h.localhost/old (baseline only)</figcaption>"));

  // As with the other page, the script is added after the checks that the page has none.
  html.insert(html.rfind("</body>"), kOverlays);
  const std::string copy = WriteFile(dir, "overlays.html", html);
  const std::string png =
      VelmicBinary().substr(0, VelmicBinary().rfind('/')) + "/report-page-compare.png";
  Browsed b = Browse(copy, png);
  ASSERT_EQ(b.dom.status, 0) << b.dom.err;
  EXPECT_THAT(b.dom.err, Not(HasSubstr("CONSOLE"))) << b.dom.err;
  const std::string& dom = b.dom.out;
  const size_t at = dom.find("<pre id=\"overlays\">");
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + std::string("<pre id=\"overlays\">").size();
  // Distributions in byte order of the URLs: /a, /new, /old.
  EXPECT_EQ(dom.substr(from, dom.find("</pre>", from) - from),
            "latency-over-time baseline p50: painted\n"
            "latency-over-time baseline p99: painted\n"
            "requests-over-time baseline total: painted\n"
            "failures-over-time baseline failed: painted\n"
            "distribution-0 baseline: painted\n"
            "distribution-2 baseline: painted");
  // Each chart with an overlay also has to name the baseline run inside its own svg, so that the
  // grey line can be read without the text around the charts.
  for (const char* label : {"latency-over-time", "requests-over-time", "failures-over-time",
                            "distribution-0", "distribution-2"}) {
    const size_t svg = dom.find(std::string("id=\"") + label + "\"");
    ASSERT_NE(svg, std::string::npos) << label;
    EXPECT_THAT(dom.substr(svg, dom.find("</svg>", svg) - svg), HasSubstr(">baseline run base<"))
        << label;
  }
  // This run's own series are still there.
  EXPECT_THAT(dom, HasSubstr("class=\"series\" data-name=\"p50\""));
  EXPECT_THAT(dom, HasSubstr("class=\"series\" data-name=\"2xx\""));
  ASSERT_EQ(b.shot.status, 0) << b.shot.err;
  EXPECT_EQ(ReadFile(png).substr(0, 4), "\x89PNG") << png;
}

// A run whose end point is missing, or that recorded fewer results than it
// made, is incomplete in every form, and what it lost is the measure lost.
TEST_F(Report, IncompleteRunsSaySoAndCountWhatTheyLost) {
  // Three runs a minute apart in one database, so the report has to tell them by their tag and
  // their order by their start.
  const std::string name = "incomplete";
  const std::string url = Database(name, {});
  const std::string known = Lines(Known(kT0));
  // "whole" ends with all 12 results, "short" recorded 12 of 15, "cut" never
  // wrote its end point.
  Write(name, RunLine("whole", kT0, false) + Tagged("whole", known) +
                  RunLine("whole", kT0 + 3 * kS, true, 12, 12));
  // This run says that it made 15 requests and recorded 12, so 3 are lost, while the database
  // holds the 12.
  const int64_t t1 = kT0 + 60 * kS;
  Write(name, RunLine("short", t1, false) + Tagged("short", Lines(Known(t1))) +
                  RunLine("short", t1 + 3 * kS, true, 15, 12));
  // There is no end point here, so how many requests were made is not known. The loss is then
  // unknown, not 0.
  const int64_t t2 = kT0 + 120 * kS;
  Write(name, RunLine("cut", t2, false) + Tagged("cut", Lines(Known(t2))));

  struct Case {
    const char* run;
    const char* text;  // what the text says after the run's id
    const char* json;  // the JSON's completeness
    const char* lost;  // the breach of lost>0, "" for none
  };
  // An unknown loss is expected to meet lost>0, so a run that was cut short cannot pass the
  // condition by having nothing to count.
  const Case cases[] = {
      {"whole", "\nArchive:  demo.har\n", "\"complete\": true,\n    \"lost\": 0\n", ""},
      {"short", " (INCOMPLETE)\n          3 of 15 results were not recorded\n",
       "\"complete\": false,\n    \"lost\": 3,\n", "lost>0: lost = 3"},
      {"cut", " (INCOMPLETE)\n          the run's end point is missing",
       "\"end\": null,\n    \"complete\": false,\n    \"lost\": null,\n",
       "lost>0: lost = unknown (the run's end point is missing)"},
  };
  const std::string dir = MakeTempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    const std::string page = dir + "/" + c.run + ".html";
    ProcessResult text =
        RunVelmic({"report", "-u", url, "--run", c.run, "--html", page, "--fail-if", "lost>0"});
    // An empty text starts with its null character, which is false, so this asks whether a breach
    // is expected. The condition is given for every run, and just the whole one ends with 0.
    EXPECT_EQ(text.status, *c.lost ? 99 : 0) << text.err;
    // The text has to begin right after the id. For the whole run it starts with a line feed,
    // which rules out a mark for an incomplete run.
    EXPECT_THAT(text.out, ::testing::StartsWith("Run:      " + std::string(c.run) + c.text));
    // Each run has the same 12 recorded results at its own time, so the figures are the same. A
    // loss is reported beside them and does not change them.
    EXPECT_THAT(text.out, HasSubstr("12 requests, 6.3 req/s"));
    if (*c.lost) {
      EXPECT_THAT(text.err, HasSubstr("Threshold failed: " + std::string(c.lost) + "\n"));
      EXPECT_THAT(ReadFile(page), HasSubstr("<th>Incomplete</th>"));
    } else {
      EXPECT_THAT(text.err, Not(HasSubstr("Threshold failed")));
      // The word must not occur anywhere on the page of a complete run.
      EXPECT_THAT(ReadFile(page), Not(HasSubstr("Incomplete")));
    }
    EXPECT_THAT(ReadFile(page), HasSubstr("<tr><th>Run</th><td>" + std::string(c.run)));
    // Without a condition an incomplete run is reported with status 0; being incomplete is not a
    // failure by itself.
    ProcessResult json = RunVelmic({"report", "-u", url, "--run", c.run, "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_THAT(json.out, HasSubstr(c.json));
    EXPECT_THAT(json.out, HasSubstr("\"total\": {\n    \"requests\": 12,\n"));
  }

  // The newest run by default: the cut one, with its first result as the
  // test's start.
  ProcessResult newest = RunVelmic({"report", "-u", url});
  EXPECT_EQ(newest.status, 0) << newest.err;
  EXPECT_THAT(newest.out, ::testing::StartsWith("Run:      cut (INCOMPLETE)\n"));
  // Targets, workers, duration and version come from the start point, the one this run has. The
  // window reaches to 00:02:02, where the last result ends, as there is no end point to take it
  // from.
  EXPECT_THAT(newest.out, HasSubstr("\nTargets:  http://h.localhost http://i.localhost\n"
                                    "Workers:  3, for 2s, velmic 9.8.7\n"
                                    "Window:   2026-01-01T00:02:00Z to 2026-01-01T00:02:02Z\n"));
  // --to picks the newest run started by then, read whole: its end point
  // came after.
  ProcessResult early = RunVelmic({"report", "-u", url, "--to", "2026-01-01T00:00:02Z"});
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_THAT(early.out, ::testing::StartsWith("Run:      whole\nArchive:  demo.har\n"));

  // A condition on lost where no run is named cannot be judged: it fails.
  ProcessResult window = RunVelmic({"report", "-u", url, "--from", "2026-01-01T00:00:00Z", "--to",
                                    "2026-01-01T00:00:03Z", "--fail-if", "lost>0"});
  EXPECT_EQ(window.status, 99) << window.err;
  EXPECT_THAT(window.err,
              HasSubstr("Threshold failed: lost>0: lost = unknown (the points name no recorded "
                        "run)\n"));

  ProcessResult list = RunVelmic({"report", "-u", url, "--list-runs"});
  EXPECT_EQ(list.status, 0) << list.err;
  // The list is in the order of the starts. Requests shows what the run made, so 15 for the short
  // one although 12 were recorded, and a dash where no end point tells. The duration is the 2 s of
  // the field, not the 3 s between the two points.
  EXPECT_EQ(list.out,
            "run    start                 duration  workers  requests  archive\n"
            "whole  2026-01-01T00:00:00Z        2s        3        12  demo.har\n"
            "short  2026-01-01T00:01:00Z        2s        3        15  demo.har  (incomplete)\n"
            "cut    2026-01-01T00:02:00Z        2s        3         -  demo.har  (incomplete)\n");
}

// Two runs with known figures: the newer one's /a takes twice as long and
// its /b answers one more request with 503.
TEST_F(Report, CompareShowsTheChangeFromTheBaselineAndJudgesByIt) {
  const std::string name = "compare";
  const std::string url = Database(name, {});
  Write(name, RunLine("base", kT0, false) + Tagged("base", Lines(Known(kT0))) +
                  RunLine("base", kT0 + 3 * kS, true, 12, 12));
  const int64_t t1 = kT0 + 60 * kS;
  std::vector<Point> slower = Known(t1);
  // Doubles the time of the requests to /a by moving the end, so 1..10 ms become 2..20 ms. The
  // status picks them out, as /b has no 200 at this point. The reference is needed to change the
  // points in the vector.
  for (Point& p : slower) {
    if (p.status == 200) p.end += p.end - p.start;
  }
  // A third request to /b, answered in 100 ms. Its latencies are then 100 and 500 ms, so the p50
  // is the first and falls by 80%, while the p90 and up stay at 500. The rate goes from 2 to 3
  // requests in 1.9 s, +50.0%.
  slower.push_back({"http://h.localhost/b", 503, t1 + 600 * kMs, t1 + 700 * kMs});
  Write(name, RunLine("new", t1, false) + Tagged("new", Lines(slower)) +
                  RunLine("new", t1 + 3 * kS, true, 13, 13));

  // No run is named, so the newest is reported, and latest-before picks the one started before it.
  // The later calls name the runs, and both ways have to reach the same pair.
  ProcessResult text = RunVelmic({"report", "-u", url, "--compare", "latest-before"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::StartsWith("Run:      new\n"));
  EXPECT_THAT(
      text.out,
      HasSubstr("\nCompared with the baseline, run base\n"
                "Latency in ms; change in percent, errors in percentage points (pp).\n\n"
                "                     p50       p90       p95       p99     req/s    errors\n"
                "http://h.localhost/a\n"
                "  baseline          5.00      9.00     10.00     10.00       5.3     0.00%\n"
                "  this run         10.00     18.00     20.00     20.00       5.3     0.00%\n"
                "  change         +100.0%   +100.0%   +100.0%   +100.0%     +0.0%   +0.00pp\n"
                "http://h.localhost/b\n"
                "  baseline        500.00    500.00    500.00    500.00       1.1   100.00%\n"
                "  this run        100.00    500.00    500.00    500.00       1.6   100.00%\n"
                "  change          -80.0%     +0.0%     +0.0%     +0.0%    +50.0%   +0.00pp\n"
                "total\n"
                "  baseline          6.00     10.00    500.00    500.00       6.3    16.67%\n"));
  // The last column of the total: 3 errors of 13 are 23.08%, against 2 of 12, 16.67%. The change
  // is the difference in percentage points, 6.41, not the relative rise.
  EXPECT_THAT(text.out, HasSubstr("    23.08%\n  change    "));
  EXPECT_THAT(text.out, HasSubstr("   +6.41pp\n"));

  ProcessResult json =
      RunVelmic({"report", "-u", url, "--run", "new", "--json", "--compare", "base"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out,
              HasSubstr("  \"comparison\": {\n    \"baseline\": \"base\",\n    \"total\": {\n"));
  EXPECT_THAT(
      json.out,
      HasSubstr("        \"url\": \"http://h.localhost/a\",\n"
                "        \"baseline\": {\"p50_ms\": 5.00, \"p90_ms\": 9.00, \"p95_ms\": 10.00, "
                "\"p99_ms\": 10.00, \"rate\": 5.263, \"errors_pct\": 0.000},\n"
                "        \"run\": {\"p50_ms\": 10.00, \"p90_ms\": 18.00, \"p95_ms\": 20.00, "
                "\"p99_ms\": 20.00, \"rate\": 5.263, \"errors_pct\": 0.000},\n"
                "        \"change\": {\"p50_pct\": 100.0, \"p90_pct\": 100.0, \"p95_pct\": "
                "100.0, \"p99_pct\": 100.0, \"rate_pct\": 0.0, \"errors_pp\": 0.000}\n"));
  EXPECT_THAT(json.out, HasSubstr("\"errors_pp\": 6.410}"));

  const std::string page = MakeTempDir() + "/compare.html";
  ProcessResult html = RunVelmic({"report", "-u", url, "--compare", "base", "--html", page});
  EXPECT_EQ(html.status, 0) << html.err;
  EXPECT_THAT(ReadFile(page),
              HasSubstr("<h2 id=\"comparison\">Compared with the baseline, run base</h2>"));
  EXPECT_THAT(ReadFile(page), HasSubstr("<td>change</td><td>+100.0%</td>"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> breaches;  // the lines on stderr, in order
  };
  // A limit with a sign compares with the baseline. The p99 in all is 500 ms in both runs and the
  // errors rise by 6.41 points, under the 10 allowed. Taken by URL, the p99 of /a doubles and that
  // of /b stays, so @* gives one line. The rate rises from 12 to 13 requests in 1.9 s, so rate<-5%
  // is not met. The last case asks for a fall of more than 50% and meets one of 80%.
  const Case cases[] = {
      {"within the limits",
       {"--compare", "base", "--fail-if", "p99>+10%", "--fail-if", "errors>+10pp"},
       0,
       {}},
      {"each URL's p99 and the errors' share",
       {"--compare", "base", "--fail-if", "p99@*>+10%", "--fail-if", "errors>+1pp", "--fail-if",
        "rate<-5%"},
       99,
       {"Threshold failed: p99@*>+10%: p99 = 20.00 ms, +100.0% on the baseline's 10.00 ms "
        "(http://h.localhost/a)",
        "Threshold failed: errors>+1pp: errors = 23.08% (3 of 13), +6.41pp on the baseline's "
        "16.67% (2 of 12)"}},
      {"a faster p50",
       {"--compare", "latest-before", "--fail-if", "p50@http://h.localhost/b<-50%"},
       99,
       {"Threshold failed: p50@http://h.localhost/b<-50%: p50 = 100.00 ms, -80.0% on the "
        "baseline's 500.00 ms (http://h.localhost/b)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"report", "-u", url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunVelmic(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string expected;
    for (const std::string& b : c.breaches) expected += b + "\n";
    // Collects the breach lines alone, as standard error may hold other messages. rfind from
    // position 0 tests whether the line begins with the prefix. Comparing the whole text also
    // fails on a breach that was not expected or on a different order.
    std::string breaches;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threshold failed: ", 0) == 0) breaches += line + "\n";
    }
    EXPECT_EQ(breaches, expected);
  }

  // Comparisons that cannot be made: a relative limit with no baseline named, the oldest run,
  // which has none before it, and an id that no run has. They end with 1, apart from the 99 for a
  // condition that is met.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } failures[] = {
      {"relative without a baseline",
       {"--fail-if", "p99>+10%"},
       "--fail-if 'p99>+10%' is relative to a baseline: name it by --compare"},
      {"no run before the oldest",
       {"--run", "base", "--compare", "latest-before"},
       "No run started before base to compare with"},
      {"an unknown baseline",
       {"--compare", "nosuch"},
       "No run nosuch recorded in InfluxDB to compare with"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> args = {"report", "-u", url};
    args.insert(args.end(), f.args.begin(), f.args.end());
    ProcessResult r = RunVelmic(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(f.says));
  }
}

// A run of one process (no instance tag) is one instance, counted once it
// ended; points that name no run have no instances to count.
TEST_F(Report, OneProcessIsOneInstanceAndPointsWithoutARunNone) {
  const std::string name = "oneprocess";
  const std::string url = Database(name, {});
  // A complete run with no instance tag on its points, which is expected to count as one instance,
  // listed under a dash.
  Write(name, RunLine("solo", kT0, false) + Tagged("solo", Lines(Known(kT0))) +
                  RunLine("solo", kT0 + 3 * kS, true, 12, 12));
  const int64_t t1 = kT0 + 60 * kS;
  // Has results but no end point, so its one process ran and did not end, and 0 of 1 is expected.
  Write(name, RunLine("cut", t1, false) + Tagged("cut", Lines(Known(t1))));
  const int64_t t2 = kT0 + 120 * kS;
  // Written without Tagged and without start or end points, so these results belong to no run.
  Write(name, Lines(Known(t2)));
  // Around t2 only.
  const std::string window_from = "2026-01-01T00:01:59Z", window_to = "2026-01-01T00:02:03Z";

  // The last start in the row is +1.400: the first request starts 100 ms after t0 and the last,
  // the 404, at 1500 ms. When the number of instances expected is not met the status is 1, even if
  // a condition is met as well; a condition alone gives 99.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output; "" for any
    std::string err;  // a part of standard error
  } cases[] = {
      {"a row for the process", {"--run", "solo", "--by", "instance", "--expect-instances", "1"},
       0,
       "\ninstances: 1 of 1, starts within 0 ms, ends within 0 ms\n"
       "Starts in s after the run's first request; latency in ms.\n\n"
       "instance  requests  req/s  errors  first start  last start   p50     p99\n"
       "-               12    6.3  16.67%       +0.000      +1.400  6.00  500.00\n",
       ""},
      {"more than one expected", {"--run", "solo", "--expect-instances", "2"}, 1, "",
       "msg=\"Run solo: expected 2 instances, 1 ran and ended: the run was started as one "
       "process\""},
      {"not ended", {"--run", "cut", "--fail-if", "instances<1", "--expect-instances", "1"}, 1, "",
       "Threshold failed: instances<1: instances = 0 of 1\n"},
      {"not ended, named", {"--run", "cut", "--expect-instances", "1"}, 1, "",
       "msg=\"Run cut: expected 1 instance, 0 ran and ended: the run did not end\""},
      {"no run to count", {"--from", window_from, "--to", window_to, "--fail-if", "instances<1"},
       99, "",
       "Threshold failed: instances<1: instances = unknown (the points name no recorded run)\n"},
      {"no run to show by instance",
       {"--from", window_from, "--to", window_to, "--by", "instance"}, 1, "",
       "msg=\"--by instance needs a recorded run to report: these points name none\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"report", "-u", url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunVelmic(args);
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    // An empty text is found in any output, so a case that leaves out or err empty checks nothing
    // there.
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
  }
}

}  // namespace
}  // namespace velmic::testing
