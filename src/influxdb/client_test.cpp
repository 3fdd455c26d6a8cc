#include "influxdb/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/http_server.h"

namespace velmic::influxdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmic::testing::HttpServer;
using velmic::testing::RecordedRequest;
using velmic::testing::Response;

// Sends the log to a file for the life of the object, at debug level.
class LogCapture {
 public:
  LogCapture() : file_(tmpfile()) {
    log::Setup s;
    s.fd = fileno(file_);
    s.fail_fd = s.fd;
    log::ResetForTest(s);
    log::SetLevel(log::Level::kDebug);
  }
  ~LogCapture() {
    log::ResetForTest(log::Setup{});
    fclose(file_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fileno(file_), buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  FILE* file_;
};

net::URL MustParse(const std::string& s) {
  auto u = net::Parse(s);
  EXPECT_TRUE(u.ok()) << s << ": " << u.error.message();
  return u.value;
}

const char kCreated[] = R"({"results":[{"statement_id":0}]})";

Response Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {"Content-Type: application/json"};
  r.body = std::move(body);
  return r;
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

TEST(NewInfluxDBClient, CreatesTheDatabaseNamedByThePath) {
  HttpServer server;
  server.SetResponse(Json(200, kCreated));
  const std::string hp = server.host_port();
  struct Case {
    const char* name;
    std::string url;
    std::string db;
    std::string target;
  } cases[] = {
      {"plain path", "http://" + hp + "/velmic", "velmic",
       "/query?db=velmic&q=CREATE+DATABASE+%22velmic%22"},
      {"every slash removed", "http://" + hp + "/a/b/", "ab",
       "/query?db=ab&q=CREATE+DATABASE+%22ab%22"},
      {"no path", "http://" + hp, "", "/query?db=&q=CREATE+DATABASE+%22%22"},
      {"decoded path, quote and backslash escaped", "http://" + hp + "/x%22y%5Cz%20w",
       "x\"y\\z w", "/query?db=x%22y%5Cz+w&q=CREATE+DATABASE+%22x%5C%22y%5C%5Cz+w%22"},
      {"own parameters kept, db and q replaced, sorted",
       "http://" + hp + "/velmic?u=me&db=other&q=drop&a=1&a=2", "velmic",
       "/query?a=1&a=2&db=velmic&q=CREATE+DATABASE+%22velmic%22&u=me"},
      {"fragment dropped", "http://" + hp + "/velmic#frag", "velmic",
       "/query?db=velmic&q=CREATE+DATABASE+%22velmic%22"},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    LogCapture log;
    auto clnt = NewInfluxDBClient(MustParse(c.url));
    ASSERT_TRUE(clnt.ok()) << c.name << ": " << clnt.error.message();
    EXPECT_EQ(clnt.value->db(), c.db) << c.name;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].request_line, "POST " + c.target + " HTTP/1.1") << c.name;
    EXPECT_EQ(reqs[0].body, "") << c.name;
    std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("msg=\"Connecting to InfluxDB: " + c.url + "\"")) << c.name;
    if (c.db.find_first_of("\"\\ ") == std::string::npos) {  // else quoted in the log
      EXPECT_THAT(text, HasSubstr("DB: " + c.db)) << c.name;
    }
    EXPECT_THAT(text, HasSubstr("level=debug msg=\"Query: " + std::string("CREATE DATABASE"))) << c.name;
  }
}

TEST(NewInfluxDBClient, QueryHeaders) {
  HttpServer server;
  server.SetResponse(Json(200, kCreated));
  auto clnt = NewInfluxDBClient(MustParse(server.url("/velmic")));
  ASSERT_TRUE(clnt.ok()) << clnt.error.message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> want = {
      "Host: " + server.host_port(), "User-Agent: InfluxDBClient", "Content-Length: 0",
      "Content-Type:",               "Accept-Encoding: gzip",
  };
  EXPECT_EQ(reqs[0].header_lines, want);
}

// The password reaches the server only inside the Basic credentials, and no
// log line or error text shows it.
TEST(NewInfluxDBClient, CredentialsFromUserInfoAndPasswordNeverShown) {
  HttpServer server;
  server.SetResponse(Json(200, kCreated));
  const std::string pw = "s3cr%21t";  // decoded: s3cr!t
  {
    LogCapture log;
    auto clnt = NewInfluxDBClient(MustParse("http://ann:" + pw + "@" + server.host_port() + "/v"));
    ASSERT_TRUE(clnt.ok()) << clnt.error.message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // base64("ann:s3cr!t")
    EXPECT_EQ(reqs[0].Header("Authorization"), "Basic YW5uOnMzY3IhdA==");
    EXPECT_THAT(reqs[0].request_line, Not(HasSubstr("ann")));
    std::vector<TestResult> one(1);
    EXPECT_FALSE(clnt.value->Write(one).error);
    reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Header("Authorization"), "Basic YW5uOnMzY3IhdA==");
    std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Connecting to InfluxDB: http://ann:xxxxx@"));
    EXPECT_THAT(text, Not(HasSubstr("s3cr")));
  }
  // A refused connection: the error text quotes the URL without the password.
  int dead_port;
  {
    HttpServer gone;
    dead_port = gone.port();
  }
  LogCapture log;
  auto clnt = NewInfluxDBClient(
      MustParse("http://ann:" + pw + "@127.0.0.1:" + std::to_string(dead_port) + "/v"));
  ASSERT_FALSE(clnt.ok());
  EXPECT_EQ(clnt.value, nullptr);
  EXPECT_THAT(clnt.error.message(),
              HasSubstr("Post \"http://ann:xxxxx@127.0.0.1:" + std::to_string(dead_port) +
                        "/query?db=v&q=CREATE+DATABASE+%22v%22\": "));
  EXPECT_THAT(clnt.error.message(), Not(HasSubstr("s3cr")));
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("level=warning msg=\"Could not connect to InfluxDB: Post"));
  EXPECT_THAT(text, Not(HasSubstr("s3cr")));
}

// The answer rules, in order of precedence.
TEST(Query, AnswerRules) {
  HttpServer server;
  server.SetResponse(Json(200, kCreated));
  auto clnt = NewInfluxDBClient(MustParse(server.url("/velmic")));
  ASSERT_TRUE(clnt.ok()) << clnt.error.message();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_error;  // "" for success
    size_t results = 0;
  } cases[] = {
      {"created", 200, kCreated, "", 1},
      {"no results member", 200, "{}", "", 0},
      {"only the first JSON value is read", 200, "{\"results\":[{}]} trailing", "", 1},
      {"empty body with 200", 200, "", "unable to decode json: received status code 200 err: EOF"},
      {"empty body with 500", 500, "", "received status code 500 from server"},
      {"not JSON", 502, "<html>bad gateway</html>",
       "unable to decode json: received status code 502 err: "},
      {"JSON of another shape", 200, "[1]", "unable to decode json: received status code 200 err: "},
      {"results not a list", 200, "{\"results\":3}",
       "unable to decode json: received status code 200 err: "},
      {"error of wrong type", 200, "{\"error\":1}",
       "unable to decode json: received status code 200 err: "},
      {"status without error text", 404, "{}", "received status code 404 from server"},
      {"top-level error", 200, "{\"error\":\"boom\"}", "boom"},
      {"top-level error before statement error", 400,
       "{\"results\":[{\"error\":\"inner\"}],\"error\":\"outer\"}", "outer"},
      {"first statement error", 200,
       "{\"results\":[{\"statement_id\":0},{\"error\":\"second\"},{\"error\":\"third\"}]}",
       "second"},
      {"error text with a bad status", 401, "{\"error\":\"authorization failed\"}",
       "authorization failed"},
  };
  for (const auto& c : cases) {
    server.SetResponse(Json(c.status, c.body));
    auto res = queryDB(*clnt.value, "SHOW DATABASES");
    if (c.want_error.empty()) {
      EXPECT_TRUE(res.ok()) << c.name << ": " << res.error.message();
      EXPECT_EQ(res.value.size(), c.results) << c.name;
    } else {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_THAT(res.error.message(), ::testing::StartsWith(c.want_error)) << c.name;
      if (c.want_error.back() == ' ') {
        EXPECT_GT(res.error.message().size(), c.want_error.size()) << c.name << ": no reason";
      } else {
        EXPECT_EQ(res.error.message(), c.want_error) << c.name;
      }
    }
  }
}

TEST(NewInfluxDBClient, ErrorAnswerToCreationIsAWarning) {
  HttpServer server;
  struct Case {
    const char* name;
    Response resp;
    std::string error;
  } cases[] = {
      {"not JSON", Response::Text(200, "hello"),
       "unable to decode json: received status code 200 err: "},
      {"error answer", Json(200, "{\"results\":[{\"error\":\"database name required\"}]}"),
       "database name required"},
      {"server error", Json(500, ""), "received status code 500 from server"},
  };
  for (const auto& c : cases) {
    server.SetResponse(c.resp);
    LogCapture log;
    auto clnt = NewInfluxDBClient(MustParse(server.url("/velmic")));
    ASSERT_FALSE(clnt.ok()) << c.name;
    EXPECT_EQ(clnt.value, nullptr) << c.name;
    EXPECT_THAT(clnt.error.message(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"Could not connect to InfluxDB: " +
                                      c.error))
        << c.name;
  }
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    server_.SetResponse(Json(200, kCreated));
    auto clnt = NewInfluxDBClient(MustParse(server_.url("/velmic?u=me&db=x&precision=s")));
    ASSERT_TRUE(clnt.ok()) << clnt.error.message();
    clnt_ = clnt.value;
    server_.ClearRequests();
  }
  HttpServer server_;
  std::shared_ptr<InfluxDBClient> clnt_;
};

TEST_F(WriteTest, BatchOfThreeIsThreeLinesInOrder) {
  server_.SetResponse(NoContent());
  std::vector<TestResult> tr(3);
  for (int i = 0; i < 3; ++i) {
    tr[i].URL = "http://h/" + std::to_string(i);
    tr[i].Status = i == 1 ? 0 : 200;
    tr[i].StartTime = TimePoint(std::chrono::seconds(1476275400 + i));
    tr[i].EndTime = tr[i].StartTime + std::chrono::milliseconds(1900);
    tr[i].Latency = 1;
  }
  auto before = std::chrono::system_clock::now();
  EXPECT_FALSE(WritePoints(*clnt_, tr));
  auto after = std::chrono::system_clock::now();
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line,
            "POST /write?consistency=&db=velmic&precision=us&rp=&u=me HTTP/1.1");
  std::vector<std::string> want_headers = {
      "Host: " + server_.host_port(),
      "User-Agent: InfluxDBClient",
      "Content-Length: " + std::to_string(reqs[0].body.size()),
      "Content-Type:",
      "Accept-Encoding: gzip",
  };
  EXPECT_EQ(reqs[0].header_lines, want_headers);

  std::vector<std::string> lines;
  std::string body = reqs[0].body;
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    lines.push_back(body.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  int64_t prev_ts = 0;
  for (int i = 0; i < 3; ++i) {
    std::string fields = "test_result EndTime=\"2016-10-12 12:30:0" + std::to_string(i + 1) +
                         ".9 +0000 UTC\",Latency=1i,StartTime=\"2016-10-12 12:30:0" +
                         std::to_string(i) + " +0000 UTC\",Status=" + (i == 1 ? "0i" : "200i") +
                         ",URL=\"http://h/" + std::to_string(i) + "\" ";
    ASSERT_THAT(lines[i], ::testing::StartsWith(fields)) << i;
    // The timestamp is the time of writing, in nanoseconds.
    int64_t ts = std::stoll(lines[i].substr(fields.size()));
    EXPECT_GE(ts, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch())
                      .count());
    EXPECT_LE(ts, std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch())
                      .count());
    EXPECT_GT(ts, prev_ts);
    prev_ts = ts;
  }
}

TEST_F(WriteTest, AnswersOtherThan204Or200FailWithTheBody) {
  struct Case {
    const char* name;
    Response resp;
    std::string error;  // "" for success
  } cases[] = {
      {"204", NoContent(), ""},
      {"200 with a body", Response::Text(200, "whatever"), ""},
      {"400 with error body", Json(400, "{\"error\":\"partial write: field type conflict\"}"),
       "{\"error\":\"partial write: field type conflict\"}"},
      {"500 empty", Response::Text(500, ""), ""},
  };
  std::vector<TestResult> one(1);
  for (const auto& c : cases) {
    server_.SetResponse(c.resp);
    Error err = clnt_->Write(one).error;
    if (c.resp.status == 200 || c.resp.status == 204) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.error) << c.name;
    }
  }
}

TEST_F(WriteTest, RefusedWriteIsFatalWithTheBody) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server_.SetResponse(Json(400, "{\"error\":\"unable to parse\"}"));
  std::vector<TestResult> one(1);
  EXPECT_EXIT((void)WritePoints(*clnt_, one), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Error:  .*unable to parse");
}

// One handle serves many writer threads and keeps its connections.
TEST_F(WriteTest, ConcurrentWritesShareReusedConnections) {
  server_.SetResponse(NoContent());
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<TestResult> one(1);
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(clnt_->Write(one).error);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.request_count(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(server_.connections_accepted(), kThreads + 1);
}

}  // namespace
}  // namespace velmic::influxdb
