// End-to-end tests of what `load` says about requests that got no
// response: the Error field of their points, and a log that counts repeated
// failures instead of flooding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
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
#include "support/socket.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

uint64_t Grouped(std::string digits) {
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  return std::stoull(digits);
}

// The end-of-test count of `kind`; 0 (and a gtest failure) when missing.
uint64_t TotalOf(const std::string& err, const std::string& kind) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(kind + ": ([0-9,]+) requests failed"))) {
    ADD_FAILURE() << "no total for " << kind << " in\n" << err.substr(0, 4000);
    return 0;
  }
  return Grouped(m[1]);
}

// A closed port fails requests as fast as they are made: the first ten are
// logged in full, then one line every ten seconds counts the rest, and the
// end says how many there were; the same whether standard error is a
// terminal or a pipe.
TEST(LoadFailures, RepeatedFailuresAreCountedOnATerminalAndThroughAPipe) {
  const RefusingPort refusing;
  const int dead = refusing.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(dead) + "/refused";
  const std::string dir = MakeTempDir();
  const std::string har = WriteFile(dir, "t.har", HarText({{url}}));
  struct Case {
    const char* name;
    bool pty;
  } cases[] = {{"terminal", true}, {"pipe", false}};
  std::vector<ProcessResult> results(2);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < 2; ++i) {
    runs.emplace_back([&, i] {
      ProcessOptions po;
      po.stderr_is_pty = cases[i].pty;
      // No InfluxDB: the test runs unrecorded.
      results[i] = RunVelmic({"load", "-w", "4", "-d", "11", "-u",
                              "http://127.0.0.1:" + std::to_string(dead) + "/velmic", har},
                             po);
    });
  }
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    const ProcessResult& r = results[i];
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "\nTimeout of 11.0s elapsed. Terminating load test.\n") << c.name;
    // The URL shows only in the failures' own lines.
    EXPECT_EQ(Count(r.err, url), 10u) << c.name << r.err;
    std::smatch m;
    const std::regex every_ten("connection refused: ([0-9,]+) more in the last 10s");
    ASSERT_TRUE(std::regex_search(r.err, m, every_ten)) << c.name << r.err;
    const uint64_t more = Grouped(m[1]);
    EXPECT_GT(more, 1000u) << c.name;
    EXPECT_EQ(Count(r.err, "more in the last"), 1u) << c.name << r.err;
    // Thousands grouped.
    EXPECT_THAT(std::string(m[1]), HasSubstr(",")) << c.name;
    EXPECT_GE(TotalOf(r.err, "connection refused"), more + 10) << c.name;
  }
}

// With --debug every failure is logged, as every result is.
TEST(LoadFailures, DebugLogsEveryFailure) {
  const RefusingPort refusing;
  const int dead = refusing.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(dead) + "/refused";
  const std::string dir = MakeTempDir();
  const std::string har = WriteFile(dir, "t.har", HarText({{url}}));
  ProcessResult r = RunVelmic({"--debug", "load", "-w", "2", "-d", "1", "-u",
                               "http://127.0.0.1:" + std::to_string(dead) + "/velmic", har});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 4000);
  const uint64_t total = TotalOf(r.err, "connection refused");
  EXPECT_GT(total, 10u);
  EXPECT_EQ(Count(r.err, url), total);
  EXPECT_EQ(Count(r.err, "more in the last"), 0u);
}

// Each point of a request without a response says why, in the same words
// for the same cause; answered points have no Error.
TEST(LoadFailures, PointsSayWhyTheRequestFailed) {
  if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
  auto influx = InfluxServer::Start();
  ASSERT_NE(influx, nullptr);
  Nginx* nginx = SharedNginx();
  ASSERT_NE(nginx, nullptr);
  // Takes connections into its queue and never answers.
  LoopbackListener silent(64);
  ASSERT_TRUE(silent.ok());
  HttpServer ok_server;
  const RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/refused";
  // The test CA is not the system's: the certificate's authority is unknown.
  const std::string untrusted = nginx->https_url("/tls");
  const std::string mute = "http://127.0.0.1:" + std::to_string(silent.port()) + "/mute";
  const std::string ok = ok_server.url("/ok");
  const std::string dir = MakeTempDir();
  const std::string har = WriteFile(dir, "t.har", HarText({{refused}, {untrusted}, {ok}, {mute}}));
  // Long enough for the silent server's requests to reach the 10 s
  // response-header time-out.
  ProcessOptions po;
  po.unset_env = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  ProcessResult r =
      RunVelmic({"load", "-w", "2", "-d", "12", "-u", influx->url("/velmic"), har}, po);
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, std::set<std::string>> errors;
  std::map<std::string, std::set<std::string>> statuses;
  for (const auto& row : influx->Select("velmic", "SELECT * FROM test_result")) {
    const std::string& u = row.at("URL");
    errors[u.substr(1, u.size() - 2)].insert(row.at("Error"));
    statuses[u.substr(1, u.size() - 2)].insert(row.at("Status"));
  }
  struct Case {
    std::string url;
    std::string error;  // as InfluxDB returns the field
    std::string kind;   // the end line's
  } cases[] = {
      {refused, "\"connection refused\"", "connection refused"},
      {untrusted, "\"tls: unknown certificate authority\"", "tls: unknown certificate authority"},
      {mute, "\"no response headers in 10s\"", "no response headers in 10s"},
      {ok, "null", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errors[c.url], std::set<std::string>{c.error}) << c.url;
    if (c.kind.empty()) {
      EXPECT_EQ(statuses[c.url], std::set<std::string>{"200"}) << c.url;
      continue;
    }
    EXPECT_EQ(statuses[c.url], std::set<std::string>{"0"}) << c.url;
    EXPECT_GE(TotalOf(r.err, c.kind), 1u) << c.url;
  }

  // The kinds counted again from the points by report, per URL and in all,
  // and by the end summary of load from what it made: the same counts.
  std::map<std::string, uint64_t> points;
  for (const auto& row : influx->Select("velmic", "SELECT * FROM test_result")) {
    const std::string& u = row.at("URL");
    ++points[u.substr(1, u.size() - 2)];
  }
  // The silent server's requests leave gaps longer than the one that ends a
  // test: the window is given.
  ProcessResult text = RunVelmic({"report", "-u", influx->url("/velmic"), "--from", "10m"});
  ASSERT_EQ(text.status, 0) << text.err;
  ProcessResult json =
      RunVelmic({"report", "-u", influx->url("/velmic"), "--from", "10m", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The count in the failures' table of `out`, 0 when the kind is not there.
  auto tabled = [](const std::string& out, const std::string& kind) -> uint64_t {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\n" + kind + " +([0-9]+) +[0-9.]+%\n"))) return 0;
    return std::stoull(m[1]);
  };
  for (const Case& c : cases) {
    if (c.kind.empty()) continue;
    EXPECT_EQ(tabled(text.out, c.kind), points[c.url]) << c.kind << "\n" << text.out;
    EXPECT_EQ(tabled(r.err, c.kind), points[c.url]) << c.kind << "\n" << r.err;
    const size_t row = json.out.find("\"url\": \"" + c.url + "\"");
    ASSERT_NE(row, std::string::npos) << c.url;
    const size_t kinds = json.out.find("\"error_kinds\": ", row);
    EXPECT_EQ(json.out.substr(kinds, json.out.find('\n', kinds) - kinds),
              "\"error_kinds\": {\"" + c.kind + "\": " + std::to_string(points[c.url]) + "},")
        << c.url;
  }
}

}  // namespace
}  // namespace velmic::testing
