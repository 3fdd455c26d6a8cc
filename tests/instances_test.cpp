// One run as several instances started together: each records under the
// run's id and its own instance tag, runs its share of the workers and sends
// its first request at the common start time, against a real InfluxDB
// (skipped only where influxd is missing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "report/time_text.h"
#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/influxdb.h"
#include "support/point_time.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;

// The number in the first row of a count query's answer; 0 when none.
int64_t CountIn(const InfluxServer& influx, const std::string& db, const std::string& q) {
  auto answer = influx.Query(db, q);
  EXPECT_TRUE(answer.ok()) << answer.error.message();
  std::smatch m;
  if (!std::regex_search(answer.value, m, std::regex(R"("values":\[\[[^,\]]*,([0-9]+)\]\])"))) {
    return 0;
  }
  return std::stoll(m[1]);
}

// Four instances of one run, launched one after the other as an Indexed
// Job's pods would be (their index in JOB_COMPLETION_INDEX), with a start
// time 1.5 s ahead.  Each replays against a server of its own, so that
// what it sent can be told from what the others did.
TEST(Instances, FourInstancesOfOneRunStartTogether) {
  if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
  auto influx = InfluxServer::Start();
  ASSERT_NE(influx, nullptr);
  constexpr int kInstances = 4;
  constexpr int kWorkers = 10;  // in all: 3, 3, 2 and 2
  const int shares[kInstances] = {3, 3, 2, 2};
  const std::string db = "inst";
  std::string dir = MakeTempDir();
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::vector<std::string> hars;
  for (int i = 0; i < kInstances; ++i) {
    servers.push_back(std::make_unique<HttpServer>());
    hars.push_back(WriteFile(dir, "t" + std::to_string(i) + ".har",
                             HarText({{servers.back()->url("/a")}})));
  }
  // Far enough ahead that four processes launched on a busy machine are all
  // ready in time.
  const int64_t planned = WallNow() + 3'000'000'000;
  const std::string at = report::FormatRfc3339(planned, 3);
  const int64_t planned_ms = planned / 1'000'000 * 1'000'000;  // as the text says it
  std::vector<ChildProcess> children;
  for (int i = 0; i < kInstances; ++i) {
    ProcessOptions po;
    po.env = {"JOB_COMPLETION_INDEX=" + std::to_string(i), "TZ=UTC"};
    auto child = ChildProcess::Start({VelmicBinary(), "load", "--instances", "4", "--run-id", "r4",
                                      "-w", std::to_string(kWorkers), "-d", "1500ms", "--start-at",
                                      at, "-u", influx->url("/" + db), hars[i]},
                                     po);
    ASSERT_TRUE(child.ok()) << child.error.message();
    children.push_back(std::move(child.value));
  }
  for (int i = 0; i < kInstances; ++i) {
    ASSERT_EQ(children[i].Wait(60), 0) << i << children[i].ReadStderr();
    EXPECT_THAT(children[i].ReadStderr(),
                HasSubstr("msg=\"Instance " + std::to_string(i) + " of 4: " +
                          std::to_string(shares[i]) + " of 10 workers\""));
  }
  // An instance may launch after the start time is set, but none sends
  // before it, and their first requests are close together.
  const auto steady_now = std::chrono::steady_clock::now();
  const int64_t wall_now = WallNow();
  std::vector<int64_t> firsts;
  int64_t total = 0;
  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    std::vector<RecordedRequest> got = servers[i]->requests();
    ASSERT_FALSE(got.empty());
    const auto first = std::min_element(got.begin(), got.end(), [](const auto& a, const auto& b) {
                         return a.received_at < b.received_at;
                       })->received_at;
    const int64_t first_wall =
        wall_now - std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now - first).count();
    EXPECT_GE(first_wall, planned_ms - 2'000'000);  // the two clocks read a moment apart
    firsts.push_back(first_wall);

    // Every answered request is a point with the instance's tag, but those
    // in flight at the deadline, one per worker at most.
    const std::string where = " WHERE \"run\"='r4' AND \"instance\"='" + std::to_string(i) + "'";
    const int64_t points =
        CountIn(*influx, db, "SELECT count(\"Status\") FROM test_result" + where);
    const auto served = static_cast<int64_t>(got.size());
    EXPECT_LE(points, served);
    EXPECT_GE(points + shares[i], served);
    EXPECT_GT(points, 10);
    total += points;

    // Its start and end points: which instance it is, its share, the
    // planned and the actual start, and an end the duration after the plan.
    auto rows = influx->Select(db, "SELECT * FROM test_run" + where);
    ASSERT_EQ(rows.size(), 2u);
    for (const InfluxRow& row : rows) {
      EXPECT_EQ(row.at("Instance"), std::to_string(i));
      EXPECT_EQ(row.at("Instances"), "4");
      EXPECT_EQ(row.at("Workers"), std::to_string(shares[i]));
    }
    const InfluxRow& start = rows[0];
    const InfluxRow& end = rows[1];
    EXPECT_EQ(start.at("Event"), "\"start\"");
    EXPECT_EQ(TimeOf(start.at("PlannedStart")), planned_ms);
    const int64_t began = TimeOf(start.at("StartTime"));
    EXPECT_GE(began, planned_ms);
    EXPECT_LT(began, planned_ms + 200'000'000);
    EXPECT_EQ(end.at("Event"), "\"end\"");
    EXPECT_EQ(end.at("Requests"), std::to_string(points));
    const int64_t ended = TimeOf(end.at("EndTime"));
    EXPECT_GE(ended, planned_ms + 1'500'000'000);
    EXPECT_LT(ended, planned_ms + 2'000'000'000);
  }
  const auto [lo, hi] = std::minmax_element(firsts.begin(), firsts.end());
  RecordProperty("first_request_spread_ns", std::to_string(*hi - *lo));
  EXPECT_LE(*hi - *lo, 20'000'000) << "first requests spread over " << (*hi - *lo) << " ns";
  // No point of the run lacks its instance tag.
  EXPECT_EQ(total, CountIn(*influx, db, "SELECT count(\"Status\") FROM test_result"));
  EXPECT_EQ(CountIn(*influx, db, "SELECT count(\"Workers\") FROM test_run"), 2 * kInstances);
}

// An instance that comes up more than a second after the start time (a
// restarted pod) sends nothing, neither to the servers nor to InfluxDB.
TEST(Instances, LateInstanceSendsNothing) {
  HttpServer server;
  HttpServer influx;  // any request at all would be counted
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  const std::string at = report::FormatRfc3339(WallNow() - 2'000'000'000, 3);
  ProcessOptions po;
  po.env = {"JOB_COMPLETION_INDEX=3"};
  ProcessResult r = RunVelmic({"load", "--instances", "4", "--run-id", "late", "-w", "2", "-d",
                               "1", "--start-at", at, "-u", influx.url("/velmic"), har},
                              po);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("level=fatal msg=\"start time passed 2\\.[0-9] s ago\"")))
      << r.err;
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(influx.request_count(), 0u);
}

// A stop signal while waiting for the start time ends the test at once,
// as it would during the test, and no request is sent.
TEST(Instances, SignalDuringTheWaitEndsAtOnce) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  const std::string at = report::FormatRfc3339(WallNow() + 60'000'000'000, 3);
  auto child = ChildProcess::Start({VelmicBinary(), "load", "-w", "2", "-d", "1", "--start-at",
                                    at, "-u", "http://127.0.0.1:1/none", har});
  ASSERT_TRUE(child.ok()) << child.error.message();
  ASSERT_TRUE(child.value.WaitForOutput("Starting load test", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto signalled = std::chrono::steady_clock::now();
  kill(child.value.pid(), SIGTERM);
  EXPECT_EQ(child.value.Wait(30), 128 + SIGTERM) << child.value.ReadStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_EQ(server.request_count(), 0u);
}

// What the instances need is checked before anything is read or sent.
TEST(Instances, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"no shared run id", {"load", "--instances", "4", "--instance", "1", "missing.har"}, {},
       "Incorrect Usage: --instances needs a run id shared by every instance: --run-id, "
       "$VELMIC_RUN_ID or $SLURM_JOB_ID\n"},
      {"index from the Job out of range", {"load", "--instances", "4", "missing.har"},
       {"JOB_COMPLETION_INDEX=4", "VELMIC_RUN_ID=r"},
       "Incorrect Usage: JOB_COMPLETION_INDEX: instance 4 is not below the 4 instances of "
       "--instances\n"},
      {"index alone", {"load", "--instance", "1", "missing.har"}, {},
       "Incorrect Usage: --instance needs --instances (or $SLURM_NTASKS)\n"},
      {"Slurm's count but no index", {"load", "missing.har"},
       {"SLURM_NTASKS=8", "SLURM_JOB_ID=77"},
       "Incorrect Usage: SLURM_NTASKS needs the instance's index: --instance, "
       "$JOB_COMPLETION_INDEX or $SLURM_PROCID\n"},
      {"start time not RFC 3339", {"load", "--start-at", "04:10", "missing.har"}, {},
       "velmic: --start-at: not an RFC 3339 time such as 2027-01-03T04:10:00.250Z (got 04:10)\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions po;
    po.env = c.env;
    po.unset_env = {"JOB_COMPLETION_INDEX", "SLURM_PROCID", "SLURM_NTASKS", "SLURM_JOB_ID",
                    "VELMIC_RUN_ID"};
    ProcessResult r = RunVelmic(c.args, po);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace velmic::testing
