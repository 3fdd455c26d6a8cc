// `velmic load --rate` end to end: the open model's arrivals as the server
// sees them, the arrivals missed when every pass is in flight, and the
// schedule each recorded point carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/influxdb.h"
#include "support/point_time.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;

std::string Unquote(const std::string& s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

// A URL nothing answers on, for a sink that is not there.
std::string NoSink() {
  HttpServer gone;
  return gone.url("/off");
}

// The server sees the passes start at the rate, second by second, and no
// more than -w of them at once: with a server slower than the cap allows,
// the arrivals beyond it are missed, shown at the end, and a condition on
// them fails the test.
TEST(LoadRate, ArrivalsComeAtTheRateAndThoseBeyondTheCapAreMissed) {
  HttpServer server;
  server.SetRecording(true);
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/first")}, {server.url("/second")}}));
  auto run = RunVelmic({"load", "--rate", "40", "-w", "10", "-d", "3", "-u", NoSink(), har});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Starting load test at 40 passes/s, at most 10 in flight. Duration 3s."));
  EXPECT_THAT(run.err, HasSubstr("Missed:   0 arrivals found -w passes in flight"));
  EXPECT_THAT(run.err, HasSubstr("From schedule  p50"));
  std::vector<std::chrono::steady_clock::time_point> firsts;
  for (const RecordedRequest& r : server.requests()) {
    if (r.target == "/first") firsts.push_back(r.received_at);
  }
  std::sort(firsts.begin(), firsts.end());
  ASSERT_GE(firsts.size(), 100u);
  EXPECT_LE(firsts.size(), 121u);
  std::map<int64_t, int> per_second;
  for (const auto& t : firsts) {
    ++per_second[std::chrono::duration_cast<std::chrono::seconds>(t - firsts.front()).count()];
  }
  for (int64_t s : {0, 1, 2}) {
    EXPECT_NEAR(per_second[s], 40, 6) << "second " << s;
  }

  Response slow = Response::Text(200, "ok");
  slow.delay = std::chrono::milliseconds(400);
  server.SetResponse(slow);
  auto held = RunVelmic({"load", "--rate", "20", "-w", "2", "-d", "2", "-u", NoSink(),
                         "--fail-if", "missed>0", har});
  EXPECT_EQ(held.status, 99) << held.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(held.err, m,
                                std::regex("Missed:   ([0-9]+) arrivals found -w passes in flight")))
      << held.err;
  // Two passes of 0.8 s in flight at once take 5 of every 16 arrivals.
  EXPECT_GE(std::stoi(m[1]), 20);
  EXPECT_THAT(held.err, HasSubstr("Threshold failed: missed>0: missed = " + std::string(m[1])));

  // Without --rate nothing is missed and nothing of the schedule is shown.
  server.SetResponse(Response::Text(200, "ok"));
  auto closed = RunVelmic({"load", "-w", "2", "-d", "1", "-u", NoSink(), "--fail-if", "missed>0", har});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_THAT(closed.err, ::testing::Not(HasSubstr("Missed")));
  EXPECT_THAT(closed.err, ::testing::Not(HasSubstr("From schedule")));
}

// The requests to `path` in each whole second from the first one.
std::map<int64_t, int> PerSecond(const HttpServer& server, const std::string& path) {
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const RecordedRequest& r : server.requests()) {
    if (r.target == path) at.push_back(r.received_at);
  }
  std::map<int64_t, int> out;
  if (at.empty()) return out;
  const auto first = *std::min_element(at.begin(), at.end());
  for (const auto& t : at) {
    ++out[std::chrono::duration_cast<std::chrono::seconds>(t - first).count()];
  }
  return out;
}

// Stages move the load as they say: with --rate the passes per second,
// without it the workers, who start and stop at pass boundaries; -d is
// the stages' sum.
TEST(LoadRate, StagesRampTheRateOrTheWorkers) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  auto open = RunVelmic({"load", "--rate", "1", "--stage", "0s:20", "--stage", "1s:20", "--stage",
                         "0s:60", "--stage", "1s:60", "-w", "20", "-u", NoSink(), har});
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_THAT(open.err, HasSubstr("Starting load test in 4 stages up to 60 passes/s. Duration 2s."));
  std::map<int64_t, int> rate = PerSecond(server, "/a");
  EXPECT_NEAR(rate[0], 20, 4);
  EXPECT_NEAR(rate[1], 60, 6);

  // A worker's pass is one request of 100 ms: one worker makes 10 a
  // second, four make 40.
  server.ClearRequests();
  Response slow = Response::Text(200, "ok");
  slow.delay = std::chrono::milliseconds(100);
  server.SetResponse(slow);
  auto closed = RunVelmic({"load", "--stage", "0s:1", "--stage", "1s:1", "--stage", "0s:4",
                           "--stage", "1s:4", "-u", NoSink(), har});
  ASSERT_EQ(closed.status, 0) << closed.err;
  EXPECT_THAT(closed.err, HasSubstr("Starting load test in 4 stages up to 4 workers. Duration 2s."));
  std::map<int64_t, int> workers = PerSecond(server, "/a");
  EXPECT_NEAR(workers[0], 10, 3);
  EXPECT_NEAR(workers[1], 40, 8);
}

// An archive of `urls`, each entry started `gaps_ms` after the one before
// (as recorded), the first at a fixed instant.
std::string GappedHar(const std::vector<std::string>& urls, const std::vector<int>& gaps_ms) {
  std::string out = R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)";
  int64_t at_ms = 0;
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) at_ms += gaps_ms[i - 1];
    char when[64];
    std::snprintf(when, sizeof when, "2024-01-01T00:00:%02lld.%03lldZ",
                  static_cast<long long>(at_ms / 1000), static_cast<long long>(at_ms % 1000));
    if (i > 0) out += ",";
    out += std::string(R"({"startedDateTime":")") + when +
           R"(","time":1,"request":{"method":"GET","url":")" + urls[i] +
           R"(","httpVersion":"HTTP/1.1","headers":[],"cookies":[],"queryString":[],)"
           R"("headersSize":-1,"bodySize":0},"response":{"status":200,"statusText":"OK",)"
           R"("httpVersion":"HTTP/1.1","headers":[],"cookies":[],"content":{"size":0,)"
           R"("mimeType":"text/plain"},"redirectURL":"","headersSize":-1,"bodySize":0},)"
           R"("cache":{},"timings":{"send":0,"wait":0,"receive":0}})";
  }
  return out + "]}}";
}

// The time from the first request to `from` to the next one to `to`, on
// the server's clock.
std::chrono::milliseconds GapAtServer(const HttpServer& server, const std::string& from,
                                      const std::string& to) {
  std::vector<RecordedRequest> got = server.requests();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].target != from) continue;
    for (size_t j = i + 1; j < got.size(); ++j) {
      if (got[j].target == to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(got[j].received_at -
                                                                     got[i].received_at);
      }
    }
  }
  return std::chrono::milliseconds(-1);
}

// Think time pauses between a pass's entries: the recorded gaps of 500 ms
// or more (divided by the speed), or a fixed time, never before a pass's
// first entry; the pauses are not in the requests' latency.
TEST(LoadRate, ThinkTimePausesBetweenEntriesOutsideTheLatency) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "gaps.har",
                              GappedHar({server.url("/a"), server.url("/b"), server.url("/c")},
                                        {800, 100}));
  auto recorded = RunVelmic({"load", "-w", "1", "-d", "1500ms", "--think", "recorded:2", "-u",
                             NoSink(), har});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NEAR(GapAtServer(server, "/a", "/b").count(), 400, 60);  // 800 ms at twice the speed
  EXPECT_LT(GapAtServer(server, "/b", "/c").count(), 60);         // 100 ms: the browser's pace
  EXPECT_LT(GapAtServer(server, "/c", "/a").count(), 60);         // the next pass starts at once
  std::smatch p50;
  ASSERT_TRUE(std::regex_search(recorded.err, p50, std::regex("\ntotal +([0-9.]+) "))) << recorded.err;
  EXPECT_LT(std::stod(p50[1]), 50);

  server.ClearRequests();
  auto fixed = RunVelmic({"load", "--rate", "2", "-w", "4", "-d", "1", "--think", "300ms", "-u",
                          NoSink(), har});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_NEAR(GapAtServer(server, "/a", "/b").count(), 300, 60);
  EXPECT_NEAR(GapAtServer(server, "/b", "/c").count(), 300, 60);
}

class LoadRateWithInflux : public WithInflux {};

// Every point says when its request was to start: a pass's first request
// on the even grid of the rate, a later one at the end of the one before,
// never after its start.  The closed model's points carry it too.  The
// run's points say the rate and the arrivals missed.
TEST_F(LoadRateWithInflux, PointsCarryTheirScheduledTime) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/first")}, {server.url("/second")}}));
  auto open = RunVelmic({"load", "--rate", "20", "-w", "4", "-d", "2", "-u", influx_->url("/open"), har});
  ASSERT_EQ(open.status, 0) << open.err;
  auto rows = influx_->Select("open", "SELECT * FROM test_result");
  std::vector<int64_t> firsts;
  std::map<int64_t, int64_t> end_of;  // a first request's EndTime, by itself
  std::vector<int64_t> seconds_scheduled;
  for (const auto& row : rows) {
    const int64_t scheduled = TimeOf(row.at("ScheduledTime"));
    const int64_t start = TimeOf(row.at("StartTime"));
    EXPECT_LE(scheduled, start) << row.at("URL");
    if (Unquote(row.at("URL")) == server.url("/first")) {
      firsts.push_back(scheduled);
      end_of[TimeOf(row.at("EndTime"))] = scheduled;
    } else {
      seconds_scheduled.push_back(scheduled);
    }
  }
  ASSERT_GE(firsts.size(), 35u);
  std::sort(firsts.begin(), firsts.end());
  for (size_t i = 0; i < firsts.size(); ++i) {
    const int64_t off = (firsts[i] - firsts.front()) % 50'000'000;
    // The wall clock is read beside the steady one: a few microseconds.
    EXPECT_TRUE(off < 100'000 || off > 50'000'000 - 100'000) << "arrival " << i << " off " << off;
  }
  for (int64_t s : seconds_scheduled) EXPECT_EQ(end_of.count(s), 1u) << s;

  auto runs = influx_->Select("open", "SELECT * FROM test_run");
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) {
    EXPECT_EQ(r.at("Rate"), "20");
    if (Unquote(r.at("Event")) == "end") {
      EXPECT_EQ(r.at("Missed"), "0");
    } else {
      EXPECT_EQ(r.at("Missed"), "null");
    }
  }

  // The report of the run shows the times from the schedule as the load
  // test's end did, and judges missed.
  std::smatch run_id;
  ASSERT_TRUE(std::regex_search(open.err, run_id, std::regex("Run ID: ([0-9A-Za-z-]+)")));
  auto report = RunVelmic({"report", "-u", influx_->url("/open"), "--run", run_id[1],
                           "--fail-if", "missed>0"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_THAT(report.out, HasSubstr("From schedule  p50"));
  EXPECT_THAT(report.out, HasSubstr("Missed:   0 arrivals found -w passes in flight"));

  auto closed = RunVelmic({"load", "-w", "2", "-d", "1", "-u", influx_->url("/closed"), har});
  ASSERT_EQ(closed.status, 0) << closed.err;
  auto closed_rows = influx_->Select("closed", "SELECT * FROM test_result");
  ASSERT_GT(closed_rows.size(), 10u);
  for (const auto& row : closed_rows) {
    EXPECT_LE(TimeOf(row.at("ScheduledTime")), TimeOf(row.at("StartTime")));
  }
  for (const auto& r : influx_->Select("closed", "SELECT * FROM test_run")) {
    EXPECT_EQ(r.count("Rate"), 0u);
    EXPECT_EQ(r.count("Missed"), 0u);
  }
  auto closed_report = RunVelmic({"report", "-u", influx_->url("/closed")});
  EXPECT_EQ(closed_report.status, 0) << closed_report.err;
  EXPECT_THAT(closed_report.out, ::testing::Not(HasSubstr("From schedule")));
}

// Two instances of one run at one rate: each takes every other arrival of
// the run's schedule, so their passes interleave into one even schedule.
TEST_F(LoadRateWithInflux, InstancesInterleaveIntoOneSchedule) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  const std::string at = report::FormatRfc3339(WallNow() + 1'500'000'000, 3);
  std::vector<ChildProcess> children;
  for (int i = 0; i < 2; ++i) {
    auto child = ChildProcess::Start({VelmicBinary(), "load", "--instances", "2", "--instance",
                                      std::to_string(i), "--run-id", "r2", "--rate", "20", "-w",
                                      "4", "-d", "2", "--start-at", at, "-u", influx_->url("/inst"),
                                      har});
    ASSERT_TRUE(child.ok()) << child.error.message();
    children.push_back(std::move(child.value));
  }
  for (auto& c : children) ASSERT_EQ(c.Wait(60), 0) << c.ReadStderr();
  std::vector<std::pair<int64_t, std::string>> arrivals;
  for (const auto& row : influx_->Select("inst", "SELECT * FROM test_result")) {
    arrivals.emplace_back(TimeOf(row.at("ScheduledTime")), row.at("instance"));
  }
  std::sort(arrivals.begin(), arrivals.end());
  ASSERT_GE(arrivals.size(), 35u);
  for (size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(arrivals[i].first - arrivals[i - 1].first), 50e6, 1e6)
        << "arrival " << i;
    EXPECT_NE(arrivals[i].second, arrivals[i - 1].second) << "arrival " << i;
  }
}

}  // namespace
}  // namespace velmic::testing
