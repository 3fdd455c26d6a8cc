// The identity of a load test in what it records: the tag "run" on every
// point and the test_run points at its start and end, against a real
// InfluxDB (skipped only where influxd is missing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/influxdb.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;

class RunIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
    influx_ = InfluxServer::Start();
    ASSERT_NE(influx_, nullptr);
  }

  // The count of `db`'s points of `measurement`; with `run`, of those
  // tagged with it.
  int64_t Count(const std::string& db, const std::string& measurement,
                const std::string& run = "") const {
    std::string q = "SELECT count(\"Workers\") FROM " + measurement;
    if (measurement == "test_result") q = "SELECT count(\"Status\") FROM test_result";
    if (!run.empty()) q += " WHERE \"run\"='" + run + "'";
    auto answer = influx_->Query(db, q);
    EXPECT_TRUE(answer.ok()) << answer.error.message();
    std::smatch m;
    if (!std::regex_search(answer.value, m, std::regex(R"("values":\[\[[^,\]]*,([0-9]+)\]\])"))) {
      return 0;
    }
    return std::stoll(m[1]);
  }

  std::unique_ptr<InfluxServer> influx_;
};

// The run id the log names at the start.
std::string LoggedRunID(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("level=info msg=\"Run ID: ([^\"]*)\""))) return "";
  return m[1];
}

// Two tests into one database, one with the id on the command line, one
// with it from the environment: each point belongs to exactly one of them,
// and report still reads them all.
TEST_F(RunIdentity, TwoRunsInOneDatabaseAreToldApartByTheTag) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  const std::string url = influx_->url("/two");

  ProcessResult first = RunVelmic({"load", "-w", "2", "-d", "1", "--run-id", "first", "-u", url, har});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(LoggedRunID(first.err), "first");
  const size_t served_first = server.request_count();
  ProcessOptions po;
  po.env = {"VELMIC_RUN_ID=second.2:b"};
  ProcessResult second = RunVelmic({"load", "-w", "2", "-d", "1", "-u", url, har}, po);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(LoggedRunID(second.err), "second.2:b");
  const size_t served_second = server.request_count() - served_first;

  const int64_t a = Count("two", "test_result", "first");
  const int64_t b = Count("two", "test_result", "second.2:b");
  // A request in flight at the deadline (one per worker) is not recorded.
  EXPECT_LE(a, static_cast<int64_t>(served_first));
  EXPECT_GE(a + 2, static_cast<int64_t>(served_first));
  EXPECT_LE(b, static_cast<int64_t>(served_second));
  EXPECT_GE(b + 2, static_cast<int64_t>(served_second));
  EXPECT_GT(a, 10);
  EXPECT_GT(b, 10);
  EXPECT_EQ(a + b, Count("two", "test_result"));
  EXPECT_EQ(Count("two", "test_run", "first"), 2);
  EXPECT_EQ(Count("two", "test_run", "second.2:b"), 2);

  // Selecting test_result's fields over a window finds the tagged points as
  // it found untagged ones; by default, and with --run, report shows one run.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t requests;
    const char* run;  // the id the JSON names, "" for none
  };
  const Case cases[] = {
      {"a window holds both", {"--from", "1h"}, a + b, ""},
      {"the newest by default", {}, b, "second.2:b"},
      {"the older by --run", {"--run", "first"}, a, "first"},
      {"the newer by --run", {"--run", "second.2:b"}, b, "second.2:b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"report", "-u", url, "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult report = RunVelmic(args);
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_THAT(report.out,
                HasSubstr("\"total\": {\n    \"requests\": " + std::to_string(c.requests) + ",\n"));
    if (*c.run) {
      EXPECT_THAT(report.out, HasSubstr("\"run\": {\n    \"id\": \"" + std::string(c.run) +
                                        "\",\n    \"archive\": \"" + har + "\""));
      EXPECT_THAT(report.out, HasSubstr("\"complete\": true,\n    \"lost\": 0\n"));
    } else {
      EXPECT_THAT(report.out, Not(HasSubstr("\"run\":")));
    }
  }

  // The text names the run too, and --list-runs lists both, oldest first.
  ProcessResult text = RunVelmic({"report", "-u", url, "--run", "first"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out,
              ::testing::StartsWith("Run:      first\nArchive:  " + har + "\nSHA-256:  "));
  EXPECT_THAT(text.out,
              HasSubstr("\nTargets:  " + server.url("") + "\nWorkers:  2, for 1s, velmic "));
  ProcessResult list = RunVelmic({"report", "-u", url, "--list-runs"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> lines;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << list.out;
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("run +start +duration  workers  requests  archive"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("first +20[0-9-]+T[0-9:]+Z +1s +2 +" +
                                                std::to_string(a) + "  .*t\\.har"));
  EXPECT_THAT(lines[2], ::testing::MatchesRegex("second\\.2:b +20[0-9-]+T[0-9:]+Z +1s +2 +" +
                                                std::to_string(b) + "  .*t\\.har"));
  ProcessResult missing = RunVelmic({"report", "-u", url, "--run", "third"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("No run third recorded in InfluxDB"));
}

// Eight tests at once into one database, each with its own drawn run id,
// lose no point: every request a test's server answered before the
// deadline is a point with that test's tag.
TEST_F(RunIdentity, EightConcurrentTestsLoseNoPoint) {
  constexpr int kTests = 8;
  constexpr int kWorkers = 4;
  std::string dir = MakeTempDir();
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::vector<ChildProcess> children;
  for (int i = 0; i < kTests; ++i) {
    servers.push_back(std::make_unique<HttpServer>());
    std::string har = WriteFile(dir, "t" + std::to_string(i) + ".har",
                                HarText({{servers.back()->url("/a")}, {servers.back()->url("/b")}}));
    auto child = ChildProcess::Start({VelmicBinary(), "load", "-w", std::to_string(kWorkers), "-d",
                                      "3", "-u", influx_->url("/eight"), har});
    ASSERT_TRUE(child.ok()) << child.error.message();
    children.push_back(std::move(child.value));
  }
  std::set<std::string> ids;
  int64_t total = 0;
  for (int i = 0; i < kTests; ++i) {
    ASSERT_EQ(children[i].Wait(60), 0) << i << children[i].ReadStderr();
    const std::string id = LoggedRunID(children[i].ReadStderr());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{8}T[0-9]{6}Z-[0-9a-f]{6}"))) << id;
    ids.insert(id);
    const int64_t points = Count("eight", "test_result", id);
    const auto served = static_cast<int64_t>(servers[i]->request_count());
    EXPECT_LE(points, served) << i;
    EXPECT_GE(points + kWorkers, served) << i;
    EXPECT_GT(points, 100) << i;
    total += points;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kTests));
  EXPECT_EQ(total, Count("eight", "test_result"));
}

// The rows of `db`'s test_run points of `run`, oldest first.
std::vector<InfluxRow> RunPoints(const InfluxServer& influx, const std::string& db,
                                 const std::string& run) {
  return influx.Select(db, "SELECT * FROM test_run WHERE \"run\"='" + run + "'");
}

std::string Unquote(const std::string& json_string) {
  if (json_string.size() < 2) return json_string;
  return json_string.substr(1, json_string.size() - 2);
}

// What the start and end points hold: the archive and its hash, the
// origins replayed (retargeted, each once, in order), the set-up, the times
// and, at the end, the accounting of the results.
TEST_F(RunIdentity, StartAndEndPointsDescribeTheTest) {
  HttpServer one, two;
  std::string dir = MakeTempDir();
  // Recorded against other origins; --target sends the first to `two`.
  std::string har = WriteFile(dir, "t.har",
                              HarText({{"http://first.localhost/a"},
                                       {one.url("/b")},
                                       {"http://first.localhost/c"},
                                       {one.url("/d")}}));
  const std::string two_origin = "http://127.0.0.1:" + std::to_string(two.port());
  const std::string one_origin = "http://127.0.0.1:" + std::to_string(one.port());
  const std::string url = influx_->url("/fields");
  ProcessOptions po;
  po.env = {"TZ=UTC"};
  ProcessResult r = RunVelmic({"load", "-w", "3", "-d", "1500ms", "--run-id", "f1", "--target",
                               "http://first.localhost=" + two_origin, "-u", url, har},
                              po);
  ASSERT_EQ(r.status, 0) << r.err;
  ProcessResult sum = RunProcess({"sha256sum", har});
  ASSERT_EQ(sum.status, 0) << sum.err;
  const std::string sha = sum.out.substr(0, 64);

  std::vector<InfluxRow> rows = RunPoints(*influx_, "fields", "f1");
  ASSERT_EQ(rows.size(), 2u);
  const InfluxRow& start = rows[0];
  const InfluxRow& end = rows[1];
  for (const InfluxRow* row : {&start, &end}) {
    EXPECT_EQ(row->at("Archive"), "\"" + har + "\"");
    EXPECT_EQ(row->at("ArchiveSHA256"), "\"" + sha + "\"");
    EXPECT_EQ(row->at("Origins"), "\"" + two_origin + " " + one_origin + "\"");
    EXPECT_EQ(row->at("Workers"), "3");
    EXPECT_EQ(row->at("Duration"), "1500000000");
    EXPECT_EQ(row->at("Version"), std::string("\"") + kVersion + "\"");
    EXPECT_EQ(row->at("StartTime"), start.at("StartTime"));
    EXPECT_EQ(row->at("run"), "\"f1\"");
  }
  EXPECT_EQ(start.at("Event"), "\"start\"");
  EXPECT_EQ(end.at("Event"), "\"end\"");
  for (const char* end_only : {"EndTime", "Requests", "Recorded", "NotRecorded", "Ended"}) {
    EXPECT_EQ(start.at(end_only), "null") << end_only;
  }
  // No point has a Signal field, so the column is not there at all.
  EXPECT_EQ(end.count("Signal"), 0u);
  EXPECT_EQ(end.at("Ended"), "\"deadline\"");
  const std::regex time_text(R"("\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC")");
  EXPECT_TRUE(std::regex_match(start.at("StartTime"), time_text)) << start.at("StartTime");
  EXPECT_TRUE(std::regex_match(end.at("EndTime"), time_text)) << end.at("EndTime");

  // Every result made was recorded.
  const int64_t points = Count("fields", "test_result", "f1");
  EXPECT_GT(points, 10);
  EXPECT_EQ(end.at("Requests"), std::to_string(points));
  EXPECT_EQ(end.at("Recorded"), std::to_string(points));
  for (const char* lost : {"NotRecorded", "LostQueueFull", "LostTooLarge", "LostAbandoned",
                           "LostRejected", "LostUnanswered"}) {
    EXPECT_EQ(end.at(lost), "0") << lost;
  }
  // The start point stands at the test's start, before its first result;
  // the end point at its end, 1.5 s on, after its last.
  auto results = influx_->Select("fields", "SELECT * FROM test_result WHERE \"run\"='f1'");
  ASSERT_FALSE(results.empty());
  const int64_t t_start = std::stoll(start.at("time"));
  const int64_t t_end = std::stoll(end.at("time"));
  EXPECT_LT(t_start, std::stoll(results.front().at("time")));
  EXPECT_GT(t_end, std::stoll(results.back().at("time")));
  EXPECT_GE(t_end - t_start, 1500000000);
  EXPECT_LT(t_end - t_start, 3000000000);
}

// A test stopped by a signal says so in its end point.
TEST_F(RunIdentity, EndPointNamesTheStopSignal) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  auto child = ChildProcess::Start({VelmicBinary(), "load", "-w", "2", "-d", "60", "--run-id",
                                    "stopped", "-u", influx_->url("/sig"), har});
  ASSERT_TRUE(child.ok()) << child.error.message();
  ASSERT_TRUE(child.value.WaitForOutput("Starting load test", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(child.value.pid(), SIGINT);
  ASSERT_EQ(child.value.Wait(30), 128 + SIGINT) << child.value.ReadStderr();
  std::vector<InfluxRow> rows = RunPoints(*influx_, "sig", "stopped");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("Event"), "\"end\"");
  EXPECT_EQ(rows[1].at("Ended"), "\"signal\"");
  EXPECT_EQ(rows[1].at("Signal"), "\"SIGINT\"");
  EXPECT_EQ(rows[1].at("Recorded"), std::to_string(Count("sig", "test_result", "stopped")));
  EXPECT_EQ(Unquote(rows[1].at("Archive")), har);
}

// A stand-in for InfluxDB that creates the database as a real one does and
// answers each write as `answer` says for its measurement; the bodies of
// the test_run writes it took are kept.
struct RunSink {
  HttpServer server;
  std::mutex mu;
  std::vector<std::string> runs_taken;

  explicit RunSink(int results_status, int runs_status) {
    server.SetHandler([this, results_status, runs_status](const RecordedRequest& r) {
      if (r.target.rfind("/query?", 0) == 0) {
        Response ok = Response::Text(200, R"({"results":[{"statement_id":0}]})");
        ok.headers = {"Content-Type: application/json"};
        return ok;
      }
      const bool run = r.body.rfind("test_run,", 0) == 0;
      const int status = run ? runs_status : results_status;
      if (run && status == 204) {
        std::lock_guard<std::mutex> lock(mu);
        runs_taken.push_back(r.body);
      }
      return Response::Text(status, status == 204 ? "" : R"({"error":"no"})");
    });
  }
};

// A test_run point InfluxDB refuses is one warning line and not the test's
// failure; results InfluxDB rejects end the test, and its end point says so.
TEST(RunPoints, RefusedPointsAndRejectedResults) {
  struct Case {
    const char* name;
    int results_status, runs_status;
    int exit_status;
    size_t warnings;      // "did not record the test's" lines
    const char* ended;    // the end point's Ended; "" when none was taken
  } cases[] = {
      {"test_run refused", 204, 400, 0, 2, ""},
      {"results rejected", 400, 204, 1, 0, "rejected"},
  };
  for (const Case& c : cases) {
    HttpServer server;
    RunSink sink(c.results_status, c.runs_status);
    std::string dir = MakeTempDir();
    std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
    ProcessResult r = RunVelmic(
        {"load", "-w", "2", "-d", "1", "--run-id", "r", "-u", sink.server.url("/velmic"), har});
    EXPECT_EQ(r.status, c.exit_status) << c.name << r.err;
    size_t warnings = 0;
    for (size_t at = r.err.find("did not record the test's"); at != std::string::npos;
         at = r.err.find("did not record the test's", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings) << c.name << r.err;
    if (c.warnings > 0) {
      EXPECT_THAT(r.err, HasSubstr("level=warning msg=\"InfluxDB did not record the test's "
                                   "start: {\\\"error\\\":\\\"no\\\"}\""))
          << c.name << r.err;
    }
    std::lock_guard<std::mutex> lock(sink.mu);
    if (*c.ended == '\0') {
      EXPECT_TRUE(sink.runs_taken.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sink.runs_taken.size(), 2u) << c.name;
    std::string both = sink.runs_taken[0] + sink.runs_taken[1];
    EXPECT_THAT(both, HasSubstr("Event=\"start\"")) << c.name;
    EXPECT_THAT(both, HasSubstr(std::string("Ended=\"") + c.ended + "\",Event=\"end\""))
        << c.name;
  }
}

// A bad run id stops load before anything is read or sent.
TEST(RunIdentityUsage, BadRunIDIsAUsageError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"on the command line", {"load", "--run-id", "a b", "missing.har"}, {},
       "velmic: --run-id: a run id is 1 to 128 letters, digits, '.', '_', ':' or '-' (got a b)\n"},
      {"in the environment", {"load", "missing.har"}, {"VELMIC_RUN_ID=x,y"},
       "velmic: VELMIC_RUN_ID: a run id is 1 to 128 letters, digits, '.', '_', ':' or '-' "
       "(got x,y)\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions po;
    po.env = c.env;
    ProcessResult r = RunVelmic(c.args, po);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_THAT(r.out, HasSubstr("Incorrect Usage.")) << c.name;
  }
}

}  // namespace
}  // namespace velmic::testing
