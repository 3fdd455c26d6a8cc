// `velmic load` end to end: the binary against loopback HTTP servers, with a
// private InfluxDB to record into (skipped only where influxd is missing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/influxdb.h"
#include "support/nginx.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port that refuses every connection while the test runs.
int DeadPort() {
  static const RefusingPort refusing;
  return refusing.port();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Unquote(const std::string& json_string) {
  EXPECT_GE(json_string.size(), 2u);
  return json_string.substr(1, json_string.size() - 2);
}

struct LoadRun {
  ProcessResult result;
  std::chrono::milliseconds elapsed;
};

LoadRun Load(const std::vector<std::string>& args) {
  auto t0 = std::chrono::steady_clock::now();
  LoadRun r;
  r.result = RunVelmic(args);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t0);
  return r;
}

// An InfluxDB stand-in: creation answered as a real server does, writes as
// the test says.
void ServeSinkWith(HttpServer& sink, std::function<Response(const RecordedRequest&)> write) {
  sink.SetHandler([write](const RecordedRequest& r) {
    if (r.target.rfind("/query?", 0) == 0) {
      Response ok = Response::Text(200, R"({"results":[{"statement_id":0}]})");
      ok.headers = {"Content-Type: application/json"};
      return ok;
    }
    return write(r);
  });
}

void ServeSink(HttpServer& sink, Response write_answer) {
  ServeSinkWith(sink, [write_answer](const RecordedRequest&) { return write_answer; });
}

// Answers every request with 200 after 20 ms, so that tests count few results.
void AnswerSlowly(HttpServer& server) {
  Response slow = Response::Text(200, "ok");
  slow.delay = std::chrono::milliseconds(20);
  server.SetResponse(slow);
}

class LoadWithInflux : public WithInflux {};

// Every request that completed before the deadline is one point, with the
// fields and types of the record, and the credentials of the URL never show.
TEST_F(LoadWithInflux, RecordsOnePointPerCompletedRequest) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    return r.target == "/missing" ? Response::Text(404, "no") : Response::Text(200, "ok");
  });
  const int dead = DeadPort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(dead) + "/refused";
  std::string dir = MakeTempDir();
  std::string har = WriteFile(
      dir, "t.har", HarText({{server.url("/ok")}, {server.url("/missing")}, {refused}}));
  const std::string url = "http://ann:pa55word@127.0.0.1:" + std::to_string(influx_->port()) +
                          "/velmic";
  auto t_start = std::chrono::system_clock::now();
  LoadRun run = Load({"--debug", "load", "-w", "3", "-d", "3", "-u", url, har});
  auto t_end = std::chrono::system_clock::now();
  const auto& res = run.result;
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "\nTimeout of 3.0s elapsed. Terminating load test.\n");
  EXPECT_THAT(res.err, HasSubstr("Starting load test with 3 workers. Duration 3s."));
  EXPECT_THAT(res.err, HasSubstr("Recording results to InfluxDB: http://ann:xxxxx@127.0.0.1:"));
  EXPECT_THAT(res.err, HasSubstr("level=debug msg=\"Query: CREATE DATABASE \\\"velmic\\\"\""));
  EXPECT_THAT(res.err, HasSubstr("Writing batch points to InfluxDB..."));
  EXPECT_THAT(res.err + res.out, Not(HasSubstr("pa55word")));
  // Debug lines name worker and pass; the second pass of a worker is 1.
  EXPECT_TRUE(std::regex_search(
      res.err, std::regex("msg=\"\\[2,0\\] " + server.url("/missing") + " 404 [0-9]+ms\"")));
  EXPECT_TRUE(std::regex_search(
      res.err, std::regex("msg=\"\\[0,1\\] " + server.url("/ok") + " 200 [0-9]+ms\"")));
  // The refused entry: an error line, no debug line.
  EXPECT_THAT(res.err, HasSubstr("level=error msg=\"Get \\\"" + refused + "\\\": "));
  EXPECT_THAT(res.err, Not(HasSubstr("] " + refused + " ")));
  EXPECT_GE(run.elapsed, std::chrono::seconds(3));

  std::map<std::string, size_t> served;
  for (const auto& r : server.requests()) ++served[r.target];
  ASSERT_GT(served["/ok"], 3u);

  auto rows = influx_->Select("velmic", "SELECT * FROM test_result");
  std::map<std::string, size_t> points;
  std::map<std::string, std::set<std::string>> statuses;
  std::map<std::string, std::set<std::string>> errors;
  const std::regex time_text(
      "\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{0,8}[1-9])? [+-][0-9]{4} "
      "[A-Za-z0-9+-]+\"");
  const int64_t lo = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         t_start.time_since_epoch()).count();
  const int64_t hi = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         t_end.time_since_epoch()).count();
  for (const auto& row : rows) {
    std::string u = Unquote(row.at("URL"));
    ++points[u];
    statuses[u].insert(row.at("Status"));
    // Why a request got no response is the point's Error; an answered one
    // has none.
    errors[u].insert(row.at("Error"));
    EXPECT_TRUE(std::regex_match(row.at("StartTime"), time_text)) << row.at("StartTime");
    EXPECT_TRUE(std::regex_match(row.at("EndTime"), time_text)) << row.at("EndTime");
    EXPECT_GE(std::stoll(row.at("Latency")), 0);
    // The point's time is when its result was made, sent in nanoseconds.
    int64_t t = std::stoll(row.at("time"));
    EXPECT_GE(t, lo);
    EXPECT_LE(t, hi);
  }
  // A worker may have a request in flight at the deadline; it is not
  // recorded.  Everything else is, exactly once.
  for (const std::string path : {"/ok", "/missing"}) {
    size_t p = points[server.url(path)];
    EXPECT_LE(p, served[path]) << path;
    EXPECT_GE(p + 3, served[path]) << path;
  }
  EXPECT_GE(points[server.url("/ok")] + points[server.url("/missing")] + 3,
            served["/ok"] + served["/missing"]);
  EXPECT_EQ(statuses[server.url("/ok")], std::set<std::string>{"200"});
  EXPECT_EQ(statuses[server.url("/missing")], std::set<std::string>{"404"});
  EXPECT_EQ(statuses[refused], std::set<std::string>{"0"});
  EXPECT_GT(points[refused], 0u);
  EXPECT_EQ(errors[server.url("/ok")], std::set<std::string>{"null"});
  EXPECT_EQ(errors[server.url("/missing")], std::set<std::string>{"null"});
  EXPECT_EQ(errors[refused], std::set<std::string>{"\"connection refused\""});

  auto keys = influx_->Query("velmic", "SHOW FIELD KEYS FROM test_result");
  ASSERT_TRUE(keys.ok()) << keys.error.message();
  EXPECT_THAT(keys.value,
              HasSubstr(R"("values":[["EndTime","string"],["Error","string"],["Latency","integer"],)"
                        R"(["ScheduledTime","string"],["StartTime","string"],["Status","integer"],)"
                        R"(["URL","string"]])"));
}

// A pass longer than the test: what it measured is still recorded.
TEST_F(LoadWithInflux, UnfinishedPassIsRecordedAtTheDeadline) {
  HttpServer server;
  Response slow = Response::Text(200, "ok");
  slow.delay = std::chrono::milliseconds(300);
  server.SetResponse(slow);
  std::vector<HarRequest> entries;
  for (int i = 0; i < 30; ++i) entries.push_back({server.url("/e" + std::to_string(i))});
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "slow.har", HarText(entries));
  LoadRun run = Load({"load", "-w", "2", "-d", "2", "-u", influx_->url("/slow"), har});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  size_t served = server.request_count();
  ASSERT_GE(served, 6u);
  ASSERT_LT(served, 60u) << "a pass finished; the test shows nothing";
  auto rows = influx_->Select("slow", "SELECT * FROM test_result");
  EXPECT_LE(rows.size(), served);
  EXPECT_GE(rows.size() + 2, served);
  // In entry order within each worker: e0, e1, ... appear once per worker.
  std::map<std::string, int> per_url;
  for (const auto& row : rows) ++per_url[Unquote(row.at("URL"))];
  EXPECT_EQ(per_url[server.url("/e0")], 2);
}

// A stop signal a test process inherited as ignored would be ignored by the
// program too; the tests below need it delivered.
void DeliverStopSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
  }
}

// The first stop signal ends the test as the deadline does: every request
// that finished is a point, the line says why the test ended, and the status
// is that of the signal.
TEST_F(LoadWithInflux, FirstSignalStopsTheTestAndKeepsEveryResult) {
  DeliverStopSignals();
  struct Case {
    const char* name;
    int sig;
    int status;
    std::string out;
  } cases[] = {
      {"SIGINT", SIGINT, 130, "\nInterrupted by signal SIGINT. Terminating load test.\n"},
      {"SIGTERM", SIGTERM, 143, "\nInterrupted by signal SIGTERM. Terminating load test.\n"},
      {"SIGHUP", SIGHUP, 129, "\nInterrupted by signal SIGHUP. Terminating load test.\n"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    AnswerSlowly(server);
    std::string dir = MakeTempDir();
    std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}, {server.url("/b")}}));
    const std::string db = std::string("sig") + c.name;
    auto child = ChildProcess::Start(
        {VelmicBinary(), "load", "-w", "3", "-d", "120", "-u", influx_->url("/" + db), har});
    ASSERT_TRUE(child.ok()) << c.name << child.error.message();
    ASSERT_TRUE(server.WaitForRequests(30)) << c.name << child.value.ReadStderr();
    ASSERT_EQ(::kill(child.value.pid(), c.sig), 0) << c.name;
    EXPECT_EQ(child.value.Wait(30), c.status) << c.name << child.value.ReadStderr();
    EXPECT_EQ(child.value.ReadStdout(), c.out) << c.name;
    const std::string err = child.value.ReadStderr();
    EXPECT_THAT(err, Not(HasSubstr("not recorded"))) << c.name << err;
    const size_t served = server.request_count();
    auto rows = influx_->Select(db, "SELECT * FROM test_result");
    // A request in flight at the signal (one per worker) is not recorded.
    EXPECT_LE(rows.size(), served) << c.name;
    EXPECT_GE(rows.size() + 3, served) << c.name;
  }
}

// The resident memory of a running process in KiB; -1 once it is gone.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The points of `db`'s test_result as InfluxDB counts them.
int64_t PointCount(const InfluxServer& influx, const std::string& db) {
  auto answer = influx.Query(db, "SELECT count(\"Status\") FROM test_result");
  EXPECT_TRUE(answer.ok()) << answer.error.message();
  std::smatch m;
  if (!std::regex_search(answer.value, m, std::regex(R"("values":\[\[[^,\]]*,([0-9]+)\]\])"))) {
    return 0;
  }
  return std::stoll(m[1]);
}

// When every request fails at once (a port that refuses, an entry refused
// before connecting), no exchange ever waits: still every worker takes its
// turn, every result is handed on and recorded, memory stays flat and the
// test ends on time.  The 30 s run is bench/total_failure.sh.
TEST_F(LoadWithInflux, TotalFailureRecordsEveryResultInFlatMemory) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/refused";
  const std::string bad_port = "http://127.0.0.1:99999/never";
  struct Case {
    const char* name;
    std::string url;
    std::string cause;
    std::string kind;
  } cases[] = {
      {"refused port", dead, ": connect: connection refused", "connection refused"},
      {"refused before connecting", bad_port, "invalid port", "invalid request"},
  };
  // The address sanitizer's quarantine of freed memory would grow for the
  // whole run; a small one leaves the program's own memory to be measured.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ProcessOptions po;
  po.env = {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
            "quarantine_size_mb=8"};
#if defined(__SANITIZE_THREAD__)
  // The thread checker keeps shadow memory and a history beside what the
  // program holds, several times its size: only a loose bound means anything.
  constexpr long kGrowthKiB = 4 * (64 << 10);
#else
  constexpr long kGrowthKiB = 64 << 10;
#endif
  for (const Case& c : cases) {
    std::string dir = MakeTempDir();
    std::string har = WriteFile(dir, "t.har", HarText({{c.url}}));
    const std::string db = std::string("fail") + std::to_string(&c - cases);
    const auto t0 = std::chrono::steady_clock::now();
    auto child = ChildProcess::Start(
        {VelmicBinary(), "load", "-w", "10", "-d", "10", "-u", influx_->url("/" + db), har}, po);
    ASSERT_TRUE(child.ok()) << c.name << child.error.message();
    ASSERT_TRUE(child.value.WaitForOutput("Starting load test", true)) << c.name;
    const long start_kib = ResidentKiB(child.value.pid());
    long peak_kib = start_kib;
    int status = -1;
    while ((status = child.value.Wait(0)) < 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
      peak_kib = std::max(peak_kib, ResidentKiB(child.value.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(status, 0) << c.name;
    EXPECT_LT(took, std::chrono::seconds(25)) << c.name;
    EXPECT_EQ(child.value.ReadStdout(), "\nTimeout of 10.0s elapsed. Terminating load test.\n")
        << c.name;
    const std::string err = child.value.ReadStderr();
    EXPECT_THAT(err, Not(HasSubstr("not recorded"))) << c.name;
    // The first failures are logged in full, then counted: the only
    // warning is the count at the end, and each result it counts is one
    // point.
    EXPECT_EQ(Count(err, c.cause), 10u) << c.name;
    std::smatch total;
    ASSERT_TRUE(std::regex_search(
        err, total, std::regex("level=warning msg=\"" + c.kind + ": ([0-9,]+) requests failed\"")))
        << c.name << err;
    EXPECT_EQ(Count(err, "level=warning"), 1u) << c.name << err;
    std::string digits = total[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    const size_t made = std::stoull(digits);
    EXPECT_GT(made, 1000u) << c.name;
    EXPECT_EQ(PointCount(*influx_, db), static_cast<int64_t>(made)) << c.name;
    EXPECT_LT(peak_kib - start_kib, kGrowthKiB) << c.name << ": from " << start_kib << " KiB";
  }
}

// A stop signal while the database check waits on InfluxDB ends the
// command at once, as a signal during the test does; the test never starts.
TEST(Load, SignalDuringTheDatabaseCheckEndsAtOnce) {
  DeliverStopSignals();
  HttpServer server;
  HttpServer sink;
  sink.SetResponse(Response::Hang());
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  struct Case {
    const char* name;
    int sig;
  };
  for (const Case& c : {Case{"SIGINT", SIGINT}, Case{"SIGTERM", SIGTERM}, Case{"SIGHUP", SIGHUP}}) {
    sink.ClearRequests();
    auto child = ChildProcess::Start(
        {VelmicBinary(), "load", "-w", "2", "-d", "60", "-u", sink.url("/velmic"), har});
    ASSERT_TRUE(child.ok()) << c.name << child.error.message();
    ASSERT_TRUE(sink.WaitForRequests(1, std::chrono::seconds(10))) << c.name;
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child.value.pid(), c.sig), 0) << c.name;
    // The check would wait 10 s for the answer.
    EXPECT_EQ(child.value.Wait(5), 128 + c.sig) << c.name << child.value.ReadStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(child.value.ReadStdout(),
              std::string("\nInterrupted by signal ") + c.name + ". Terminating load test.\n")
        << c.name;
    EXPECT_THAT(child.value.ReadStderr(), Not(HasSubstr("No test results"))) << c.name;
    EXPECT_EQ(server.request_count(), 0u) << c.name;
  }
}

// In a load test each entry is one request: a redirect is measured with its
// own status and not followed, and an entry that is not http or https is
// passed over with one line for the whole test, not one per pass.
TEST_F(LoadWithInflux, EachEntryIsOneRequestAndOtherSchemesAreSkippedOnce) {
  HttpServer server;
  server.SetHandler([&](const RecordedRequest& r) {
    if (r.target == "/moved") {
      Response moved = Response::Text(302, "see /target");
      moved.headers = {"Location: /target"};
      return moved;
    }
    return Response::Text(200, "ok");
  });
  std::string dir = MakeTempDir();
  std::string har = WriteFile(
      dir, "t.har",
      HarText({{"ws://127.0.0.1:1/socket"}, {server.url("/moved")}, {"wss://127.0.0.1:1/s"}}));
  LoadRun run = Load({"load", "-w", "2", "-d", "2", "-u", influx_->url("/redir"), har});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(Count(run.result.err, "Skipping ws://127.0.0.1:1/socket: not an http or https URL"), 1u)
      << run.result.err;
  EXPECT_EQ(Count(run.result.err, "Skipping wss://127.0.0.1:1/s: not an http or https URL"), 1u);
  EXPECT_THAT(run.result.err, Not(HasSubstr("level=error"))) << run.result.err;
  std::map<std::string, size_t> served;
  for (const auto& r : server.requests()) ++served[r.target];
  EXPECT_EQ(served["/target"], 0u);
  ASSERT_GT(served["/moved"], 2u);
  auto rows = influx_->Select("redir", "SELECT * FROM test_result");
  std::map<std::string, std::set<std::string>> statuses;
  for (const auto& row : rows) statuses[Unquote(row.at("URL"))].insert(row.at("Status"));
  std::map<std::string, std::set<std::string>> want = {{server.url("/moved"), {"302"}}};
  EXPECT_EQ(statuses, want);
  EXPECT_GE(rows.size() + 2, served["/moved"]);
}

TEST(Load, RefusedWriteEndsTheTestWithTheServersAnswer) {
  HttpServer server;
  HttpServer sink;
  ServeSink(sink, Response::Text(400, R"({"error":"unable to parse 'x'"})"));
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  LoadRun run = Load({"load", "-w", "1", "-d", "20", "-u", sink.url("/velmic"), har});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_THAT(run.result.err,
              HasSubstr(R"(level=fatal msg="Error:  {\"error\":\"unable to parse 'x'\"}")"));
  EXPECT_LT(run.elapsed, std::chrono::seconds(15));
  EXPECT_EQ(run.result.out, "");
}

// The wait for the last batches is bounded: a sink that never answers a
// write costs 10 seconds after the deadline and a warning, not a hang.
TEST(Load, FinalWaitForTheSinkIsBounded) {
  HttpServer server;
  HttpServer sink;
  ServeSink(sink, Response::Hang());
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  LoadRun run = Load({"load", "-w", "2", "-d", "1", "-u", sink.url("/velmic"), har});
  // Results were lost after InfluxDB had taken the start: a failure.
  ASSERT_EQ(run.result.status, 1) << run.result.err;
  EXPECT_EQ(run.result.out, "\nTimeout of 1.0s elapsed. Terminating load test.\n");
  std::smatch m, sent;
  ASSERT_TRUE(std::regex_search(run.result.err, m,
                                std::regex("level=warning msg=\"InfluxDB did not take the last "
                                           "batches in time: ([0-9]+) test results not "
                                           "recorded\"")))
      << run.result.err;
  // The writes in flight: the sink has their requests and might have
  // stored them.
  ASSERT_TRUE(std::regex_search(run.result.err, sent,
                                std::regex("level=warning msg=\"InfluxDB did not answer the last "
                                           "writes in time: ([0-9]+) test results may not be "
                                           "recorded\"")))
      << run.result.err;
  // Nothing was written, so every request the server answered is missing.
  const size_t missing = std::stoul(m[1].str()) + std::stoul(sent[1].str());
  EXPECT_GE(missing + 2, server.request_count());
  EXPECT_LE(missing, server.request_count());
  EXPECT_GT(std::stoul(m[1].str()), 0u);
  EXPECT_GE(run.elapsed, std::chrono::seconds(11));
  EXPECT_LT(run.elapsed, std::chrono::seconds(20));
}

// The results in the bodies of the writes a sink took, by their timestamp
// (the last field): a write tried again carries the same points.
std::set<std::string> PointsIn(const std::vector<std::string>& bodies) {
  std::set<std::string> points;
  for (const auto& body : bodies) {
    size_t start = 0;
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      std::string line = body.substr(start, end - start);
      if (line.rfind("test_result", 0) == 0) points.insert(line.substr(line.rfind(' ') + 1));
      start = end + 1;
    }
  }
  return points;
}

// A sink that fails for passing reasons, or finds large writes too large,
// loses nothing: every measured request is a point it took once the write
// was tried again or split.
TEST(Load, PassingSinkFailuresLoseNoResult) {
  struct Case {
    const char* name;
    // The answer to the n-th write (from 0) with the given body.
    std::function<Response(int n, const std::string& body)> answer;
    // The one line telling of a write tried again; "" when there is none,
    // "?" when the transport may already have sent it again by itself.
    std::string retry_line;
  } cases[] = {
      {"every other write 500",
       [](int n, const std::string&) {
         return n % 2 == 0 ? Response::Text(500, "busy") : Response::Text(204, "");
       },
       "level=warning msg=\"InfluxDB write failed, trying again: busy\""},
      {"429, 503 and 408 between the answers taken",
       [](int n, const std::string&) {
         static const int kStatus[] = {429, 204, 503, 204, 408, 204};
         return Response::Text(kStatus[n % 6], kStatus[n % 6] == 204 ? "" : "later");
       },
       "level=warning msg=\"InfluxDB write failed, trying again: later\""},
      {"413 above two points",
       [](int, const std::string& body) {
         return Count(body, "\n") > 2 ? Response::Text(413, "too large") : Response::Text(204, "");
       },
       ""},
      {"the connection dropped before every third answer",
       [](int n, const std::string&) {
         Response r = Response::Text(204, "");
         r.drop = n % 3 == 0;
         return r;
       },
       "?"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    AnswerSlowly(server);
    HttpServer sink;
    std::mutex mu;
    int writes = 0;
    std::vector<std::string> taken;
    ServeSinkWith(sink, [&](const RecordedRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      Response a = c.answer(writes++, r.body);
      if (a.status == 204 && !a.drop) taken.push_back(r.body);
      return a;
    });
    std::string dir = MakeTempDir();
    std::string har =
        WriteFile(dir, "t.har", HarText({{server.url("/a")}, {server.url("/b")}, {server.url("/c")}}));
    LoadRun run = Load({"load", "-w", "2", "-d", "2", "-u", sink.url("/velmic"), har});
    EXPECT_EQ(run.result.status, 0) << c.name << run.result.err;
    EXPECT_THAT(run.result.err, Not(HasSubstr("not recorded"))) << c.name;
    EXPECT_EQ(run.result.out, "\nTimeout of 2.0s elapsed. Terminating load test.\n") << c.name;
    const size_t retry_lines = Count(run.result.err, "trying again");
    if (c.retry_line == "?") {
      EXPECT_LE(retry_lines, 1u) << c.name;
    } else if (c.retry_line.empty()) {
      EXPECT_EQ(retry_lines, 0u) << c.name;
    } else {
      EXPECT_EQ(retry_lines, 1u) << c.name << run.result.err;
      EXPECT_THAT(run.result.err, HasSubstr(c.retry_line)) << c.name;
    }
    std::lock_guard<std::mutex> lock(mu);
    const size_t points = PointsIn(taken).size();
    const size_t served = server.request_count();
    // A request in flight at the deadline (one per worker) is not recorded.
    EXPECT_LE(points, served) << c.name;
    EXPECT_GE(points + 2, served) << c.name;
    EXPECT_GT(points, 10u) << c.name;
  }
}

// A write InfluxDB rejects stops the test, but what was already queued is
// still written before the rejection ends the process.
TEST(Load, RejectedWriteStopsTheTestAfterTheQueueWasTried) {
  HttpServer server;
  HttpServer sink;
  std::mutex mu;
  int writes = 0;
  std::vector<std::string> taken;
  size_t rejected_points = 0;
  ServeSinkWith(sink, [&](const RecordedRequest& r) {
    std::unique_lock<std::mutex> lock(mu);
    if (writes++ == 3) {
      rejected_points = Count(r.body, "\n");
      // Held a while, so that passes queue up behind it.
      Response bad = Response::Text(400, R"({"error":"field type conflict"})");
      bad.delay = std::chrono::milliseconds(300);
      return bad;
    }
    taken.push_back(r.body);
    return Response::Text(204, "");
  });
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}, {server.url("/b")}}));
  LoadRun run = Load({"load", "-w", "2", "-d", "60", "-u", sink.url("/velmic"), har});
  EXPECT_EQ(run.result.status, 1) << run.result.err;
  EXPECT_LT(run.elapsed, std::chrono::seconds(20));
  EXPECT_EQ(run.result.out, "");
  const std::string& err = run.result.err;
  const size_t fatal = err.find(R"(level=fatal msg="Error:  {\"error\":\"field type conflict\"}")");
  ASSERT_NE(fatal, std::string::npos) << err;
  std::lock_guard<std::mutex> lock(mu);
  const std::string counted =
      "level=warning msg=\"InfluxDB rejected writes: " + std::to_string(rejected_points) +
      " test results not recorded\"";
  EXPECT_LT(err.find(counted), fatal) << err;
  const size_t points = PointsIn(taken).size();
  const size_t served = server.request_count();
  EXPECT_LE(points + rejected_points, served);
  EXPECT_GE(points + rejected_points + 2, served);
  EXPECT_GT(writes, 4) << "nothing was written after the rejection";
}

// A second signal does not wait for the sink: the process ends at once with
// the signal's status and says how many results it leaves unrecorded.
TEST(Load, SecondSignalEndsAtOnceAndCountsWhatIsLost) {
  DeliverStopSignals();
  HttpServer server;
  AnswerSlowly(server);
  HttpServer sink;
  ServeSink(sink, Response::Hang());
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  auto child = ChildProcess::Start(
      {VelmicBinary(), "load", "-w", "2", "-d", "120", "-u", sink.url("/velmic"), har});
  ASSERT_TRUE(child.ok()) << child.error.message();
  ASSERT_TRUE(server.WaitForRequests(20)) << child.value.ReadStderr();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child.value.pid(), SIGTERM), 0);
  ASSERT_TRUE(child.value.WaitForOutput("Interrupted by signal SIGTERM. Terminating load test."))
      << child.value.ReadStderr();
  ASSERT_EQ(::kill(child.value.pid(), SIGTERM), 0);
  EXPECT_EQ(child.value.Wait(30), 143) << child.value.ReadStderr();
  // Well before the final wait of 10 seconds would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  const std::string err = child.value.ReadStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex("level=error msg=\"Second signal SIGTERM: ending at once; ([0-9]+) test "
                 "results not recorded\"")))
      << err;
  // Nothing was written: every answered request is among them.
  EXPECT_GE(std::stoul(m[1].str()) + 2, server.request_count());
  EXPECT_LE(std::stoul(m[1].str()), server.request_count());
}

// Too few descriptors: a warning at the start, and the requests that could
// not get a socket are counted at the end instead of being measured as the
// server's failures.
TEST(Load, RequestsWithoutADescriptorAreCountedNotMeasured) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks an object's type through a pipe, which
  // this test leaves the program no descriptor for.
  GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
  HttpServer server;
  HttpServer sink;
  std::mutex mu;
  std::vector<std::string> taken;
  ServeSinkWith(sink, [&](const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    taken.push_back(r.body);
    return Response::Text(204, "");
  });
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  // The hard limit too: the program raises the soft one to it.
  auto res = RunProcess({"sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\"", VelmicBinary(), "load",
                         "-w", "30", "-d", "2", "-u", sink.url("/velmic"), har});
  EXPECT_THAT(res.err, HasSubstr("level=warning msg=\"30 workers need up to 122 open files, more "
                                 "than the limit of 40: some requests will not be started\""));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      res.err, m,
      std::regex("level=warning msg=\"([0-9]+) requests could not be started: socket: too many "
                 "open files\"")))
      << res.err;
  EXPECT_GT(std::stoul(m[1].str()), 0u);
  EXPECT_THAT(res.err, Not(HasSubstr("level=error"))) << res.err;
  EXPECT_EQ(res.out, "\nTimeout of 2.0s elapsed. Terminating load test.\n");
  std::lock_guard<std::mutex> lock(mu);
  size_t points = 0;
  for (const auto& body : taken) {
    points += Count(body, "\n");
    EXPECT_THAT(body, Not(HasSubstr("Status=0i")));
  }
  EXPECT_GT(points, 0u);
}

// Workers share a loop per processor: on one processor, forty workers still
// have forty requests in flight at once.  Each answer takes 300 ms, so in
// 2 s forty concurrent workers make about 280 requests, and workers that
// waited their turn would make 7.
TEST(Load, ManyWorkersOnOneProcessorAreConcurrent) {
  HttpServer server;
  server.SetRecording(false);
  Response slow = Response::Text(200, "ok");
  slow.delay = std::chrono::milliseconds(300);
  server.SetResponse(slow);
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/slow")}}));
  auto res = RunProcess({"taskset", "-c", "0", VelmicBinary(), "load", "-w", "40", "-d", "2",
                         "-u", "http://127.0.0.1:" + std::to_string(DeadPort()) + "/off", har});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "\nTimeout of 2.0s elapsed. Terminating load test.\n");
  EXPECT_THAT(res.err, Not(HasSubstr("level=error"))) << res.err;
  // At least forty requests in flight together, every 300 ms.
  EXPECT_GE(server.request_count(), 200u);
  EXPECT_GE(server.connections_accepted(), 200);
}

TEST(Load, InfluxDBDownRunsUnrecordedForTheDuration) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  const std::string influx =
      "http://user:hunter2@127.0.0.1:" + std::to_string(DeadPort()) + "/velmic";
  LoadRun run = Load({"--debug", "load", "-w", "2", "-d", "2", "-u", influx, har});
  const auto& res = run.result;
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_THAT(res.err, HasSubstr("level=warning msg=\"Could not connect to InfluxDB: Post "));
  EXPECT_THAT(res.err,
              HasSubstr("level=warning msg=\"No test results will be recorded to InfluxDB\""));
  EXPECT_LT(res.err.find("Could not connect"), res.err.find("No test results"));
  EXPECT_THAT(res.err, Not(HasSubstr("Writing batch points")));
  EXPECT_THAT(res.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(res.err, HasSubstr("user:xxxxx@127.0.0.1"));
  EXPECT_THAT(res.err, HasSubstr(" 200 "));  // results are still shown
  EXPECT_EQ(res.out, "\nTimeout of 2.0s elapsed. Terminating load test.\n");
  EXPECT_GE(run.elapsed, std::chrono::seconds(2));
  EXPECT_GT(server.request_count(), 2u);
}

// On a terminal the test keeps a status line below the log, redrawn while it
// runs, with every log line above it; at the end the line goes and the
// report of what was measured follows.  Without a terminal only the report.
TEST(Load, StatusLineOnATerminalOnlyAndTheReportEverywhere) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}, {server.url("/b")}}));
  const std::string influx = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic";
  const std::vector<std::string> args = {"--debug", "load", "-w", "2", "-d", "2", "-u", influx, har};

  ProcessOptions pty;
  pty.stderr_is_pty = true;
  ProcessResult shown = RunVelmic(args, pty);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string& err = shown.err;
  const std::string clear = "\r\x1b[K";
  // Drawn again and again: about four times a second for two seconds.
  EXPECT_GE(Count(err, clear + "0s of 2s, 2s left | ") + Count(err, clear + "1s of 2s, 1s left | "),
            5u)
      << err;
  EXPECT_THAT(err, HasSubstr(" failed | not recording"));
  // A log line written while the line is shown takes its place and the line
  // comes back below it.
  EXPECT_TRUE(std::regex_search(
      err, std::regex("\r\x1b\\[K\x1b\\[37mDEBU\x1b\\[0m\\[000[0-2]\\] \\[[01],[0-9]+\\] "
                      "[^\n]*\n[0-9]s of 2s")))
      << err;
  // Taken off before the end, then the report; nothing draws it again.
  const size_t report = err.find("\nPath ");
  ASSERT_NE(report, std::string::npos) << err;
  EXPECT_EQ(err.find(" left | ", report), std::string::npos) << err.substr(report);
  EXPECT_THAT(err.substr(report), HasSubstr("\n/a "));
  EXPECT_THAT(err.substr(report), HasSubstr("\n/b "));
  EXPECT_THAT(err.substr(report), HasSubstr("\ntotal "));
  EXPECT_THAT(err, HasSubstr("Server:   http://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(shown.out, "\nTimeout of 2.0s elapsed. Terminating load test.\n");

  // Through a pipe: no status line, but the same report at the end, after
  // the last log line.
  ProcessResult piped = RunVelmic(args);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_THAT(piped.err, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(piped.err, Not(HasSubstr(" left | ")));
  const size_t piped_report = piped.err.find("\nPath ");
  ASSERT_NE(piped_report, std::string::npos) << piped.err;
  const std::string table = piped.err.substr(piped_report);
  EXPECT_THAT(table, HasSubstr("\n/a "));
  EXPECT_THAT(table, HasSubstr("\n/b "));
  EXPECT_THAT(table, HasSubstr("\ntotal "));
  EXPECT_THAT(table, Not(HasSubstr("level=")));
  EXPECT_THAT(piped.err, HasSubstr("Server:   http://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(piped.out, "\nTimeout of 2.0s elapsed. Terminating load test.\n");
}

// The figures of a row of the table: requests, errors and failed, or -1s
// when `label` has no row.
struct Counts {
  long requests = -1, errors = -1, failed = -1;
};
Counts RowCounts(const std::string& table, const std::string& label) {
  Counts c;
  const size_t at = table.find("\n" + label + " ");
  if (at == std::string::npos) return c;
  std::sscanf(table.c_str() + at + 1 + label.size(), "%ld %ld %ld", &c.requests, &c.errors,
              &c.failed);
  return c;
}

// A number of the JSON text `json` after the first `key` following `from`.
long JsonNumber(const std::string& json, const std::string& from, const std::string& key) {
  size_t at = json.find(from);
  if (at == std::string::npos) return -1;
  at = json.find("\"" + key + "\": ", at);
  if (at == std::string::npos) return -1;
  return std::atol(json.c_str() + at + key.size() + 4);
}

// Answers /ok with 200, /gone with 404, /busy with 503; returns an archive
// in `dir` of the three.
std::string ServeThreeStatuses(HttpServer& server, const std::string& dir) {
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/gone") return Response::Text(404, "no");
    if (r.target == "/busy") return Response::Text(503, "later");
    return Response::Text(200, "ok");
  });
  return WriteFile(dir, "t.har",
                   HarText({{server.url("/ok")}, {server.url("/gone")}, {server.url("/busy")}}));
}

// With InfluxDB out of reach the test still measures: the summary on
// standard error through a pipe counts 404s and 503s as errors and not as
// failures, --summary writes the JSON, and --fail-if judges it.
TEST(Load, SummaryAndConditionsWithoutInfluxDB) {
  HttpServer server;
  const std::string dir = MakeTempDir();
  const std::string har = ServeThreeStatuses(server, dir);
  const std::string influx = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int status;
    bool errors_expected;  // 404 and 503 expected, so that only failures are errors
    std::string breach;    // a line on standard error, "" for none
  };
  const std::vector<Case> cases = {
      {"errors above 1%",
       {"--fail-if", "errors>1%"},
       99,
       false,
       "Threshold failed: errors>1%: errors = "},
      {"nothing recorded: every result is lost",
       {"--fail-if", "lost>0"},
       99,
       false,
       "Threshold failed: lost>0: lost = "},
      {"failures below 1%, errors below 90%",
       {"--fail-if", "failures>1%", "--fail-if", "errors>90%"},
       0,
       false,
       ""},
      {"404 and 503 expected",
       {"--expect-status", "200-299,404,503", "--fail-if", "errors>1%"},
       0,
       true,
       ""},
      {"a count of errors",
       {"--fail-if", "errors@" + server.url("/ok") + ">0", "--fail-if", "errors@*>=1"},
       99,
       false,
       "Threshold failed: errors@*>=1: errors = "},
  };
  for (const Case& c : cases) {
    const std::string summary = dir + "/summary.json", junit = dir + "/junit.xml";
    std::remove(summary.c_str());
    std::remove(junit.c_str());
    std::vector<std::string> args = {"load",      "-w",    "3",       "-d",  "1", "-u", influx,
                                     "--summary", summary, "--junit", junit};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(har);
    ProcessResult r = RunVelmic(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "\nTimeout of 1.0s elapsed. Terminating load test.\n") << c.name;
    EXPECT_THAT(r.err, HasSubstr("No test results will be recorded to InfluxDB")) << c.name;
    if (c.breach.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr("Threshold failed"))) << c.name;
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.breach)) << c.name << "\n" << r.err;
    }
    // The table on standard error.
    const Counts ok = RowCounts(r.err, "/ok"), gone = RowCounts(r.err, "/gone"),
                 busy = RowCounts(r.err, "/busy"), total = RowCounts(r.err, "total");
    EXPECT_GT(ok.requests, 0) << c.name << "\n" << r.err;
    EXPECT_GT(gone.requests, 0) << c.name;
    EXPECT_GT(busy.requests, 0) << c.name;
    EXPECT_EQ(ok.errors, 0) << c.name;
    EXPECT_EQ(gone.errors, c.errors_expected ? 0 : gone.requests) << c.name;
    EXPECT_EQ(busy.errors, c.errors_expected ? 0 : busy.requests) << c.name;
    EXPECT_EQ(total.errors, gone.errors + busy.errors) << c.name;
    EXPECT_EQ(total.failed, 0) << c.name;
    EXPECT_EQ(total.requests, ok.requests + gone.requests + busy.requests) << c.name;
    // The same figures in the summary file, as report --json writes them.
    const std::string json = ReadFile(summary);
    EXPECT_EQ(json.rfind("{\n  \"format\": 1,\n  \"window\": {\"from\": \"", 0), 0u) << c.name << "\n" << json;
    EXPECT_EQ(JsonNumber(json, "\"total\"", "requests"), total.requests) << c.name;
    EXPECT_EQ(JsonNumber(json, "\"total\"", "errors"), total.errors) << c.name;
    EXPECT_EQ(JsonNumber(json, "\"total\"", "failures"), 0) << c.name;
    EXPECT_EQ(JsonNumber(json, "\"url\": \"" + server.url("/gone") + "\"", "errors"), gone.errors)
        << c.name;
    EXPECT_EQ(JsonNumber(json, "\"url\": \"" + server.url("/busy") + "\"", "errors"), busy.errors)
        << c.name;
    // The conditions as a JUnit suite a real XML parser reads: one case
    // each, failures where they were met.
    const size_t conditions = static_cast<size_t>(
        std::count(c.options.begin(), c.options.end(), std::string("--fail-if")));
    ProcessResult parsed = RunProcess(
        {"python3", "-c",
         "import sys, xml.etree.ElementTree as ET\n"
         "suite = ET.parse(sys.argv[1]).getroot().find('testsuite')\n"
         "cases = suite.findall('testcase')\n"
         "print(len(cases), sum(1 for t in cases if t.find('failure') is not None))\n",
         junit});
    ASSERT_EQ(parsed.status, 0) << c.name << "\n" << parsed.err << ReadFile(junit);
    const size_t failed = c.breach.empty() ? 0 : c.status == 99 ? 1 : 0;
    EXPECT_EQ(parsed.out, std::to_string(conditions) + " " + std::to_string(failed) + "\n")
        << c.name << "\n" << ReadFile(junit);
  }
}

// What --summary writes is what report --json prints from the points
// recorded, figure for figure; --fail-if judges the same figures as report.
TEST_F(LoadWithInflux, SummaryIsWhatTheReportSays) {
  HttpServer server;
  const std::string dir = MakeTempDir();
  const std::string har = ServeThreeStatuses(server, dir);
  const std::string summary = dir + "/summary.json";
  const std::string db = influx_->url("/summary");
  ProcessResult load = RunVelmic({"load", "-w", "3", "-d", "2", "-u", db, "--summary", summary,
                                  "--fail-if", "errors>1%", "--fail-if", "failures>1%",
                                  "--fail-if", "lost>0", har});
  EXPECT_EQ(load.status, 99) << load.err;
  EXPECT_THAT(load.err, HasSubstr("Threshold failed: errors>1%: errors = "));
  EXPECT_THAT(load.err, Not(HasSubstr("Threshold failed: failures")));
  // Every result was recorded: none lost.
  EXPECT_THAT(load.err, Not(HasSubstr("Threshold failed: lost")));
  ProcessResult report = RunVelmic({"report", "-u", db, "--json", "--fail-if", "errors>1%",
                                    "--fail-if", "failures>1%", "--fail-if", "lost>0"});
  EXPECT_EQ(report.status, 99) << report.err;
  const std::string json = ReadFile(summary);
  // The windows differ (the test's own clock, the points found), and the
  // report names the run from its record; the figures are the same.
  const size_t figures = json.find("  \"first_start\"");
  ASSERT_NE(figures, std::string::npos) << json;
  ASSERT_NE(report.out.find("  \"first_start\""), std::string::npos) << report.out;
  std::string reported = report.out.substr(report.out.find("  \"first_start\""));
  const size_t run = reported.find(",\n  \"run\": {\n");
  ASSERT_NE(run, std::string::npos) << report.out;
  reported = reported.substr(0, run) + "\n}\n";
  EXPECT_EQ(json.substr(figures), reported);
  EXPECT_GT(JsonNumber(json, "\"total\"", "errors"), 0) << json;
  // The breach lines are the report's, the values measured alike.
  auto breach = [](const std::string& err) {
    const size_t at = err.find("Threshold failed: ");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  EXPECT_EQ(breach(load.err), breach(report.err));
}

// The end's usage errors come before anything is sent; a summary that cannot
// be written says why and makes the status 1.
TEST(Load, BadEndOptions) {
  HttpServer server;
  const std::string dir = MakeTempDir();
  const std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  const std::string influx = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a bad status list",
       {"--expect-status", "200-abc"},
       2,
       "Incorrect Usage: --expect-status: invalid status list \"200-abc\": \"200-abc\" is not a "
       "range of statuses (100 to 999)\n"},
      {"a backwards range",
       {"--expect-status", "399-200"},
       2,
       "Incorrect Usage: --expect-status: invalid status list \"399-200\": the range \"399-200\" "
       "is backwards\n"},
      {"a bad condition",
       {"--fail-if", "errors>1ms"},
       2,
       "Incorrect Usage: invalid condition \"errors>1ms\": unexpected \"ms\" after the number\n"},
      {"a summary into a directory",
       {"--summary", dir},
       1,
       "level=error msg=\"Cannot write the summary to " + dir + ": "},
  };
  for (const Case& c : cases) {
    server.ClearRequests();
    std::vector<std::string> args = {"load", "-w", "1", "-d", "1", "-u", influx};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(har);
    ProcessResult r = RunVelmic(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(server.request_count(), 0u) << c.name;
    }
  }
}

// Over https the test offers the groups browsers do, so that X25519 is
// agreed on even where the OpenSSL configuration puts P-384 first, as these
// machines' does and as the one written here does; --tls-groups (or
// VELMIC_TLS_GROUPS) offers others.  The group agreed on is nginx's word.
TEST(Load, HttpsOffersTheGroupsBrowsersDoOrThoseAskedFor) {
  const std::string dir = MakeTempDir();
  const std::string curves = dir + "/curves.log";
  NginxOptions options;
  options.extra_http = "log_format curve '$ssl_curve';";
  options.extra_server = "access_log " + curves + " curve;";
  auto started = Nginx::Start(options);
  ASSERT_TRUE(started.ok()) << started.error.message();
  Nginx& nginx = *started.value;
  nginx.WriteFile("groups/a", "a");
  const std::string har = WriteFile(dir, "t.har", HarText({{nginx.https_url("/groups/a")}}));
  const std::string p384_first = WriteFile(dir, "openssl.cnf",
                                           "openssl_conf = init\n"
                                           "[init]\nssl_conf = ssl\n"
                                           "[ssl]\nsystem_default = tls\n"
                                           "[tls]\nGroups = P-384:P-256:X25519\n");
  const std::string influx = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> env;
    std::string agreed;  // as nginx logs it
  };
  // Every list keeps P-256: over TLS 1.2 the test certificate's P-256 key
  // is only usable when the client names its curve.
  const std::vector<Case> cases = {
      {"browsers' by default", {}, {}, "X25519"},
      {"asked for", {"--tls-groups", "P-256:X25519"}, {}, "prime256v1"},
      {"from the environment", {}, {"VELMIC_TLS_GROUPS=secp384r1:P-256"}, "secp384r1"},
  };
  for (const Case& c : cases) {
    std::ofstream(curves, std::ios::trunc).close();
    std::vector<std::string> args = {"load", "-w", "2", "-d", "1", "-u", influx};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(har);
    ProcessOptions run;
    run.env = {"OPENSSL_CONF=" + p384_first, "SSL_CERT_FILE=" + nginx.ca_file()};
    run.env.insert(run.env.end(), c.env.begin(), c.env.end());
    ProcessResult r = RunVelmic(args, run);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("level=error"))) << c.name;
    // nginx writes a line once its answer is out, maybe after the client
    // has gone.
    std::map<std::string, int> agreed;
    for (int tries = 0; tries < 50 && agreed.empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream log(curves);
      for (std::string line; std::getline(log, line);) ++agreed[line];
    }
    ASSERT_FALSE(agreed.empty()) << c.name;
    EXPECT_EQ(agreed.size(), 1u) << c.name;
    EXPECT_EQ(agreed.begin()->first, c.agreed) << c.name;
  }

  // A group OpenSSL does not know stops the test before anything is sent,
  // named, whichever way it came.
  std::ofstream(curves, std::ios::trunc).close();
  ProcessResult bad = RunVelmic({"load", "-w", "1", "-d", "1", "-u", influx, "--tls-groups",
                                 "X25519:P-999", har});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "velmic: --tls-groups: unknown group P-999 (got X25519:P-999)\n");
  EXPECT_THAT(bad.out, HasSubstr("Incorrect Usage."));
  ProcessOptions from_env;
  from_env.env = {"VELMIC_TLS_GROUPS=P-999"};
  bad = RunVelmic({"load", "-w", "1", "-d", "1", "-u", influx, har}, from_env);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "velmic: VELMIC_TLS_GROUPS: unknown group P-999 (got P-999)\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(curves), "") << "nothing is sent";
}

// The archive's URLs in the report at the end are shown, not obeyed: a C1
// control (CSI in UTF-8) in a query, which the URL keeps as it is, appears
// as \xHH and its row stays aligned.
TEST(Load, EndReportShowsTheArchivesControlsEscaped) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har",
                              HarText({{server.url("/q?a=\xc2\x9b[31m")}, {server.url("/b")}}));
  const std::string influx = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic";
  ProcessOptions pty;
  pty.stderr_is_pty = true;
  ProcessResult shown = RunVelmic({"load", "-w", "1", "-d", "1", "-u", influx, har}, pty);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const size_t report = shown.err.find("\nPath ");
  ASSERT_NE(report, std::string::npos) << shown.err;
  const std::string table = shown.err.substr(report + 1);
  EXPECT_THAT(shown.err, Not(HasSubstr("\xc2\x9b"))) << table;
  const size_t row = table.find("\n/q?a=\\xc2\\x9b[31m ");
  ASSERT_NE(row, std::string::npos) << table;
  // Its columns line up with the head's: the escaped text is what was measured.
  const std::string line = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
  EXPECT_EQ(line.size(), table.find('\n')) << table;
}

TEST(Load, EndLines) {
  HttpServer server;
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "t.har", HarText({{server.url("/a")}}));
  const std::string influx = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic";
  struct Case {
    const char* name;
    std::string workers, duration;
    std::string out;
    std::string log;
    bool sends;
  } cases[] = {
      {"no workers", "0", "30", "Wait group finished\n",
       "Starting load test with 0 workers. Duration 30s.", false},
      {"no time", "2", "0", "\nTimeout of 0.0s elapsed. Terminating load test.\n",
       "Starting load test with 2 workers. Duration 0s.", false},
      {"minutes", "0", "90", "Wait group finished\n", "Duration 1m30s.", false},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    LoadRun run = Load({"load", "-w", c.workers, "-d", c.duration, "-u", influx, har});
    EXPECT_EQ(run.result.status, 0) << c.name << run.result.err;
    EXPECT_EQ(run.result.out, c.out) << c.name;
    EXPECT_THAT(run.result.err, HasSubstr(c.log)) << c.name;
    EXPECT_LT(run.elapsed, std::chrono::seconds(15)) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Passes that send nothing wait for the deadline instead of spinning: the
// creation error of the one entry is logged once per worker, not thousands
// of times.
TEST(Load, NothingToSendWaitsForTheDeadline) {
  std::string dir = MakeTempDir();
  struct Case {
    const char* name;
    std::string har;
    size_t errors;
  } cases[] = {
      {"no entries", HarText({}), 0},
      {"no entry can be built", HarText({{"http://127.0.0.1:1/", "GE T"}}), 2},
  };
  const std::string influx = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic";
  for (const auto& c : cases) {
    std::string har = WriteFile(dir, "e.har", c.har);
    LoadRun run = Load({"--debug", "load", "-w", "2", "-d", "2", "-u", influx, har});
    EXPECT_EQ(run.result.status, 0) << c.name;
    EXPECT_EQ(run.result.out, "\nTimeout of 2.0s elapsed. Terminating load test.\n") << c.name;
    EXPECT_EQ(Count(run.result.err, "invalid method"), c.errors) << c.name << run.result.err;
    EXPECT_GE(run.elapsed, std::chrono::seconds(2)) << c.name;
  }
}

TEST(Load, BadSinkSchemeIsFatalBeforeTheArchiveIsRead) {
  std::string dir = MakeTempDir();
  // Not an archive: reading it would log a syntax error.
  std::string har = WriteFile(dir, "bad.har", "not json");
  struct Case {
    const char* name;
    std::string url;
    std::string fatal;
  } cases[] = {
      {"ftp", "ftp://u:secret@127.0.0.1/velmic",
       "Error: Unsupported protocol scheme: ftp, your address must start with http:// or "
       "https://"},
      {"empty", "",
       "Error: Unsupported protocol scheme: , your address must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    LoadRun run = Load({"load", "-w", "1", "-d", "5", "-u", c.url, har});
    const auto& res = run.result;
    EXPECT_EQ(res.status, 1) << c.name;
    EXPECT_THAT(res.err, HasSubstr("level=fatal msg=\"" + c.fatal + "\"")) << c.name;
    EXPECT_THAT(res.err, HasSubstr("msg=\"Connecting to InfluxDB: ")) << c.name;
    EXPECT_THAT(res.err, Not(HasSubstr("secret"))) << c.name;
    EXPECT_THAT(res.err, Not(HasSubstr("Starting load test"))) << c.name;
    EXPECT_THAT(res.err, Not(HasSubstr("level=error"))) << c.name;
    EXPECT_EQ(res.out, "") << c.name;
  }
}

}  // namespace
}  // namespace velmic::testing
