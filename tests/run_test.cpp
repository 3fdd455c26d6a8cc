// End-to-end tests of `velmic run` against loopback servers, through the real
// transport: what reaches the wire, what is printed, what is logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fake_proxy.h"
#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/process.h"

namespace velmic {
namespace {

using testing::HarRequest;
using testing::HarText;
using testing::HttpServer;
using testing::J;
using testing::RecordedRequest;

// Runs the `run` command on the given archive text as a process of its own, so a test sees nothing
// but exit status, stdout and stderr. Entries of `env` have the form NAME=value. The proxy test
// passes http_proxy here although that name is also in unset_env, so it relies on `env` taking
// effect over the removal.
testing::ProcessResult RunArchive(const std::string& har_text, std::vector<std::string> env = {}) {
  std::string dir = testing::MakeTempDir();
  std::string path = testing::WriteFile(dir, "a.har", har_text);
  testing::ProcessOptions opts;
  // The servers are on loopback; a proxy from the test's environment must not
  // come between.
  opts.unset_env = {"http_proxy", "HTTP_PROXY",     "https_proxy", "HTTPS_PROXY", "no_proxy",
                    "NO_PROXY",   "REQUEST_METHOD", "all_proxy",   "ALL_PROXY"};
  opts.env = std::move(env);
  return testing::RunVelmic({"run", path}, opts);
}

// Splits at newlines without an empty element for a final newline: "a\n\nb\n" gives "a", "", "b".
// Empty text gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Keeps the log lines of level error, in order. The pattern has a blank on both sides, so a line
// that began with the level itself would not be counted.
std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(err)) {
    if (l.find(" level=error ") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(Run, PrintsEveryURLAndLogsOnlyFailures) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/missing") return testing::Response::Text(404, "nope");
    if (r.target == "/broken") return testing::Response::Text(500, "oops");
    return testing::Response::Text(200, "ok");
  });
  const testing::RefusingPort refusing;
  std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  std::vector<HarRequest> entries = {
      {server.url("/first"), "GET", {}, {}, ""},
      {server.url("/blank-method"), "GE T", {}, {}, ""},
      {"ftp://127.0.0.1/file", "GET", {}, {}, ""},
      {server.url("/missing"), "GET", {}, {}, ""},
      {server.url("/broken"), "GET", {}, {}, ""},
      {refused, "GET", {}, {}, ""},
      {"HTTP://" + server.host_port() + "/Upper", "GET", {}, {}, ""},
  };
  testing::ProcessResult r = RunArchive(HarText(entries));
  // Two entries failed: the command went on and ends with status 1.
  EXPECT_EQ(r.status, 1) << r.err;
  // The ftp entry is passed over before its URL line.
  std::string want_out;
  for (const HarRequest& e : entries) {
    if (e.url.rfind("ftp:", 0) != 0) want_out += "URL: " + e.url + "\n";
  }
  EXPECT_EQ(r.out, want_out);
  EXPECT_NE(r.err.find(
                R"(level=warning msg="Skipping ftp://127.0.0.1/file: not an http or https URL")"),
            std::string::npos)
      << r.err;

  std::vector<std::string> errors = ErrorLines(r.err);
  ASSERT_EQ(errors.size(), 2u) << r.err;
  EXPECT_NE(errors[0].find(R"(msg="net/http: invalid method \"GE T\"")"), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("msg=\"Get \\\"" + refused + "\\\": "), std::string::npos) << errors[1];

  // Nothing was sent for the blank method; the others arrived in order.
  std::vector<std::string> targets;
  for (const RecordedRequest& q : server.requests()) targets.push_back(q.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/first", "/missing", "/broken", "/Upper"}));
}

// The archive text breaks off in the middle of an entry, so reading it fails before any request
// can be made and no URL line is printed.
TEST(Run, ReadErrorLoggedTwiceNothingSent) {
  testing::ProcessResult r = RunArchive(R"({"log":{"entries":[{"request":)");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> errors = ErrorLines(r.err);
  ASSERT_EQ(errors.size(), 2u) << r.err;
  // Compares the two lines from the level on, because what stands before it may differ between
  // them. find cannot miss here: ErrorLines keeps only lines that contain " level=error ".
  EXPECT_EQ(errors[0].substr(errors[0].find(" level=")),
            errors[1].substr(errors[1].find(" level=")));

  // An archive with no entries is valid input, unlike the truncated one above: status 0 and no
  // output.
  testing::ProcessResult empty = RunArchive(HarText({}));
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(ErrorLines(empty.err).empty()) << empty.err;
}

TEST(Run, WireBytes) {
  HttpServer server;
  const std::string host = server.host_port();
  const std::string ua = "User-Agent: velmic/0.1.0-dev\r\n";
  struct Case {
    const char* name;
    HarRequest entry;
    std::string want;  // the whole request as received
  } cases[] = {
      {"archived cookie header and cookie list: each cookie once",
       {server.url("/c"), "GET",
        {{"Cookie", "b=2; a=1"}, {"accept", "*/*"}},
        {{"a", "1"}, {"b", "2"}},
        ""},
       "GET /c HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
           "Accept: */*\r\nCookie: b=2; a=1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"cookie list alone: each cookie once",
       {server.url("/l"), "GET", {}, {{"a", "1"}, {"b", "2"}}, ""},
       "GET /l HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
           "Cookie: a=1; b=2\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"a cookie header line per cookie: one line",
       {server.url("/j"), "GET",
        {{"cookie", "a=1"}, {"cookie", "b=2"}},
        {{"a", "1"}, {"b", "2"}},
        ""},
       "GET /j HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
           "Cookie: a=1; b=2\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"header rules and archived user agent",
       {server.url("/h?q=%20x"),
        "get",
        {{":authority", host},
         {"Host", "evil.localhost"},
         {"X-Lf", "a\nb"},
         {"X-Utf8", "\xc3\xa9"},
         {"User-Agent", "UA/1"},
         {"Accept-Encoding", "br"}},
        {},
        ""},
       "GET /h?q=%20x HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: UA/1\r\nAccept-Encoding: br\r\nX-Utf8: \xc3\xa9\r\n\r\n"},
      {"POST with post data sends it, typed as recorded",
       {"http://u:p@" + host + "/f", "POST", {}, {}, "field=value"},
       "POST /f HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
           "Content-Length: 11\r\nAuthorization: Basic dTpw\r\nContent-Type: text/plain\r\n"
           "Accept-Encoding: gzip\r\n\r\nfield=value"},
      {"POST without post data: a zero length",
       {server.url("/z"), "POST", {}, {}, ""},
       "POST /z HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
           "Content-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"DELETE carries no length",
       {server.url("/d"), "DELETE", {}, {}, ""},
       "DELETE /d HTTP/1.1\r\nHost: " + host + "\r\n" + ua + "Accept-Encoding: gzip\r\n\r\n"},
      {"HEAD asks for no gzip and does not wait for a body",
       {server.url("/head"), "HEAD", {}, {}, ""},
       "HEAD /head HTTP/1.1\r\nHost: " + host + "\r\n" + ua + "\r\n"},
  };
  for (const Case& c : cases) {
    server.ClearRequests();
    testing::ProcessResult r = RunArchive(HarText({c.entry}));
    EXPECT_EQ(r.out, "URL: " + c.entry.url + "\n") << c.name;
    EXPECT_TRUE(ErrorLines(r.err).empty()) << c.name << ": " << r.err;
    std::vector<RecordedRequest> got = server.requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].raw, c.want) << c.name;
  }
}

// An archived header with an empty value must still be sent, not dropped. The test looks at parsed
// names and values instead of raw bytes, so it does not depend on the spacing after the colon.
TEST(Run, EmptyHeaderValueIsSent) {
  HttpServer server;
  testing::ProcessResult r =
      RunArchive(HarText({{server.url("/e"), "GET", {{"x-empty", ""}, {"X-Z", "z"}}, {}, ""}}));
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 1u) << r.err;
  // libcurl writes an empty field without the blank after the colon; both
  // forms mean the same.
  std::vector<std::string> names = got[0].HeaderNames();
  // Archived headers stand between User-Agent and Accept-Encoding, and "x-empty" is sent with
  // capitals as "X-Empty".
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "User-Agent", "X-Empty", "X-Z", "Accept-Encoding"}));
  // Presence is checked apart from the value, so that an empty result below cannot be mistaken for
  // a missing header.
  EXPECT_TRUE(got[0].HasHeader("X-Empty"));
  EXPECT_EQ(got[0].Header("X-Empty"), "");
}

TEST(Run, ThroughAPlainHttpProxy) {
  // Names under .localhost go through the proxy (loopback literals would not);
  // the proxy forwards them to 127.0.0.1.
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    // The Location is a path without a host, so the client has to complete it from the URL it
    // asked for before it can send the next hop to the proxy.
    if (r.target == "/start") return testing::Response::Redirect(302, "/next%20one");
    return testing::Response::Text(200, "ok");
  });
  testing::FakeProxy proxy;
  // The server's own port under a name that does not look like a loopback address to the client.
  const std::string origin = "h.localhost:" + std::to_string(server.port());
  testing::ProcessResult r =
      RunArchive(HarText({{"http://h.localhost:/x", "GET", {}, {}, ""},
                          {"http://" + origin + "/start", "GET", {}, {}, ""}}),
                 {"http_proxy=" + proxy.url()});
  EXPECT_EQ(r.out, "URL: http://h.localhost:/x\nURL: http://" + origin + "/start\n");
  std::vector<RecordedRequest> got = proxy.requests();
  // One request for the first entry and two for the second, its start and its redirect. The proxy
  // records a request before it tries the origin, so the first is counted whether or not anything
  // answers on port 80; for that reason the exit status is not checked either.
  ASSERT_EQ(got.size(), 3u) << r.err;
  // A colon without a port: the scheme's default port, no colon anywhere.
  EXPECT_EQ(got[0].request_line, "GET http://h.localhost/x HTTP/1.1");
  EXPECT_EQ(got[0].Header("Host"), "h.localhost");
  EXPECT_EQ(got[1].request_line, "GET http://" + origin + "/start HTTP/1.1");
  // The redirected hop goes in absolute form too, escaped as the server
  // wrote it.
  EXPECT_EQ(got[2].request_line, "GET http://" + origin + "/next%20one HTTP/1.1");
  EXPECT_EQ(got[2].Header("Host"), origin);
}

// A 302 answer to a POST is followed with a GET. The second request must carry the escaped path as
// received, both cookies and a Referer, but not the archived X-Archived header.
TEST(Run, RedirectGoesOutAsTheServerEscapedIt) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/start") {
      testing::Response resp = testing::Response::Redirect(302, "/a%20b");
      resp.headers.push_back("Set-Cookie: s=1; Path=/");
      // Gives the redirect answer a body of 100 bytes, which must not disturb the request that
      // follows it.
      resp.body = std::string(100, 'x');
      return resp;
    }
    return testing::Response::Text(200, "done");
  });
  const std::string host = server.host_port();
  testing::ProcessResult r = RunArchive(
      HarText({{server.url("/start"), "POST", {{"X-Archived", "1"}}, {{"a", "1"}}, "body"}}));
  EXPECT_TRUE(ErrorLines(r.err).empty()) << r.err;
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].request_line, "POST /start HTTP/1.1");
  // "a=1" comes from the archive's cookie list and "s=1" from the Set-Cookie of the redirect; they
  // are joined into one Cookie line. The comparison of the raw bytes also shows that no body or
  // length goes with the GET.
  EXPECT_EQ(got[1].raw,
            "GET /a%20b HTTP/1.1\r\nHost: " + host +
                "\r\nUser-Agent: velmic/0.1.0-dev\r\nCookie: a=1; s=1\r\nReferer: http://" + host +
                "/start\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(Run, RedirectErrorsAreLoggedAndTheRunGoesOn) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/loop") return testing::Response::Redirect(302, "/loop");
    // A redirect status without a Location header, which the client must report as an error
    // instead of taking it as a final answer.
    if (r.target == "/nowhere") return testing::Response::Text(302, "no location");
    return testing::Response::Text(200, "ok");
  });
  testing::ProcessResult r = RunArchive(HarText({{server.url("/loop"), "GET", {}, {}, ""},
                                                 {server.url("/nowhere"), "GET", {}, {}, ""},
                                                 {server.url("/after"), "GET", {}, {}, ""}}));
  std::vector<std::string> errors = ErrorLines(r.err);
  ASSERT_EQ(errors.size(), 2u) << r.err;
  EXPECT_NE(errors[0].find("stopped after 10 redirects"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("302 response missing Location header"), std::string::npos) << errors[1];
  std::vector<RecordedRequest> got = server.requests();
  // /loop is requested 10 times, the first request and 9 followed redirects; the tenth redirect is
  // the one not followed. With /nowhere and /after that makes 10 + 1 + 1 = 12.
  ASSERT_EQ(got.size(), 12u);
  // The last request shows that the two failed entries did not stop the run.
  EXPECT_EQ(got.back().target, "/after");
}

}  // namespace
}  // namespace velmic

namespace velmic {
namespace {

// nginx answers a blank or a decoded "?" in a request target with 400 or
// another file: a redirect to an escaped path must reach the file itself.
TEST(RunNginx, RedirectToAnEscapedPathIsFetched) {
  testing::NginxOptions options;
  // Both locations match exactly one path and answer with an escaped Location; %3F is a "?" in the
  // file name, while the bare "?" starts the query.
  options.extra_server =
      "location = /escaped/start { return 302 /escaped/My%20File%3F.txt?a=%26b; }\n"
      "location = /escaped/tls-start { return 302 /escaped/My%20File%3F.txt?tls=1; }\n";
  auto started = testing::Nginx::Start(options);
  ASSERT_TRUE(started.ok()) << started.error.message();
  testing::Nginx& nginx = *started.value;
  // The name on disk holds a real blank and a real "?". It is reached only if %3F stays escaped on
  // the way: decoded, it would cut the path off after "My File".
  nginx.WriteFile("escaped/My File?.txt", "found");
  auto r = RunArchive(HarText({{nginx.http_url("/escaped/start"), "GET", {}, {}, ""},
                               {nginx.https_url("/escaped/tls-start"), "GET", {}, {}, ""}}),
                      {"SSL_CERT_FILE=" + nginx.ca_file()});
  EXPECT_TRUE(ErrorLines(r.err).empty()) << r.err;
  // Two entries with two requests each make four lines: 0 and 2 are the redirects, 1 and 3 the
  // fetches of the file.
  std::vector<testing::AccessLogEntry> log = nginx.WaitForAccessLog(4);
  ASSERT_EQ(log.size(), 4u) << nginx.ErrorLog();
  EXPECT_EQ(log[1].request_line, "GET /escaped/My%20File%3F.txt?a=%26b HTTP/1.1");
  EXPECT_EQ(log[1].status, 200);
  // "found" is 5 bytes long, so the size shows that the file itself was served.
  EXPECT_EQ(log[1].body_bytes, 5);
  // Over HTTP/2 the escaped target goes in :path alike.
  EXPECT_EQ(log[3].request_line, "GET /escaped/My%20File%3F.txt?tls=1 HTTP/2.0");
  EXPECT_EQ(log[3].status, 200);
}

// Over TLS `run` speaks HTTP/2 when the server offers it, and a certificate
// from a CA nobody trusts ends that entry with a clear error.
TEST(RunTLS, UsesHTTP2WhenOfferedAndRefusesUnknownCertificates) {
  testing::Nginx* nginx = testing::SharedNginx();
  ASSERT_NE(nginx, nullptr);
  nginx->WriteFile("run-tls/a.txt", "over tls");
  // Both URLs ask for the same path; the only difference that matters is the certificate
  // presented, and just the first one is issued by the CA passed in SSL_CERT_FILE.
  const std::string good = nginx->https_url("/run-tls/a.txt");
  const std::string bad = nginx->untrusted_https_url("/run-tls/a.txt");
  auto r = RunArchive(HarText({{good, "GET", {{"User-Agent", "run-tls-test"}}, {}, ""},
                               {bad, "GET", {{"User-Agent", "run-tls-test"}}, {}, ""}}),
                      {"SSL_CERT_FILE=" + nginx->ca_file()});
  // The refused certificate is a logged failure.
  EXPECT_EQ(r.status, 1) << r.err;
  // The URL line appears for the refused entry as well, because it is printed before the
  // connection is made.
  EXPECT_EQ(r.out, "URL: " + good + "\nURL: " + bad + "\n");
  EXPECT_NE(r.err.find("level=error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Get \\\"" + bad + "\\\": tls: failed to verify certificate"),
            std::string::npos)
      << r.err;

  // nginx writes its log line just after answering, and other tests of this
  // binary may share the server: wait for this test's own line.
  std::vector<testing::AccessLogEntry> seen;
  // Reads the log up to 100 times with 50 ms between tries, so it gives up after about 5 seconds.
  // It stops at the first try that finds a match, so no line is collected twice.
  for (int tries = 0; tries < 100 && seen.empty(); ++tries) {
    if (tries) usleep(50 * 1000);
    for (const auto& e : nginx->AccessLog()) {
      if (e.user_agent == "run-tls-test") seen.push_back(e);
    }
  }
  // Exactly one line for this user agent: the entry with the refused certificate must not have got
  // as far as sending its request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].protocol, "HTTP/2.0");
  EXPECT_EQ(seen[0].status, 200);
}

}  // namespace
}  // namespace velmic
