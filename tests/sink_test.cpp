// The result sink end to end: `velmic load` and `velmic report` against an
// InfluxDB that misbehaves (a stand-in) or crashes (a real one, killed and
// started again).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_influx.h"
#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/influxdb.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using B = FakeInflux::Behaviour;
using Kind = FakeInflux::Kind;
using Clock = std::chrono::steady_clock;

struct Misbehaviour {
  const char* name;
  B behaviour;
};
const Misbehaviour kMisbehaviours[] = {
    {"a head, then nothing", B::kHeadThenNothing},
    {"the body stops halfway", B::kBodyStops},
    {"a byte a second", B::kTrickle},
};

struct Timed {
  ProcessResult result;
  Clock::duration took{};
};

// Runs velmic once per misbehaviour, all at once (each waits out a span of
// seconds), against a stand-in that misbehaves so on `kind`.
std::vector<Timed> RunAgainstEach(Kind kind, const std::vector<std::string>& before_url,
                                  const std::string& path, const std::vector<std::string>& after) {
  std::vector<Timed> out(std::size(kMisbehaviours));
  std::vector<std::unique_ptr<FakeInflux>> fakes;
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(kMisbehaviours); ++i) {
    fakes.push_back(std::make_unique<FakeInflux>());
    fakes.back()->Set(kind, kMisbehaviours[i].behaviour);
    std::vector<std::string> args = before_url;
    args.push_back(fakes.back()->url(path));
    args.insert(args.end(), after.begin(), after.end());
    runs.emplace_back([&out, i, args] {
      const auto t0 = Clock::now();
      out[i].result = RunVelmic(args);
      out[i].took = Clock::now() - t0;
    });
  }
  for (auto& t : runs) t.join();
  return out;
}

// A database check that never ends by itself ends after its 10 s: the test
// then runs unrecorded for its duration, with the usual warnings.
TEST(Sink, CheckThatStallsLetsTheTestRunUnrecordedAfterTenSeconds) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  auto runs = RunAgainstEach(Kind::kCheck, {"load", "-w", "2", "-d", "1", "-u"}, "/velmic", {har});
  for (size_t i = 0; i < runs.size(); ++i) {
    const char* name = kMisbehaviours[i].name;
    const ProcessResult& r = runs[i].result;
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, "\nTimeout of 1.0s elapsed. Terminating load test.\n") << name;
    EXPECT_THAT(r.err, HasSubstr("level=warning msg=\"Could not connect to InfluxDB: Post "))
        << name;
    EXPECT_THAT(r.err, HasSubstr(i == 2 ? "timeout awaiting response headers\" \n"
                                        : "timeout: response body not read within 10s\" \n"))
        << name << r.err;
    EXPECT_THAT(r.err, HasSubstr("level=warning msg=\"No test results will be recorded to InfluxDB\""))
        << name;
    EXPECT_THAT(r.err, HasSubstr("Starting load test with 2 workers. Duration 1s.")) << name;
    // The check's 10 s and the test's second, not the minutes a trickled
    // answer takes or the hours a stalled one holds.
    EXPECT_GE(runs[i].took, std::chrono::seconds(11)) << name;
    EXPECT_LT(runs[i].took, std::chrono::seconds(20)) << name;
  }
}

// A query that stalls makes `report` fail within its 30 s with one clear
// error line.
TEST(Sink, ReportFailsWithinThirtySecondsWhenAQueryStalls) {
  auto runs = RunAgainstEach(Kind::kQuery, {"report", "-u"}, "/velmic", {});
  for (size_t i = 0; i < runs.size(); ++i) {
    const char* name = kMisbehaviours[i].name;
    const ProcessResult& r = runs[i].result;
    EXPECT_EQ(r.status, 1) << name << r.err;
    EXPECT_EQ(r.out, "") << name;
    const std::string cause = i == 2 ? "timeout awaiting response headers"
                                     : "timeout: less than 1024 bytes of the response body in 30s";
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("time=\"[^\"]+\" level=error msg=\"Cannot read results from InfluxDB: "
                          "Get \\\\\"http://127\\.0\\.0\\.1:[0-9]+/query\\\\\": " +
                          cause + "\" \n")))
        << name << ": " << r.err;
    EXPECT_GE(runs[i].took, std::chrono::seconds(30)) << name;
    EXPECT_LT(runs[i].took, std::chrono::seconds(35)) << name;
  }
}

// A write the server stored but did not answer is tried again with the same
// points, which overwrite themselves: one point per result, however many
// times a write went out.
TEST(Sink, WriteStoredButNotAnsweredIsNotStoredTwice) {
  HttpServer server;
  Response slow = Response::Text(200, "ok");
  slow.delay = std::chrono::milliseconds(10);
  server.SetResponse(slow);
  FakeInflux influx;
  // Two of every three writes are stored and then dropped: the transport's
  // own second try on a fresh connection is dropped too, so the recorder
  // tries the write again.
  influx.SetDropAfterStore([](int n) { return n % 3 != 2; });
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}, {server.url("/b")}}));
  ProcessResult r = RunVelmic({"load", "-w", "2", "-d", "3", "-u", influx.url("/velmic"), har});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("InfluxDB write failed, trying again: Post "));
  EXPECT_THAT(r.err, Not(HasSubstr("not recorded"))) << r.err;
  // A result is its fields: two results never share start and end to the
  // nanosecond.
  const auto points = influx.points();
  std::map<std::string, int> stamps_per_result;
  for (const auto& [stamp, fields] : points) ++stamps_per_result[fields];
  size_t twice = 0;
  std::string example;
  for (const auto& [fields, n] : stamps_per_result) {
    if (n == 1) continue;
    ++twice;
    example = fields;
  }
  EXPECT_EQ(twice, 0u) << "stored more than once, for example " << example;
  EXPECT_GT(influx.lines_received().size(), points.size()) << "no write was tried again";
  // Every request but those in flight at the deadline (one per worker) is
  // one point; the run's own start and end points are not results.
  size_t results = 0;
  for (const auto& [stamp, fields] : points) results += fields.rfind("test_result,", 0) == 0;
  const size_t served = server.request_count();
  EXPECT_LE(results, served);
  EXPECT_GE(results + 2, served);
  EXPECT_GT(results, 50u);
}

// A real InfluxDB to record into, and a server that answers at once.
class SinkWithInflux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
    influx = InfluxServer::Start();
    ASSERT_NE(influx, nullptr);
    server.SetRecording(false);
    har = WriteFile(MakeTempDir(), "t.har", HarText({{server.url("/a")}}));
  }
  std::unique_ptr<InfluxServer> influx;
  HttpServer server;
  std::string har;
};

// influxd killed (as a crash would) and started again in the middle of a
// test holds exactly one point per result afterwards: writes it stored
// without answering were overwritten by their retries.
TEST_F(SinkWithInflux, KilledAndRestartedHoldsOnePointPerResult) {
  std::thread crash([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // Down for longer than the recorder waits between writes, so that a
      // write finds it gone.
      EXPECT_TRUE(influx->KillAndRestart(std::chrono::milliseconds(600)));
    }
  });
  ProcessResult r = RunVelmic({"load", "-w", "4", "-d", "6", "-u", influx->url("/velmic"), har});
  crash.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("InfluxDB write failed, trying again: Post "));
  EXPECT_THAT(r.err, Not(HasSubstr("not recorded"))) << r.err;
  auto rows = influx->Select("velmic", "SELECT count(\"Status\") FROM test_result");
  ASSERT_EQ(rows.size(), 1u);
  const size_t points = std::stoul(rows[0].at("count"));
  const size_t served = server.request_count();
  EXPECT_LE(points, served);
  EXPECT_GE(points + 4, served);
  EXPECT_GT(points, 1000u);
}

// The number in the first match of `pattern` (one group) in `text`; 0 when
// it does not occur.
uint64_t CountIn(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::stoull(m[1].str()) : 0;
}

// An InfluxDB that stalls in the middle of a test: the end's counts of what
// is not recorded, by cause, add up with what InfluxDB holds to the results
// made.  The results in writes it took without answering are neither
// counted as recorded nor as lost: once it goes on, it stores them.
TEST_F(SinkWithInflux, CountsNotRecordedAddUpWithItsOwnCount) {
  std::thread stall([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    influx->Freeze();
  });
  // On a terminal the end's report counts every result made.
  ProcessOptions pty;
  pty.stderr_is_pty = true;
  ProcessResult r =
      RunVelmic({"load", "-w", "4", "-d", "4", "-u", influx->url("/velmic"), har}, pty);
  stall.join();
  influx->Resume();
  EXPECT_EQ(r.status, 1) << r.err;
  const uint64_t made = CountIn(r.err, R"(s\),\s+([0-9]+) requests, )");
  const uint64_t never_sent = CountIn(
      r.err, "InfluxDB did not take the last batches in time: ([0-9]+) test results not recorded");
  const uint64_t unanswered = CountIn(
      r.err, "InfluxDB did not answer the last writes in time: ([0-9]+) test results may not be "
             "recorded");
  const uint64_t queue_full = CountIn(
      r.err, "the queue of results was full: ([0-9]+) test results not recorded");
  EXPECT_GT(made, 1000u) << r.err;
  EXPECT_GT(never_sent, 0u) << r.err;
  EXPECT_GT(unanswered, 0u) << r.err;
  // What InfluxDB holds once it has taken what was waiting for it.
  uint64_t held = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto rows = influx->Select("velmic", "SELECT count(\"Status\") FROM test_result");
    const uint64_t now = rows.size() == 1 ? std::stoull(rows[0].at("count")) : 0;
    if (now == held && now > 0) break;
    held = now;
  }
  const uint64_t lost = never_sent + queue_full;
  EXPECT_LE(held + lost, made) << "made " << made << ", held " << held << ", not recorded " << lost
                               << ", unanswered " << unanswered;
  EXPECT_GE(held + lost + unanswered, made)
      << "made " << made << ", held " << held << ", not recorded " << lost << ", unanswered "
      << unanswered;
}

}  // namespace
}  // namespace velmic::testing
