#include "influxdb/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <string>
#include <thread>
#include <vector>

#include "influxdb/query_stream.h"
#include "log/log.h"
#include "support/fake_influx.h"
#include "support/http_server.h"

namespace velmic::influxdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmic::testing::FakeInflux;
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
    EXPECT_EQ(clnt.value->Write(one).verdict, WriteVerdict::kWritten);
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

TEST(HidePassword, EveryFormOfTheText) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"user info", "http://admin:secret@h:8086/db", "http://admin:xxxxx@h:8086/db"},
      {"slash in the password", "http://admin:pa/ss@h:8086/db", "http://admin:xxxxx@h:8086/db"},
      {"question mark", "http://admin:pa?ss@h:8086/db", "http://admin:xxxxx@h:8086/db"},
      {"hash", "http://admin:pa#ss@h:8086/db", "http://admin:xxxxx@h:8086/db"},
      {"at signs", "http://admin:p@ss@h:8086/db", "http://admin:xxxxx@h:8086/db"},
      {"at sign and slash", "http://admin:p@s/s@h:8086/db", "http://admin:xxxxx@h:8086/db"},
      {"no scheme", "admin:pass@127.0.0.1:8086/db", "admin:xxxxx@127.0.0.1:8086/db"},
      {"empty password", "http://admin:@h/db", "http://admin:xxxxx@h/db"},
      {"unclosed bracket", "http://user:secret@[::1/db", "http://user:xxxxx@[::1/db"},
      {"user without password", "http://admin@h:8086/db", "http://admin@h:8086/db"},
      {"no user info", "http://h:8086/db", "http://h:8086/db"},
      {"at sign in the query after a port hides too much", "http://h:8086/db?x=a@b",
       "http://h:xxxxx@b"},
      {"p parameter", "http://h/db?u=admin&p=secret", "http://h/db?u=admin&p=xxxxx"},
      {"p parameter first, fragment kept", "http://h/db?p=secret&u=a#p=f",
       "http://h/db?p=xxxxx&u=a#p=f"},
      {"every p parameter", "http://h/db?p=one&p=two", "http://h/db?p=xxxxx&p=xxxxx"},
      {"escaped name", "http://h/db?%70=secret", "http://h/db?%70=xxxxx"},
      {"long and short values", "http://h/db?p=a&p=" + std::string(40, 'b') + "&x=1",
       "http://h/db?p=xxxxx&p=xxxxx&x=1"},
      {"empty value", "http://h/db?p=&u=a", "http://h/db?p=&u=a"},
      {"other names", "http://h/db?pp=1&xp=2&p", "http://h/db?pp=1&xp=2&p"},
      {"user info and p parameter", "http://a:pa/ss@h/db?u=a&p=s", "http://a:xxxxx@h/db?u=a&p=xxxxx"},
      {"question mark in the password and p parameter", "http://a:b?c@h/db?p=s",
       "http://a:xxxxx@h/db?p=xxxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(HidePassword(c.in), c.want) << c.name;
}

TEST(ShownURL, PasswordAndPParameterHidden) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"user info and p parameter", "http://ann:s3cr@h:1/v?u=ann&p=s3cr",
       "http://ann:xxxxx@h:1/v?u=ann&p=xxxxx"},
      {"parsed without scheme", "admin:pass@127.0.0.1:8086/db", "admin:xxxxx@127.0.0.1:8086/db"},
      {"at sign and colon in the query are no user info", "http://h:1/v?a=b@c:d",
       "http://h:1/v?a=b@c:d"},
      {"nothing to hide", "http://h:1/v?u=ann", "http://h:1/v?u=ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownURL(MustParse(c.in)), c.want) << c.name;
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
    tr[i].Timestamp = 1476275400123456789 + 7 * i;
  }
  EXPECT_EQ(clnt_->Write(tr).verdict, WriteVerdict::kWritten);
  // A second write of the same results (a retry) carries the same bytes.
  EXPECT_EQ(clnt_->Write(tr).verdict, WriteVerdict::kWritten);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[0].request_line,
            "POST /write?consistency=&db=velmic&precision=ns&rp=&u=me HTTP/1.1");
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
  for (int i = 0; i < 3; ++i) {
    std::string fields = "test_result EndTime=\"2016-10-12 12:30:0" + std::to_string(i + 1) +
                         ".9 +0000 UTC\",Latency=1i,StartTime=\"2016-10-12 12:30:0" +
                         std::to_string(i) + " +0000 UTC\",Status=" + (i == 1 ? "0i" : "200i") +
                         ",URL=\"http://h/" + std::to_string(i) + "\" ";
    // The timestamp is the result's own, in nanoseconds, whenever it is written.
    EXPECT_EQ(lines[i], fields + std::to_string(1476275400123456789 + 7 * i)) << i;
  }
}

const char* VerdictName(WriteVerdict v) {
  switch (v) {
    case WriteVerdict::kWritten:
      return "written";
    case WriteVerdict::kRetry:
      return "retry";
    case WriteVerdict::kTooLarge:
      return "too large";
    case WriteVerdict::kRejected:
      return "rejected";
  }
  return "?";
}

TEST_F(WriteTest, VerdictOfEachAnswerWithTheBodyAsTheError) {
  struct Case {
    const char* name;
    Response resp;
    WriteVerdict verdict;
  } cases[] = {
      {"204", NoContent(), WriteVerdict::kWritten},
      {"200 with a body", Response::Text(200, "whatever"), WriteVerdict::kWritten},
      {"400 with error body", Json(400, "{\"error\":\"partial write: field type conflict\"}"),
       WriteVerdict::kRejected},
      {"401", Json(401, "{\"error\":\"authorization failed\"}"), WriteVerdict::kRejected},
      {"404 database not found", Json(404, "{\"error\":\"database not found: \\\"x\\\"\"}"),
       WriteVerdict::kRejected},
      {"302 is not followed", Response::Text(302, "moved"), WriteVerdict::kRejected},
      {"408", Response::Text(408, "request timeout"), WriteVerdict::kRetry},
      {"413", Json(413, "{\"error\":\"Request Entity Too Large\"}"), WriteVerdict::kTooLarge},
      {"429", Response::Text(429, "slow down"), WriteVerdict::kRetry},
      {"500 empty", Response::Text(500, ""), WriteVerdict::kRetry},
      {"503", Json(503, "{\"error\":\"engine: cache maximum memory size exceeded\"}"),
       WriteVerdict::kRetry},
      {"504", Response::Text(504, "gateway timeout"), WriteVerdict::kRetry},
  };
  std::vector<TestResult> one(1);
  for (const auto& c : cases) {
    server_.SetResponse(c.resp);
    WriteOutcome got = clnt_->Write(one);
    EXPECT_STREQ(VerdictName(got.verdict), VerdictName(c.verdict)) << c.name;
    if (c.verdict == WriteVerdict::kWritten) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error.message();
    } else {
      EXPECT_TRUE(got.error) << c.name;
      EXPECT_EQ(got.error.message(), c.resp.body) << c.name;
    }
  }
}

// A listening socket that is never accepted from: the kernel completes the
// connection and takes the request, and no answer ever comes.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_;
  int port_ = 0;
};

// No answer to a write, no answer to a refused connection: both may succeed
// later.
TEST(Write, NoAnswerIsARetry) {
  const SinkTimeouts quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  std::vector<TestResult> one(1);
  std::shared_ptr<InfluxDBClient> clnt;
  std::string gone_url;
  {
    HttpServer server;
    server.SetResponse(Json(200, kCreated));
    auto made = NewInfluxDBClient(MustParse(server.url("/velmic")), quick);
    ASSERT_TRUE(made.ok()) << made.error.message();
    clnt = made.value;
    gone_url = server.url("/write");
  }
  // The server is gone: the connection is refused.
  WriteOutcome refused = clnt->Write(one);
  EXPECT_STREQ(VerdictName(refused.verdict), "retry") << refused.error.message();
  EXPECT_THAT(refused.error.message(), ::testing::StartsWith("Post \"" + gone_url));

  // A handle over the silent server straight away: its check could not pass.
  SilentServer silent;
  InfluxDBClient mute(MustParse(silent.url("/velmic")), NewSinkTransport(quick.write));
  WriteOutcome timed_out = mute.Write(one);
  EXPECT_STREQ(VerdictName(timed_out.verdict), "retry");
  EXPECT_EQ(timed_out.error.message(),
            "Post \"" + silent.url("/write") +
                "?consistency=&db=velmic&precision=ns&rp=\": timeout awaiting response headers");
}

// A server that never answers the database check: a warning after the
// check's span, no handle, and the load test goes on unrecorded.
TEST(NewInfluxDBClient, CheckWithoutAnswerTimesOut) {
  SilentServer silent;
  LogCapture log;
  auto clnt = NewInfluxDBClient(MustParse(silent.url("/velmic")),
                                SinkTimeouts{std::chrono::milliseconds(300), std::chrono::seconds(30)});
  ASSERT_FALSE(clnt.ok());
  EXPECT_EQ(clnt.value, nullptr);
  const std::string want = "Post \"" + silent.url("/query") +
                           "?db=velmic&q=CREATE+DATABASE+%22velmic%22\": timeout awaiting response "
                           "headers";
  EXPECT_EQ(clnt.error.message(), want);
  EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"Could not connect to InfluxDB: Post"));
}

// A refused write ends nothing here: the verdict and the server's body go
// back to the caller (the load test decides).
TEST_F(WriteTest, RefusedWriteIsReturnedWithTheBody) {
  server_.SetResponse(Json(400, "{\"error\":\"unable to parse\"}"));
  std::vector<TestResult> one(1);
  WriteOutcome o = clnt_->Write(one);
  EXPECT_EQ(o.verdict, WriteVerdict::kRejected);
  EXPECT_EQ(o.error.message(), "{\"error\":\"unable to parse\"}");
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
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(clnt_->Write(one).verdict, WriteVerdict::kWritten);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.request_count(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(server_.connections_accepted(), kThreads + 1);
}

// Whatever the server does once it has the request, the check and a write
// end within their span: a head and then nothing, half a body, an answer a
// byte at a time (each of which would hold them for ever, or for minutes).
TEST(SinkTimeouts, CheckAndWriteEndWithinTheirSpanWhateverTheServerDoes) {
  using B = FakeInflux::Behaviour;
  const std::chrono::milliseconds span(400);
  struct Case {
    const char* name;
    B behaviour;
    const char* cause;
  } cases[] = {
      {"a head, then nothing", B::kHeadThenNothing, "timeout: response body not read within 400ms"},
      {"the body stops halfway", B::kBodyStops, "timeout: response body not read within 400ms"},
      {"a byte every 100 ms", B::kTrickle, "timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    for (auto kind : {FakeInflux::Kind::kCheck, FakeInflux::Kind::kWrite}) {
      const bool check = kind == FakeInflux::Kind::kCheck;
      const std::string name = std::string(c.name) + (check ? ", check" : ", write");
      FakeInflux influx;
      influx.SetTrickle(std::chrono::milliseconds(100));
      influx.Set(kind, c.behaviour);
      LogCapture log;
      const auto t0 = std::chrono::steady_clock::now();
      auto clnt = NewInfluxDBClient(MustParse(influx.url("/velmic")), SinkTimeouts{span, span});
      std::string error;
      if (check) {
        ASSERT_FALSE(clnt.ok()) << name;
        error = clnt.error.message();
        EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"Could not connect to InfluxDB: Post "))
            << name;
      } else {
        ASSERT_TRUE(clnt.ok()) << name << ": " << clnt.error.message();
        WriteOutcome o = clnt.value->Write(std::vector<TestResult>(1));
        EXPECT_STREQ(VerdictName(o.verdict), "retry") << name;
        error = o.error.message();
      }
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_THAT(error, ::testing::StartsWith("Post \"" + influx.url(check ? "/query?" : "/write?")))
          << name;
      EXPECT_THAT(error, ::testing::EndsWith(std::string("\": ") + c.cause)) << name;
      // The span, and not the seconds a trickled answer would take.
      EXPECT_GE(took, span) << name;
      EXPECT_LT(took, std::chrono::seconds(3)) << name;
    }
  }
}

// The client against stand-ins answering as InfluxDB 1.x, 2.x and 3.x do on
// their 1.x endpoints: the check, a write and its stored time, the
// credentials, and what a server that does not create databases leads to.
using V = FakeInflux::Version;

constexpr char kToken[] = "tok-3f9a0c";
constexpr int64_t kStamp = 1767225600123456789;  // 2026-01-01 00:00:00.123456789 UTC

const char kAssumed[] =
    "level=warning msg=\"InfluxDB does not create databases (not implemented: CREATE "
    "DATABASE): taking database velmic to exist; the first write will tell\"";

// Every version stores the nanosecond stamps at their time: the write names
// the precision they are in.
TEST(ServerVersions, WritesLandAtTheirTimeOnEachVersion) {
  struct Case {
    const char* name;
    V version;
    std::string token;
    std::string authorization;  // what every request carries
    bool database_assumed;      // the check answered "not implemented"
  } cases[] = {
      {"1.x, no credentials", V::k1, "", "", false},
      {"2.x with a token", V::k2, kToken, std::string("Token ") + kToken, true},
      {"3.x with a token", V::k3, kToken, std::string("Token ") + kToken, true},
  };
  for (const auto& c : cases) {
    FakeInflux influx;
    influx.Emulate(c.version, c.token);
    LogCapture log;
    auto clnt = NewInfluxDBClient(MustParse(influx.url("/velmic")), SinkTimeouts{}, c.token);
    ASSERT_TRUE(clnt.ok()) << c.name << ": " << clnt.error.message();
    std::vector<TestResult> one(1);
    one[0].URL = "http://h/";
    one[0].Status = 200;
    one[0].Timestamp = kStamp;
    WriteOutcome o = clnt.value->Write(one);
    EXPECT_EQ(o.verdict, WriteVerdict::kWritten) << c.name << ": " << o.error.message();
    auto points = influx.points();
    ASSERT_EQ(points.size(), 1u) << c.name;
    EXPECT_EQ(points.begin()->first, std::to_string(kStamp)) << c.name;

    auto reqs = influx.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_THAT(reqs[1].target, HasSubstr("&precision=ns&")) << c.name;
    for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), c.authorization) << c.name;
    const std::string text = log.Text();
    if (c.database_assumed) {
      EXPECT_THAT(text, HasSubstr(kAssumed)) << c.name;
    } else {
      EXPECT_THAT(text, Not(HasSubstr("level=warning"))) << c.name;
    }
    EXPECT_THAT(text, Not(HasSubstr("tok-"))) << c.name;
  }
}

// A database that a server without CREATE DATABASE does not hold: the check
// passes with the warning, and the first write is the rejection, with the
// server's answer as its text.
TEST(ServerVersions, MissingBucketIsTheFirstWritesRejection) {
  FakeInflux influx;
  influx.Emulate(V::k2, kToken, /*bucket_exists=*/false);
  LogCapture log;
  auto clnt = NewInfluxDBClient(MustParse(influx.url("/velmic")), SinkTimeouts{}, kToken);
  ASSERT_TRUE(clnt.ok()) << clnt.error.message();
  EXPECT_THAT(log.Text(), HasSubstr(kAssumed));
  WriteOutcome o = clnt.value->Write(std::vector<TestResult>(1));
  EXPECT_EQ(o.verdict, WriteVerdict::kRejected);
  EXPECT_EQ(o.error.message(), R"({"code":"not found","message":"bucket \"velmic\" not found"})");
}

// The token takes the place of the URL's user and password; a wrong one is
// the check's failure; the token shows in no log line and no error text,
// not even when a server quotes it back.
TEST(ServerVersions, TokenReplacesBasicCredentialsAndIsNeverShown) {
  {
    FakeInflux influx;
    influx.Emulate(V::k2, kToken);
    const std::string url = "http://ann:pw@127.0.0.1:" + std::to_string(influx.port()) + "/velmic";
    auto clnt = NewInfluxDBClient(MustParse(url), SinkTimeouts{}, kToken);
    ASSERT_TRUE(clnt.ok()) << clnt.error.message();
    auto reqs = influx.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Token ") + kToken);
  }
  {
    FakeInflux influx;
    influx.Emulate(V::k2, "another-token");
    LogCapture log;
    auto clnt = NewInfluxDBClient(MustParse(influx.url("/velmic")), SinkTimeouts{}, kToken);
    ASSERT_FALSE(clnt.ok());
    EXPECT_EQ(clnt.error.message(), "received status code 401 from server");
    EXPECT_THAT(log.Text(), HasSubstr("Could not connect to InfluxDB: received status code 401"));
    EXPECT_THAT(log.Text(), Not(HasSubstr(kToken)));
  }
  {
    // A token that would end the header line early never reaches the wire.
    FakeInflux influx;
    influx.Emulate(V::k2, kToken);
    auto clnt = NewInfluxDBClient(MustParse(influx.url("/velmic")), SinkTimeouts{},
                                  std::string(kToken) + "\r\nX-Injected: 1");
    ASSERT_FALSE(clnt.ok());
    EXPECT_THAT(clnt.error.message(),
                ::testing::EndsWith("net/http: invalid header field value for \"Authorization\""));
    EXPECT_THAT(clnt.error.message(), Not(HasSubstr(kToken)));
    EXPECT_TRUE(influx.requests().empty());
  }
  // A server whose answers quote the request's Authorization header.
  velmic::testing::HttpServer echo;
  echo.SetHandler([](const velmic::testing::RecordedRequest& req) {
    velmic::testing::Response r;
    r.status = req.target.rfind("/write", 0) == 0 ? 400 : 200;
    r.body = r.status == 200 ? R"({"results":[{"statement_id":0}]})"
                             : "bad request with " + req.Header("Authorization");
    return r;
  });
  LogCapture log;
  auto clnt = NewInfluxDBClient(MustParse(echo.url("/velmic")), SinkTimeouts{}, kToken);
  ASSERT_TRUE(clnt.ok()) << clnt.error.message();
  WriteOutcome o = clnt.value->Write(std::vector<TestResult>(1));
  EXPECT_EQ(o.verdict, WriteVerdict::kRejected);
  EXPECT_EQ(o.error.message(), "bad request with Token xxxxx");
  EXPECT_THAT(log.Text(), Not(HasSubstr(kToken)));
}

// Reading back: the token goes with every query, and 2.x's answer to a
// query without it is an error naming the status.
TEST(ServerVersions, QueriesCarryTheToken) {
  for (V v : {V::k2, V::k3}) {
    FakeInflux influx;
    influx.Emulate(v, kToken);
    influx.SetQueryAnswer(
        R"({"results":[{"statement_id":0,"series":[{"name":"test_result","columns":["time","Status"],"values":[[1,200],[2,500]]}]}]})");
    int rows = 0;
    RowSink sink;
    sink.row = [&](const std::vector<Cell>&) { return ++rows, true; };
    Server with{MustParse(influx.url("/velmic")), kToken};
    EXPECT_FALSE(StreamQuery(with, "SELECT * FROM test_result", sink));
    EXPECT_EQ(rows, 2);
    auto reqs = influx.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Token ") + kToken);
    EXPECT_THAT(reqs[0].target, HasSubstr("epoch=ns"));

    Server without{MustParse(influx.url("/velmic")), ""};
    Error e = StreamQuery(without, "SELECT * FROM test_result", sink);
    EXPECT_EQ(e.message(), "InfluxDB answered with status 401");
  }
}

}  // namespace
}  // namespace velmic::influxdb
