// `velmic load` and `velmic report` against InfluxDB 2.x and 3.x, as
// stand-ins that answer as their 1.x endpoints do, and the precision of the
// writes against a real InfluxDB 1.x.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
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
using V = FakeInflux::Version;

constexpr char kToken[] = "tok-77d1e2b";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A load test records into 2.x and 3.x with the token from the option or
// from INFLUX_TOKEN, every point at the time it was made; a 2.x bucket that
// does not exist ends the test at the first write with the server's answer.
TEST(InfluxVersions, LoadRecordsWithAToken) {
  HttpServer server;
  server.SetRecording(false);
  const std::string har = WriteFile(MakeTempDir(), "t.har", HarText({{server.url("/a")}}));
  struct Case {
    const char* name;
    V version;
    bool option;  // the token on the command line, else in INFLUX_TOKEN
    bool bucket_exists;
    int status;
  } cases[] = {
      {"2.x, --influx-token", V::k2, true, true, 0},
      {"2.x, INFLUX_TOKEN", V::k2, false, true, 0},
      {"3.x, --influx-token", V::k3, true, true, 0},
      {"2.x, no such bucket", V::k2, true, false, 1},
  };
  for (const auto& c : cases) {
    FakeInflux influx;
    influx.Emulate(c.version, kToken, c.bucket_exists);
    std::vector<std::string> args = {"load", "-w", "2", "-d", "1", "-u", influx.url("/velmic")};
    ProcessOptions opts;
    if (c.option) {
      args.insert(args.end(), {"--influx-token", kToken});
    } else {
      opts.env.push_back(std::string("INFLUX_TOKEN=") + kToken);
    }
    args.push_back(har);
    const int64_t t0 = NowNs();
    ProcessResult r = RunVelmic(args, opts);
    const int64_t t1 = NowNs();
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("level=warning msg=\"InfluxDB does not create databases (not "
                                 "implemented: CREATE DATABASE): taking database velmic to exist; "
                                 "the first write will tell\""))
        << c.name;
    EXPECT_THAT(r.err, Not(HasSubstr(kToken))) << c.name;
    for (const auto& req : influx.requests()) {
      EXPECT_EQ(req.Header("Authorization"), std::string("Token ") + kToken) << c.name;
    }
    if (!c.bucket_exists) {
      EXPECT_THAT(r.err, HasSubstr("level=fatal msg=\"Error:  {\\\"code\\\":\\\"not found\\\""))
          << c.name;
      EXPECT_TRUE(influx.points().empty()) << c.name;
      continue;
    }
    auto points = influx.points();
    EXPECT_GT(points.size(), 10u) << c.name;
    for (const auto& [stamp, line] : points) {
      const int64_t ns = std::stoll(stamp);
      EXPECT_TRUE(ns >= t0 && ns <= t1)
          << c.name << ": " << stamp << " not in [" << t0 << ", " << t1 << "]";
    }
  }
}

// The report reads 2.x and 3.x back with the token; without it, one line
// naming the refusal and status 1.
TEST(InfluxVersions, ReportReadsWithAToken) {
  const std::string answer =
      R"({"results":[{"statement_id":0,"series":[{"name":"test_result",)"
      R"("columns":["time","StartTime","EndTime","Status","URL"],"values":[)"
      R"([1767225600100000000,"2026-01-01 00:00:00.1 +0000 UTC","2026-01-01 00:00:00.105 +0000 UTC",200,"http://h.localhost/a"],)"
      R"([1767225601000000000,"2026-01-01 00:00:01 +0000 UTC","2026-01-01 00:00:01.01 +0000 UTC",200,"http://h.localhost/a"])"
      R"(]}]}]})";
  for (V v : {V::k2, V::k3}) {
    FakeInflux influx;
    influx.Emulate(v, kToken);
    influx.SetQueryAnswer(answer);
    const std::vector<std::string> args = {"report",
                                           "-u",
                                           influx.url("/velmic"),
                                           "--from",
                                           "2026-01-01T00:00:00Z",
                                           "--to",
                                           "2026-01-01T00:00:03Z"};
    ProcessOptions with;
    with.env.push_back(std::string("INFLUX_TOKEN=") + kToken);
    ProcessResult r = RunVelmic(args, with);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("2 requests")) << r.out;
    for (const auto& req : influx.requests()) {
      EXPECT_EQ(req.Header("Authorization"), std::string("Token ") + kToken);
    }
    ProcessOptions without;
    without.unset_env.push_back("INFLUX_TOKEN");
    r = RunVelmic(args, without);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("level=error msg=\"Cannot read results from InfluxDB: InfluxDB "
                                 "answered with status 401\""));
  }
}

// A real InfluxDB 1.x takes the writes' precision ns: every point lands at
// the time it was made.
TEST(InfluxVersions, RealInfluxDB1StoresNanosecondStampsAtTheirTime) {
  if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
  auto influx = InfluxServer::Start();
  ASSERT_NE(influx, nullptr);
  HttpServer server;
  server.SetRecording(false);
  const std::string har = WriteFile(MakeTempDir(), "t.har", HarText({{server.url("/a")}}));
  const int64_t t0 = NowNs();
  ProcessResult r = RunVelmic({"load", "-w", "2", "-d", "1", "-u", influx->url("/velmic"), har});
  const int64_t t1 = NowNs();
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = influx->Select("velmic", "SELECT * FROM test_result");
  ASSERT_GT(rows.size(), 10u);
  for (const auto& row : rows) {
    const int64_t ns = std::stoll(row.at("time"));
    EXPECT_TRUE(ns >= t0 && ns <= t1) << row.at("time") << " not in [" << t0 << ", " << t1 << "]";
  }
}

}  // namespace
}  // namespace velmic::testing
