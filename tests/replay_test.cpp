// End-to-end tests of what the replaying commands send: recorded bodies,
// retargeting (--target) and entry filters (--include, --exclude), through
// run, fetch and load (and curl's lines) against loopback servers that record
// the bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port on which nothing listens: the load test's sink.
int DeadPort() {
  static const RefusingPort refusing;
  return refusing.port();
}

// `command` (run, fetch, load or curl) on `har_text` with `options` before
// the archive; load runs one worker for a second.
ProcessResult Replay(const std::string& command, const std::string& har_text,
                     std::vector<std::string> options = {}) {
  const std::string dir = MakeTempDir();
  const std::string path = WriteFile(dir, "a.har", har_text);
  std::vector<std::string> args = {command};
  if (command == "load") {
    for (std::string s : {"-w", "1", "-d", "1", "-u"}) args.push_back(s);
    args.push_back("http://127.0.0.1:" + std::to_string(DeadPort()) + "/velmic");
  }
  for (std::string& o : options) args.push_back(std::move(o));
  args.push_back(path);
  ProcessOptions opts;
  opts.cwd = dir;
  opts.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                    "NO_PROXY", "all_proxy", "ALL_PROXY"};
  opts.timeout_seconds = 120;
  return RunVelmic(args, opts);
}

const std::vector<std::string> kSenders = {"run", "fetch", "load"};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each body arrives byte for byte with its length and type, through every
// command that sends.
TEST(ReplayBodies, ArriveByteForByte) {
  static constexpr char kNulAndUtf8[] = "{\"a\":\"\0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x8a\"}";
  const std::string nul_and_utf8(kNulAndUtf8, sizeof kNulAndUtf8 - 1);
  struct Case {
    const char* name;
    HarRequest entry;
    std::string want_body;
    std::string want_type;
  } cases[] = {
      {"JSON text", {"", "POST", {}, {}, "{\"say\":\"hi\"}", "application/json"},
       "{\"say\":\"hi\"}", "application/json"},
      {"NUL and non-ASCII bytes", {"", "PUT", {}, {}, nul_and_utf8, "application/json"},
       nul_and_utf8, "application/json"},
      {"PATCH, the archived type", {"", "PATCH", {{"Content-Type", "text/x-a"}}, {}, "p",
       "text/plain"}, "p", "text/x-a"},
      {"DELETE", {"", "DELETE", {}, {}, "d", ""}, "d", ""},
      {"GET with a recorded body", {"", "GET", {}, {}, "g=1", "text/plain"}, "g=1",
       "text/plain"},
      {"urlencoded params only",
       {"", "POST", {}, {}, "", "application/x-www-form-urlencoded",
        {{"name", "Ann Smith"}, {"note", "a&b=c d"}}},
       "name=Ann+Smith&note=a%26b%3Dc+d", "application/x-www-form-urlencoded"},
      {"multipart params only",
       {"", "POST", {}, {}, "", "multipart/form-data; boundary=----B7", {{"f", "v 1"}, {"g", ""}}},
       "------B7\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv 1\r\n"
       "------B7\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\n\r\n------B7--\r\n",
       "multipart/form-data; boundary=----B7"},
  };
  for (const std::string& command : kSenders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      HttpServer server;
      HarRequest entry = c.entry;
      entry.url = server.url("/b");
      ProcessResult r = Replay(command, HarText({entry}));
      EXPECT_EQ(r.status, 0) << r.err;
      std::vector<RecordedRequest> got = server.requests();
      ASSERT_FALSE(got.empty()) << r.err;
      // A load test sends it many times: each one whole.
      for (const RecordedRequest& q : got) {
        ASSERT_EQ(q.body, c.want_body) << q.raw;
        ASSERT_EQ(q.Headers("Content-Length"),
                  std::vector<std::string>{std::to_string(c.want_body.size())})
            << q.raw;
        ASSERT_EQ(q.Header("Content-Type"), c.want_type) << q.raw;
        ASSERT_FALSE(q.chunked) << q.raw;
        ASSERT_FALSE(q.HasHeader("Expect")) << q.raw;
      }
    }
  }
}

// Multipart parameters without a recorded boundary cannot be framed: the
// request goes without a body, and a warning says why.
TEST(ReplayBodies, UnframedMultipartGoesWithoutABodyAndAWarning) {
  for (const std::string& command : kSenders) {
    SCOPED_TRACE(command);
    HttpServer server;
    HarRequest entry = {server.url("/m"), "POST", {}, {}, "", "multipart/form-data", {{"f", "v"}}};
    ProcessResult r = Replay(command, HarText({entry}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "level=warning msg=\"No body for " + server.url("/m") +
                               ": its multipart parameters have no recorded boundary\""),
              1u)
        << r.err;
    std::vector<RecordedRequest> got = server.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[0].Header("Content-Length"), "0");
  }
}

// A body of 10 MB goes out whole (libcurl is kept from asking for "100
// Continue" first; the load test's sockets take many writes).
TEST(ReplayBodies, TenMegabytes) {
  const std::string big = GeneratedBody(0, 10 << 20);
  const std::string har = HarText({{"", "POST", {}, {}, big, "application/octet-stream"}});
  for (const std::string& command : kSenders) {
    SCOPED_TRACE(command);
    HttpServer server;
    // Only counted: a load test sends it many times.
    server.SetRecording(false);
    std::atomic<int> whole{0}, broken{0};
    server.SetHandler([&](const RecordedRequest& q) {
      const bool ok = q.body == big && q.Header("Content-Length") == std::to_string(big.size()) &&
                      !q.HasHeader("Expect");
      (ok ? whole : broken).fetch_add(1);
      return Response::Text(200, "ok");
    });
    std::string text = har;
    const std::string placeholder = "\"url\":\"\"";
    text.replace(text.find(placeholder), placeholder.size(), "\"url\":\"" + server.url("/big") + "\"");
    ProcessResult r = Replay(command, text);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_GE(whole.load(), 1);
    EXPECT_EQ(broken.load(), 0);
  }
}

// The load test's own sockets send the head first when the archive asks
// for "100 Continue", and the body once the server answers it (or after the
// wait when it does not).
TEST(ReplayBodies, LoadKeepsTheArchivedExpectContinue) {
  for (bool send_continue : {true, false}) {
    SCOPED_TRACE(send_continue ? "server sends 100" : "server sends nothing first");
    HttpServer server;
    server.SetSendContinue(send_continue);
    // Long enough for the wait of one second before the body goes anyway.
    ProcessResult r =
        Replay("load", HarText({{server.url("/e"), "POST", {{"Expect", "100-continue"}}, {}, "abc"}}),
               {"-d", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<RecordedRequest> got = server.requests();
    ASSERT_FALSE(got.empty()) << r.err;
    for (const RecordedRequest& q : got) {
      ASSERT_EQ(q.body, "abc") << q.raw;
      ASSERT_EQ(q.Header("Expect"), "100-continue") << q.raw;
    }
  }
}

// 307 and 308 repeat the method and the body; 303 makes a GET without
// either.
TEST(ReplayBodies, RedirectsRepeatTheBodyOnlyFor307And308) {
  struct Case {
    int status;
    std::string method;
    std::string body;
  } cases[] = {{307, "POST", "{\"a\":1}"}, {308, "POST", "{\"a\":1}"}, {303, "GET", ""}};
  for (const std::string command : {"run", "fetch"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(command + " " + std::to_string(c.status));
      HttpServer server;
      server.SetHandler([&c](const RecordedRequest& q) {
        if (q.target == "/from") return Response::Redirect(c.status, "/to");
        return Response::Text(200, "done");
      });
      ProcessResult r = Replay(
          command,
          HarText({{server.url("/from"), "POST", {}, {}, "{\"a\":1}", "application/json"}}));
      EXPECT_EQ(r.status, 0) << r.err;
      std::vector<RecordedRequest> got = server.requests();
      ASSERT_EQ(got.size(), 2u) << r.err;
      EXPECT_EQ(got[1].request_line, c.method + " /to HTTP/1.1");
      EXPECT_EQ(got[1].body, c.body) << got[1].raw;
      if (c.body.empty()) {
        EXPECT_FALSE(got[1].HasHeader("Content-Length")) << got[1].raw;
        EXPECT_FALSE(got[1].HasHeader("Content-Type")) << got[1].raw;
      } else {
        EXPECT_EQ(got[1].Header("Content-Length"), std::to_string(c.body.size())) << got[1].raw;
        EXPECT_EQ(got[1].Header("Content-Type"), "application/json") << got[1].raw;
      }
    }
  }
}

// An archive recorded against one server, replayed against another: the
// path and query go out byte for byte, Host, Origin and Referer follow,
// the cookie jar binds to the new host, a redirect back to the recorded
// server follows the target, and the printed URLs are the ones used.
TEST(Retargeting, SendsToTheTargetAsTheArchiveDescribes) {
  const std::string recorded = "https://shop.example";
  const std::string har = HarText({
      {recorded + "/a%2Fb/%7e?x=%20&y", "POST",
       {{"Host", "shop.example"},
        {"Origin", recorded},
        {"Referer", recorded + "/cart?id=2"},
        {"X-CSRF-Token", "t"}},
       {},
       "{\"qty\":1}",
       "application/json"},
      {recorded + "/login", "GET", {}, {}, ""},
      {"https://cdn.localhost/f.js", "GET", {}, {}, ""},
  });
  for (const std::string& command : {std::string("run"), std::string("fetch")}) {
    SCOPED_TRACE(command);
    HttpServer server;
    server.SetHandler([](const RecordedRequest& q) {
      if (q.target == "/login") {
        Response r = Response::Redirect(302, "https://shop.example/home");
        r.headers.push_back("Set-Cookie: s=1; Path=/");
        return r;
      }
      return Response::Text(200, "ok");
    });
    const std::string to = server.url("");
    ProcessResult r = Replay(command, har,
                             {"--target", recorded + "=" + to, "--exclude", "*cdn.localhost*"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("URL: " + to + "/a%2Fb/%7e?x=%20&y\n"));
    EXPECT_THAT(r.out, HasSubstr("URL: " + to + "/login\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("cdn.localhost")));
    std::vector<RecordedRequest> got = server.requests();
    ASSERT_EQ(got.size(), 3u) << r.err;
    EXPECT_EQ(got[0].request_line, "POST /a%2Fb/%7e?x=%20&y HTTP/1.1");
    EXPECT_EQ(got[0].Header("Host"), server.host_port());
    EXPECT_EQ(got[0].Header("Origin"), to);
    EXPECT_EQ(got[0].Header("Referer"), to + "/cart?id=2");
    EXPECT_EQ(got[0].Header("X-CSRF-Token"), "t");
    EXPECT_EQ(got[0].body, "{\"qty\":1}");
    EXPECT_EQ(got[1].target, "/login");
    // The redirect named the recorded server: it came here, with the cookie
    // the target set.
    EXPECT_EQ(got[2].target, "/home");
    EXPECT_EQ(got[2].Header("Host"), server.host_port());
    EXPECT_EQ(got[2].Header("Cookie"), "s=1");
  }
}

TEST(Retargeting, BareTargetTakesEveryHttpEntryAndTheCurlLinesFollow) {
  HttpServer server;
  const std::string to = server.url("");
  const std::string har = HarText({
      {"https://shop.example/p?q=1", "GET", {{"Host", "shop.example"}}, {}, ""},
      {"http://other.example:8080/o", "GET", {}, {}, ""},
  });
  ProcessResult run = Replay("run", har, {"--target", to});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "URL: " + to + "/p?q=1\nURL: " + to + "/o\n");
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/p?q=1");
  EXPECT_EQ(got[1].target, "/o");

  ProcessResult curl = Replay("curl", har, {"--target", "https://shop.example=" + to});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, "curl -X GET -H \"Host: " + server.host_port() + "\"  \"" + to +
                          "/p?q=1\"\n\ncurl -X GET \"http://other.example:8080/o\"\n\n\n");
}

TEST(Retargeting, ABadOriginIsAUsageErrorNamingIt) {
  const std::string har = HarText({{"http://127.0.0.1:1/", "GET", {}, {}, ""}});
  struct Case {
    std::string value, named;
  } cases[] = {
      {"localhost:8080", "\"localhost:8080\""},
      {"http://a.localhost=http://b.localhost/", "\"http://b.localhost/\""},
      {"ftp://x=http://b.localhost", "\"ftp://x\""},
  };
  for (const std::string command : {"run", "fetch", "load", "curl"}) {
    for (const Case& c : cases) {
      ProcessResult r = Replay(command, har, {"--target", "http://ok.localhost", "--target", c.value});
      EXPECT_EQ(r.status, 2) << command << " " << c.value;
      EXPECT_EQ(r.err, "velmic: --target: not an origin: " + c.named + "\n") << command;
      EXPECT_EQ(r.out, "") << command;
    }
  }
}

TEST(EntryFilters, LoadCountsWhatItReplaysAndStartsNotWithNone) {
  HttpServer server;
  const std::string har = HarText({
      {server.url("/api/cart"), "POST", {}, {}, "{}", "application/json"},
      {server.url("/logo.png"), "GET", {}, {}, ""},
      {server.url("/app.js"), "GET", {}, {}, ""},
      {"ws://127.0.0.1:1/socket", "GET", {}, {}, ""},
  });
  ProcessResult load = Replay("load", har, {"--exclude", "*.png", "--exclude", "*.js"});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_THAT(load.err, HasSubstr("level=info msg=\"Replaying 1 of 4 entries\""));
  EXPECT_THAT(load.err, HasSubstr("Skipping ws://127.0.0.1:1/socket"));
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_FALSE(got.empty());
  for (const RecordedRequest& q : got) ASSERT_EQ(q.target, "/api/cart");

  // A server of its own: the first test's last requests may still be coming
  // in to the first one.
  HttpServer quiet;
  const std::string quiet_har = HarText({
      {quiet.url("/api/cart"), "POST", {}, {}, "{}", "application/json"},
      {quiet.url("/logo.png"), "GET", {}, {}, ""},
      {quiet.url("/app.js"), "GET", {}, {}, ""},
      {"ws://127.0.0.1:1/socket", "GET", {}, {}, ""},
  });
  ProcessResult none = Replay("load", quiet_har, {"--include", "*/nothing*"});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_THAT(none.err, HasSubstr("level=fatal msg=\"Nothing to replay: no http or https entry "
                                  "of the 4 in the archive passes --include and --exclude\""));
  EXPECT_THAT(none.err, Not(HasSubstr("Starting load test")));
  EXPECT_EQ(quiet.request_count(), 0u);

  ProcessResult run = Replay("run", har, {"--include", "*/api/*", "--include", "*.js"});
  EXPECT_EQ(run.out, "URL: " + server.url("/api/cart") + "\nURL: " + server.url("/app.js") + "\n");
  ProcessResult curl = Replay("curl", har, {"--include", "*.png"});
  EXPECT_EQ(curl.out, "curl -X GET \"" + server.url("/logo.png") + "\"\n\n\n");
}

}  // namespace
}  // namespace velmic::testing
