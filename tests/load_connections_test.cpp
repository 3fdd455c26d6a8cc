// End-to-end tests of `load --connections per-pass`: each pass keeps one
// connection per origin, reads every body to its end, opens a connection
// again where the server ended one, never sends a request twice, and says in
// each point whether its request went on a reused connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fake_influx.h"
#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/socket.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A point as the sink got it: its URL's path, Status, Error and Reused.
struct Point {
  std::string path;
  std::string status;
  std::string error;   // "" when none
  std::string reused;  // "true", "false", "" when the point has no such field
};

// The value of `field` in a test_result line: up to the next comma, or the
// quoted string.
std::string Field(const std::string& line, const std::string& field) {
  const size_t at = line.find("," + field + "=");
  const size_t first = line.find(" " + field + "=");
  size_t from = at != std::string::npos ? at : first;
  if (from == std::string::npos) return "";
  from += field.size() + 2;
  if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
  return line.substr(from, line.find_first_of(", ", from) - from);
}

std::vector<Point> PointsOf(const FakeInflux& influx) {
  std::vector<Point> out;
  std::set<std::string> seen;  // a retried write repeats its lines
  for (const std::string& line : influx.lines_received()) {
    if (line.rfind("test_result", 0) != 0 || !seen.insert(line).second) continue;
    std::string url = Field(line, "URL");
    const size_t path = url.find('/', url.find("//") + 2);
    std::string status = Field(line, "Status");
    if (!status.empty() && status.back() == 'i') status.pop_back();
    out.push_back({url.substr(path), status, Field(line, "Error"), Field(line, "Reused")});
  }
  return out;
}

// Whether the server saw each request once: `seen` is what it saw,
// `recorded` the points.  The one worker's request in flight at the
// deadline is seen and not recorded.
void ExpectEachSentOnce(size_t seen, size_t recorded, const std::string& what) {
  EXPECT_GE(seen, recorded) << what;
  EXPECT_LE(seen, recorded + 1) << what;
}

// Runs a load test of `har` with `args` added, recording to `influx`.
ProcessResult RunLoad(const std::string& har, FakeInflux& influx,
                      std::vector<std::string> args, const ProcessOptions& po = {}) {
  std::vector<std::string> all = {"load", "-w", "1", "-d", "1", "-u", influx.url("/velmic")};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(har);
  return RunVelmic(all, po);
}

// Every framing of a body, each read to its end: the next answer on the
// same connection is read right, so every point has its status.  One
// connection per pass carries the pass's requests in their order, but for
// the body that runs to the close, after which the next request opens one
// again.  Without the option, every request has its own connection and the
// points have no Reused field.
TEST(LoadConnections, PerPassKeepsOneConnectionAndReadsEveryBody) {
  HttpServer server;
  server.SetRecording(true);
  const std::string trailers =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n";
  server.SetHandler([&](const RecordedRequest& r) {
    Response resp = Response::Text(200, "ok");
    if (r.target == "/length") {
      resp.generated_body_bytes = 3 << 20;
    } else if (r.target == "/chunked") {
      resp.generated_body_bytes = 200000;
      resp.chunked = true;
      resp.chunk_size = 1000;
    } else if (r.target == "/trailers") {
      return Response::Raw(trailers, false);
    } else if (r.target == "/head") {
      resp.headers = {"Content-Length: 5000"};
    } else if (r.target == "/204") {
      resp = Response::Text(204, "");
    } else if (r.target == "/304") {
      resp = Response::Text(304, "");
      resp.headers = {"Content-Length: 70"};
    } else if (r.target == "/to-close") {
      return Response::Raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" +
                               std::string(100000, 'c'),
                           true);
    }
    return resp;
  });
  const std::vector<std::string> order = {"/length", "/chunked", "/trailers", "/head",
                                          "/204",    "/304",     "/to-close", "/after"};
  std::vector<HarRequest> entries;
  for (const std::string& p : order) {
    entries.push_back({.url = server.url(p), .method = p == "/head" ? "HEAD" : "GET"});
  }
  const std::string dir = MakeTempDir();
  const std::string har = WriteFile(dir, "t.har", HarText(entries));

  FakeInflux influx;
  ProcessResult r = RunLoad(har, influx, {"--connections", "per-pass"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("requests failed")));
  const std::vector<RecordedRequest> seen = server.requests();
  ASSERT_GE(seen.size(), 2 * order.size()) << "at least two passes";
  // Each pass: one connection up to the body that ends it, one after it.
  std::map<int, std::vector<std::string>> by_connection;
  for (const RecordedRequest& q : seen) by_connection[q.connection_id].push_back(q.target);
  size_t whole_passes = 0;
  for (const auto& [id, targets] : by_connection) {
    const std::vector<std::string> up_to_close(order.begin(), order.end() - 1);
    const std::vector<std::string> rest = {"/after"};
    const bool first_part = targets.front() == "/length";
    const std::vector<std::string>& want = first_part ? up_to_close : rest;
    EXPECT_EQ(targets, std::vector<std::string>(want.begin(), want.begin() + std::min(
                                                    want.size(), targets.size())))
        << "connection " << id;
    if (!first_part) ++whole_passes;
  }
  EXPECT_GE(whole_passes, 1u);
  // And no other connection, but maybe the one opened at the deadline.
  ExpectEachSentOnce(static_cast<size_t>(server.connections_accepted()), by_connection.size(),
                     "connections");

  const std::vector<Point> points = PointsOf(influx);
  ExpectEachSentOnce(seen.size(), points.size(), "every body");
  const std::map<std::string, std::string> statuses = {{"/204", "204"}, {"/304", "304"}};
  for (const Point& p : points) {
    EXPECT_EQ(p.error, "") << p.path;
    EXPECT_EQ(p.status, statuses.count(p.path) ? statuses.at(p.path) : "200") << p.path;
    const bool opens = p.path == "/length" || p.path == "/after";
    EXPECT_EQ(p.reused, opens ? "false" : "true") << p.path;
  }

  // Fresh connections, as before: one per request, no Reused field.
  HttpServer fresh_server;
  const std::string fresh_har = WriteFile(
      dir, "fresh.har", HarText({{fresh_server.url("/a")}, {fresh_server.url("/b")}}));
  FakeInflux fresh_influx;
  ProcessResult fresh = RunLoad(fresh_har, fresh_influx, {});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  ExpectEachSentOnce(static_cast<size_t>(fresh_server.connections_accepted()),
                     fresh_server.request_count(), "fresh connections");
  for (const std::string& line : fresh_influx.lines_received()) {
    EXPECT_THAT(line, Not(HasSubstr("Reused"))) << line;
  }
}

// Where the server ends a connection, the next request to it opens one
// again and goes out once: after "Connection: close", after a close that
// announced nothing (found while the pass was at another origin), and
// after a connection closed while idle.  A request on a reused connection
// that the server drops unanswered fails as it stands, never sent again.
TEST(LoadConnections, ServerClosesGetAFreshConnectionAndNothingIsSentTwice) {
  struct Case {
    const char* name;
    std::function<Response(const RecordedRequest&)> answer;
    bool idle_close;  // the test closes the server's idle connections meanwhile
    const char* second_reused;  // of the second request to the origin
    const char* second_error;
  };
  const Case cases[] = {
      // The server says so and leaves the close to the client.
      {"Connection: close",
       [](const RecordedRequest&) {
         return Response::Raw("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye",
                              false);
       },
       false, "false", ""},
      {"closed unannounced",
       [](const RecordedRequest&) {
         Response r = Response::Text(200, "bye");
         r.close_silently = true;
         return r;
       },
       false, "false", ""},
      {"closed while idle", [](const RecordedRequest&) { return Response::Text(200, "ok"); },
       true, "false", ""},
      {"dropped unanswered",
       [](const RecordedRequest& q) {
         return q.index_on_connection == 1 ? Response::Drop() : Response::Text(200, "ok");
       },
       false, "true", "connection closed"},
  };
  for (const Case& c : cases) {
    HttpServer server;
    server.SetHandler(c.answer);
    // The other origin, which takes long enough for a close to arrive.  One
    // per case, and gone before `server`: a request still in its hands when
    // the load ends may call on `server` below.
    HttpServer slow;
    slow.SetHandler([](const RecordedRequest&) {
      Response r = Response::Text(200, "slow");
      r.delay = std::chrono::milliseconds(150);
      return r;
    });
    if (c.idle_close) {
      // Closes the idle connection while the pass waits on the slow origin.
      slow.SetHandler([&server](const RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.CloseIdleConnections();
        Response r = Response::Text(200, "slow");
        r.delay = std::chrono::milliseconds(100);
        return r;
      });
    }
    const std::string dir = MakeTempDir();
    const std::string har = WriteFile(
        dir, "t.har",
        HarText({{server.url("/first")}, {slow.url("/slow")}, {server.url("/second")}}));
    FakeInflux influx;
    ProcessResult r = RunLoad(har, influx, {"--connections", "per-pass"});
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    std::multiset<std::string> sent;
    for (const RecordedRequest& q : server.requests()) sent.insert(q.target);
    size_t firsts = 0;
    size_t seconds = 0;
    for (const Point& p : PointsOf(influx)) {
      if (p.path == "/first") {
        ++firsts;
        EXPECT_EQ(p.reused, "false") << c.name;
        EXPECT_EQ(p.status, "200") << c.name;
      } else if (p.path == "/second") {
        ++seconds;
        EXPECT_EQ(p.reused, c.second_reused) << c.name;
        EXPECT_EQ(p.error, c.second_error) << c.name;
      }
    }
    ASSERT_GE(seconds, 1u) << c.name;
    ExpectEachSentOnce(sent.count("/first") + sent.count("/second"), firsts + seconds, c.name);
    ExpectEachSentOnce(sent.count("/second"), seconds, c.name);
  }
}

// Over TLS, one handshake per connection: nginx counts the requests of
// each connection, and every pass's requests share one.
TEST(LoadConnections, HttpsPassesShareOneHandshakeEach) {
  Nginx* nginx = SharedNginx();
  ASSERT_NE(nginx, nullptr);
  nginx->WriteFile("per-pass/a", std::string(30000, 'a'));
  nginx->WriteFile("per-pass/b", "b");
  nginx->WriteFile("per-pass/c", "c");
  const std::string dir = MakeTempDir();
  const std::string har = WriteFile(dir, "t.har",
                                    HarText({{nginx->https_url("/per-pass/a")},
                                             {nginx->https_url("/per-pass/b")},
                                             {nginx->https_url("/per-pass/c")}}));
  FakeInflux influx;
  ProcessOptions po;
  po.env = {"SSL_CERT_FILE=" + nginx->ca_file()};
  ProcessResult r = RunLoad(har, influx, {"--connections", "per-pass"}, po);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Point> points = PointsOf(influx);
  ASSERT_GE(points.size(), 6u);
  std::map<int64_t, std::vector<std::string>> by_connection;
  for (const AccessLogEntry& e : nginx->WaitForAccessLog(points.size())) {
    if (e.request_line.find("/per-pass/") == std::string::npos) continue;
    std::vector<std::string>& lines = by_connection[e.connection];
    EXPECT_EQ(e.connection_requests, static_cast<int64_t>(lines.size()) + 1);
    lines.push_back(e.request_line);
  }
  size_t requests = 0;
  for (const auto& [id, lines] : by_connection) {
    requests += lines.size();
    EXPECT_LE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "GET /per-pass/a HTTP/1.1") << id;
  }
  ExpectEachSentOnce(requests, points.size(), "https");
  size_t fresh = 0;
  for (const Point& p : points) {
    EXPECT_EQ(p.status, "200") << p.path;
    EXPECT_EQ(p.reused, p.path == "/per-pass/a" ? "false" : "true") << p.path;
    fresh += p.reused == "false";
  }
  // A handshake per connection, a connection per pass (and maybe one more
  // for the request in flight at the deadline).
  ExpectEachSentOnce(by_connection.size(), fresh, "connections");
}

}  // namespace
}  // namespace velmic::testing
