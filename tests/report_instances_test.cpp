// report across the instances of one run: instances of `load` started
// together against a loopback server record into a real InfluxDB (skipped
// only where influxd is missing), and the report adds them up, shows a row
// per instance and fails when one is missing or did not end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/influxdb.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kDb[] = "byinst";

// Every end-to-end test here shares one server; each uses runs of its own.
class ReportInstances : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (InfluxServer::Installed()) influx_ = InfluxServer::Start().release();
  }
  static void TearDownTestSuite() {
    delete influx_;
    influx_ = nullptr;
  }
  void SetUp() override {
    if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
    ASSERT_NE(influx_, nullptr);
    har_ = WriteFile(MakeTempDir(), "t.har", HarText({{server_.url("/a")}, {server_.url("/b")}}));
  }

  // Instance `i` of `count` of run `run`, replaying for `duration`.
  ChildProcess StartInstance(const std::string& run, int i, int count,
                             const std::string& duration) {
    auto child =
        ChildProcess::Start({VelmicBinary(), "load", "--instances", std::to_string(count),
                             "--instance", std::to_string(i), "--run-id", run, "-w", "6", "-d",
                             duration, "-u", influx_->url(std::string("/") + kDb), har_});
    EXPECT_TRUE(child.ok()) << child.error.message();
    return std::move(child.value);
  }

  // The number a count query over the run's points of `measure` finds.
  int64_t Count(const std::string& measure, const std::string& field, const std::string& where) {
    auto rows = influx_->Select(kDb, "SELECT count(\"" + field + "\") FROM " + measure + where);
    return rows.empty() ? 0 : std::stoll(rows[0].at("count"));
  }

  ProcessResult Report(const std::string& run, std::vector<std::string> more) {
    std::vector<std::string> args = {"report", "-u", influx_->url(std::string("/") + kDb), "--run",
                                     run};
    args.insert(args.end(), more.begin(), more.end());
    return RunVelmic(args);
  }

  static InfluxServer* influx_;
  HttpServer server_;
  std::string har_;
};

InfluxServer* ReportInstances::influx_ = nullptr;

std::string InstanceWhere(const std::string& run, int i) {
  return " WHERE \"run\"='" + run + "' AND \"instance\"='" + std::to_string(i) + "'";
}

// The requests column of each row of the instance table, by instance.
std::map<std::string, int64_t> TableRequests(const std::string& text) {
  std::map<std::string, int64_t> out;
  const size_t at = text.find("\ninstance  requests");
  if (at == std::string::npos) return out;
  std::istringstream in(text.substr(at + 1));
  std::string line;
  std::getline(in, line);  // the heading
  const std::regex row(R"(^(\S+) +([0-9]+) +[0-9.]+ +\S+ +\S+ +\S+ +\S+ +\S+$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) break;
    out[m[1]] = std::stoll(m[2]);
  }
  return out;
}

TEST_F(ReportInstances, RowsCountEachInstanceAndTheRunAddsThemUp) {
  const std::string run = "three";
  std::vector<ChildProcess> children;
  for (int i = 0; i < 3; ++i) children.push_back(StartInstance(run, i, 3, "1s"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(children[i].Wait(60), 0) << children[i].ReadStderr();

  std::map<std::string, int64_t> points;
  int64_t total = 0, made = 0;
  for (int i = 0; i < 3; ++i) {
    points[std::to_string(i)] = Count("test_result", "Status", InstanceWhere(run, i));
    EXPECT_GT(points[std::to_string(i)], 0) << i;
    total += points[std::to_string(i)];
    auto end = influx_->Select(
        kDb, "SELECT \"Requests\" FROM test_run" + InstanceWhere(run, i) + " AND \"Event\"='end'");
    ASSERT_EQ(end.size(), 1u) << i;
    made += std::stoll(end[0].at("Requests"));
  }

  ProcessResult text = Report(run, {"--by", "instance"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(TableRequests(text.out), points) << text.out;
  EXPECT_THAT(text.out, HasSubstr("Run:      three\n"));
  EXPECT_TRUE(
      std::regex_search(text.out, std::regex("[ \n]" + std::to_string(total) + " requests, ")))
      << text.out;
  EXPECT_TRUE(std::regex_search(
      text.out, std::regex("\ninstances: 3 of 3, starts within [0-9]+ ms, ends within [0-9]+ ms\n"
                           "Starts in s after the run's first request; latency in ms.\n\n")))
      << text.out;
  // Workers are the instances' shares added up: 2 + 2 + 2.
  EXPECT_THAT(text.out, HasSubstr("Workers:  6, for 1s"));
  std::istringstream lines(text.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

  // The run's record is every instance's end point added up, not the last one read.
  ProcessResult json = Report(run, {"--by", "instance", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"requests\": " + std::to_string(made) +
                                  ",\n    \"recorded\": " + std::to_string(made)));
  EXPECT_THAT(json.out, HasSubstr("\"complete\": true"));
  EXPECT_THAT(json.out, HasSubstr("  \"instances\": {\n    \"ended\": 3,\n    \"expected\": 3,"));
  for (const auto& [name, n] : points) {
    EXPECT_THAT(json.out, HasSubstr("{\"instance\": \"" + name +
                                    "\", \"ended\": true, "
                                    "\"requests\": " +
                                    std::to_string(n) + ","));
  }
  ProcessResult list =
      RunVelmic({"report", "-u", influx_->url(std::string("/") + kDb), "--list-runs"});
  EXPECT_TRUE(std::regex_search(list.out,
                                std::regex("\nthree +[^ ]+ +1s +6 +" + std::to_string(made) + " ")))
      << list.out;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a line of standard error
  } cases[] = {
      {"all there", {"--expect-instances", "3", "--fail-if", "instances<3"}, 0, ""},
      {"one more expected",
       {"--expect-instances", "4"},
       1,
       "msg=\"Run three: expected 4 instances, 3 ran and ended: instance 3 left no record\""},
      {"a condition on instances",
       {"--fail-if", "instances<4"},
       99,
       "Threshold failed: instances<4: instances = 3 of 3\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Report(run, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    EXPECT_THAT(r.out, HasSubstr("requests, ")) << c.name << ": the report is written still";
  }
}

TEST_F(ReportInstances, AnInstanceKilledBeforeItsEndLeavesTheRunIncomplete) {
  const std::string run = "killed";
  ChildProcess a = StartInstance(run, 0, 3, "1s");
  ChildProcess b = StartInstance(run, 1, 3, "1s");
  ChildProcess c = StartInstance(run, 2, 3, "60s");
  ASSERT_EQ(a.Wait(60), 0) << a.ReadStderr();
  ASSERT_EQ(b.Wait(60), 0) << b.ReadStderr();
  // Killed once some of its results are in, as a lost machine would stop it.
  for (int tries = 0; tries < 100 && Count("test_result", "Status", InstanceWhere(run, 2)) == 0;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(kill(c.pid(), SIGKILL), 0);
  EXPECT_EQ(c.Wait(10), 128 + SIGKILL);
  const int64_t killed_points = Count("test_result", "Status", InstanceWhere(run, 2));

  ProcessResult text = Report(run, {"--by", "instance"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Run:      killed (INCOMPLETE)\n"
                                  "          the end point of instance 2 is missing: cut off, or "
                                  "still running\n"));
  EXPECT_THAT(text.out, HasSubstr("\ninstances: 2 of 3, starts within "));
  EXPECT_THAT(text.out, HasSubstr("\nInstance 2 did not end.\n"));
  EXPECT_EQ(TableRequests(text.out)["2"], killed_points) << text.out;

  ProcessResult expect = Report(run, {"--expect-instances", "3"});
  EXPECT_EQ(expect.status, 1) << expect.err;
  EXPECT_THAT(expect.err, HasSubstr("msg=\"Run killed: expected 3 instances, 2 ran and ended: "
                                    "instance 2 did not end\""));
  ProcessResult lost = Report(run, {"--fail-if", "lost>0", "--fail-if", "instances<3"});
  EXPECT_EQ(lost.status, 99) << lost.err;
  EXPECT_THAT(lost.err, HasSubstr("lost>0: lost = unknown (the run's end point is missing)"));
  EXPECT_THAT(lost.err, HasSubstr("instances<3: instances = 2 of 3"));
}

}  // namespace
}  // namespace velmic::testing
