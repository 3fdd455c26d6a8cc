// Tests of the loopback test servers themselves, limited to what would
// mislead other tests if it were wrong: the bytes recorded, connection
// tracking, and the scripted responses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_proxy.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

using std::chrono::milliseconds;

// Returns what follows the first blank line, or "" when there is none. Nothing is decoded: a
// chunked body keeps its chunk sizes, and if two responses stand back to back, the second one's
// head counts as body of the first.
std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Sends three requests in one go, each with its length given differently: no body, chunked, and
// Content-Length. Since `raw` is compared byte for byte, a server that misjudged one boundary
// would spoil both that record and the next.
TEST(HttpServer, RecordsExactBytesOfPipelinedRequests) {
  HttpServer server;
  // Odd but legal-looking bytes a client under test might send: a literal
  // blank in the target, blanks around a value, a repeated header, an
  // empty value, a chunked body with an extension and a trailer.
  const std::string first =
      "GET /a b/%zz?q=1 HTTP/1.1\r\n"
      "Host: example.localhost\r\n"
      "X-Dup: 1\r\n"
      "x-dup:   two  \r\n"
      "Empty:\r\n"
      "\r\n";
  // Chunk sizes are hexadecimal: 3 covers "abc" and A covers the ten digits, so the decoded body
  // has 13 bytes. The 0 chunk ends the data, and the trailer after it still belongs to this
  // request's raw bytes.
  const std::string second =
      "POST /up HTTP/1.1\r\n"
      "Host: h\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n"
      "3;ext=1\r\nabc\r\n"
      "A\r\n0123456789\r\n"
      "0\r\nX-Trailer: t\r\n\r\n";
  // The length of 5 counts h, e, CR, LF and l, so a body reader that stopped at line ends would
  // return too little.
  const std::string third =
      "PUT /len HTTP/1.1\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "he\r\nl";
  Socket s = ConnectLoopback(server.port());
  ASSERT_TRUE(s.valid());
  ASSERT_TRUE(SendAll(s.fd(), first + second + third));
  // The responses are left unread here; waiting for the third record is what makes the copy taken
  // next complete.
  ASSERT_TRUE(server.WaitForRequests(3));
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0].raw, first);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/a b/%zz?q=1");
  EXPECT_EQ(got[0].version, "HTTP/1.1");
  // Header lines keep the bytes as sent, including the blanks after "two" and the letter case of
  // each name.
  EXPECT_EQ(got[0].header_lines,
            (std::vector<std::string>{"Host: example.localhost", "X-Dup: 1", "x-dup:   two  ", "Empty:"}));
  // Lookup by name, in contrast, ignores case, trims the blanks around values and keeps repeated
  // headers in the order they came.
  EXPECT_EQ(got[0].Headers("X-DUP"), (std::vector<std::string>{"1", "two"}));
  // Only HasHeader can tell an empty header from an absent one, because Header gives "" for a
  // missing name.
  EXPECT_TRUE(got[0].HasHeader("empty"));
  EXPECT_EQ(got[0].Header("missing"), "");
  EXPECT_EQ(got[0].body, "");

  EXPECT_EQ(got[1].raw, second);
  EXPECT_TRUE(got[1].chunked);
  EXPECT_EQ(got[1].body, "abc0123456789");
  EXPECT_EQ(got[1].header_lines.size(), 2u) << "trailers are not headers";

  EXPECT_EQ(got[2].raw, third);
  EXPECT_EQ(got[2].body, "he\r\nl");

  for (int i = 0; i < 3; ++i) {
    // Connection ids start at 1, but the index of a request on its connection starts at 0.
    EXPECT_EQ(got[i].connection_id, 1) << i;
    EXPECT_EQ(got[i].index_on_connection, i) << i;
  }
  EXPECT_EQ(server.connections_accepted(), 1);
}

// Three requests over two connections: the first leaves `a` open, the second asks to close it, and
// the third closes `b` because HTTP/1.0 does not persist by default.
TEST(HttpServer, KeepsConnectionsAliveUnlessTheClientAsksToClose) {
  HttpServer server;
  Socket a = ConnectLoopback(server.port());
  ASSERT_TRUE(SendAll(a.fd(), "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Must be a reader that stops at the end of the response. ReadUntilClose would sit out its whole
  // time-out on a connection that stays open.
  std::string r1 = ReadHttpResponse(a.fd());
  EXPECT_EQ(r1, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(SendAll(a.fd(), "GET /2 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string r2 = ReadUntilClose(a.fd());
  EXPECT_NE(r2.find("Connection: close\r\n"), std::string::npos) << r2;

  Socket b = ConnectLoopback(server.port());
  ASSERT_TRUE(SendAll(b.fd(), "GET /3 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(BodyOf(ReadUntilClose(b.fd())), "ok") << "HTTP/1.0 without keep-alive ends";

  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].connection_id, got[1].connection_id);
  EXPECT_NE(got[1].connection_id, got[2].connection_id);
  EXPECT_EQ(server.connections_accepted(), 2);
}

// Compares complete responses byte for byte where the bytes are fixed. Each case has a server of
// its own, so no scripted response or connection carries over to the next.
TEST(HttpServer, ScriptedResponses) {
  struct Case {
    const char* name;
    Response response;
    std::string request;
    std::string want;  // the whole response, or its body when want_body_only
    bool want_body_only = false;
  };
  // Checked after the table by unpacking it, since the exact output of a gzip compressor is not
  // fixed by the format.
  Response gz;
  gz.body = "hello hello hello";
  gz.gzip = true;
  Response chunked;
  chunked.body = "abcdefghij";
  chunked.chunked = true;
  // Ten bytes in pieces of 4 give chunks of 4, 4 and 2, and then the closing 0 chunk.
  chunked.chunk_size = 4;
  Response generated;
  generated.generated_body_bytes = 100;
  Response head_only = Response::Text(200, "body");
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<Case> cases = {
      {"redirect", Response::Redirect(302, "/a%20b"), get,
       "HTTP/1.1 302 Found\r\nLocation: /a%20b\r\nContent-Length: 0\r\n\r\n"},
      {"raw", Response::Raw("HTTP/1.1 200 OK\r\nbroken\r\n\r\n"), get,
       "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
      {"chunked", chunked, get,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n"},
      {"head gets the length but no body", head_only, "HEAD / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n"},
      {"generated body", generated, get, GeneratedBody(0, 100), true},
  };
  for (const Case& c : cases) {
    HttpServer server;
    server.SetResponse(c.response);
    Socket s = ConnectLoopback(server.port());
    ASSERT_TRUE(SendAll(s.fd(), c.request)) << c.name;
    // The answer to HEAD announces Content-Length 4 but carries no body, so the last argument
    // tells the reader not to expect those four bytes.
    std::string got =
        ReadHttpResponse(s.fd(), std::chrono::seconds(2), c.request.starts_with("HEAD"));
    EXPECT_EQ(c.want_body_only ? BodyOf(got) : got, c.want) << c.name;
  }

  HttpServer server;
  server.SetResponse(gz);
  Socket s = ConnectLoopback(server.port());
  ASSERT_TRUE(SendAll(s.fd(), get));
  std::string got = ReadHttpResponse(s.fd());
  EXPECT_NE(got.find("Content-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(GunzipForTest(BodyOf(got)), "hello hello hello");
}

// The split at 70 falls 6 bytes past a multiple of 64, so a generator that restarted its pattern
// with every piece would fail the first check. The second check shows offset 64 producing the same
// ten bytes as offset 0.
TEST(HttpServer, GeneratedBodyPatternIsContinuousAcrossPieces) {
  EXPECT_EQ(GeneratedBody(0, 200), GeneratedBody(0, 70) + GeneratedBody(70, 130));
  EXPECT_EQ(GeneratedBody(64, 10), GeneratedBody(0, 10));
}

// Three ways to get no answer: the connection is dropped after the request, the request hangs, or
// an idle connection is closed between requests.
TEST(HttpServer, DropHangAndSilentCloseLeaveTheClientWithoutAnAnswer) {
  {
    HttpServer server;
    server.SetResponse(Response::Drop());
    Socket s = ConnectLoopback(server.port());
    ASSERT_TRUE(SendAll(s.fd(), "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadUntilClose(s.fd(), std::chrono::seconds(2)), "");
    EXPECT_TRUE(server.WaitForRequests(1)) << "a dropped request is still recorded";
  }
  {
    // Taken outside the inner scope, so that the time measured below includes the server's
    // destructor.
    auto start = std::chrono::steady_clock::now();
    {
      HttpServer server;
      server.SetResponse(Response::Hang());
      Socket s = ConnectLoopback(server.port());
      ASSERT_TRUE(SendAll(s.fd(), "GET / HTTP/1.1\r\n\r\n"));
      // The connection stays open here, so the empty result comes from the 300 ms running out.
      EXPECT_EQ(ReadUntilClose(s.fd(), milliseconds(300)), "");
      // A second hanging request whose client gives up frees its connection.
      Socket gives_up = ConnectLoopback(server.port());
      ASSERT_TRUE(SendAll(gives_up.fd(), "GET / HTTP/1.1\r\n\r\n"));
      // Both requests must have arrived before the count of open connections is checked, or the
      // second might not be included yet.
      ASSERT_TRUE(server.WaitForRequests(2));
      EXPECT_EQ(server.connections_open(), 2);
      // Assigning an empty socket closes the descriptor. The server notices that in its own time,
      // hence the polling below, every 10 ms for at most 3 s.
      gives_up = Socket();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (server.connections_open() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      // The one left is `s`, whose request is still hanging.
      EXPECT_EQ(server.connections_open(), 1);
    }  // the destructor must not wait for the hanging answer
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    HttpServer server;
    Socket s = ConnectLoopback(server.port());
    ASSERT_TRUE(SendAll(s.fd(), "GET / HTTP/1.1\r\n\r\n"));
    // The whole answer is read first, so no request is in progress when the idle connections are
    // closed. It must not carry a Connection header, as the client is meant to get no hint of the
    // coming close.
    std::string r = ReadHttpResponse(s.fd());
    EXPECT_EQ(r.find("Connection:"), std::string::npos) << r;
    EXPECT_EQ(server.CloseIdleConnections(), 1);
    EXPECT_EQ(ReadUntilClose(s.fd(), std::chrono::seconds(2)), "") << "closed without a word";
  }
}

// The client holds back its three body bytes until the interim response arrives. A server that
// waited for the body first would leave both sides waiting until the 2 s read time-out.
TEST(HttpServer, AnswersExpectContinueBeforeTheBody) {
  HttpServer server;
  Socket s = ConnectLoopback(server.port());
  ASSERT_TRUE(SendAll(s.fd(), "POST / HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(ReadHttpResponse(s.fd(), std::chrono::seconds(2)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(s.fd(), "abc"));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.requests()[0].body, "abc");
}


// Sends the same request for a loopback address and for a name below .localhost, and compares what
// the proxy received with what it passed on.
TEST(FakeProxy, ForwardsAbsoluteFormInOriginFormAndRecordsBothSides) {
  HttpServer origin;
  FakeProxy proxy;
  for (const std::string host : {"127.0.0.1", "a.b.localhost"}) {
    // Cleared on each round so that index 0 is the current request. The proxy's own records are
    // not cleared, which is why two are expected at the end.
    origin.ClearRequests();
    const std::string authority = host + ":" + std::to_string(origin.port());
    Socket s = ConnectLoopback(proxy.port());
    ASSERT_TRUE(SendAll(s.fd(), "GET http://" + authority + "/a%20b?c HTTP/1.1\r\nHost: " + authority +
                                    "\r\nProxy-Connection: keep-alive\r\nX-A: 1\r\n\r\n"));
    // The client asked for keep-alive, yet the proxy answers with Connection: close, so reading
    // until the close ends promptly.
    std::string got = ReadUntilClose(s.fd());
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << host << ": " << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << host;
    EXPECT_EQ(BodyOf(got), "ok") << host;
    ASSERT_TRUE(origin.WaitForRequests(1)) << host;
    RecordedRequest at_origin = origin.requests()[0];
    EXPECT_EQ(at_origin.request_line, "GET /a%20b?c HTTP/1.1") << host;
    // Proxy-Connection is meant for the proxy and is not passed on. The other headers keep their
    // order, and Connection: close is added after them.
    EXPECT_EQ(at_origin.header_lines,
              (std::vector<std::string>{"Host: " + authority, "X-A: 1", "Connection: close"}))
        << host;
  }
  std::vector<RecordedRequest> at_proxy = proxy.requests();
  ASSERT_EQ(at_proxy.size(), 2u);
  EXPECT_EQ(at_proxy[0].target, "http://127.0.0.1:" + std::to_string(origin.port()) + "/a%20b?c");
  EXPECT_EQ(at_proxy[1].Header("Proxy-Connection"), "keep-alive");
}

// Each case has to be turned down before any connection is made. The origin listens on the port
// that the absolute URLs name, so a request let through to this machine would show up in its
// connection count.
TEST(FakeProxy, RefusesWhatWouldLeaveTheMachine) {
  HttpServer origin;
  FakeProxy proxy;
  const std::string port = std::to_string(origin.port());
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  // "evillocalhost" ends in "localhost" without a dot before it, so a plain suffix comparison
  // would wrongly accept it, while a.b.localhost in the test above is allowed. The request in
  // origin form names no target host in its request line and is the one case answered with 400
  // instead of 502.
  std::vector<Case> cases = {
      {"outside name", "GET http://example.com:" + port + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
      {"outside address", "GET http://192.0.2.1:" + port + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
      {"name ending in localhost", "GET http://evillocalhost:" + port + "/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway"},
      {"https in absolute form", "GET https://127.0.0.1:" + port + "/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway"},
      {"tunnel outside", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
      {"tunnel without port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
      {"origin form", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    Socket s = ConnectLoopback(proxy.port());
    ASSERT_TRUE(SendAll(s.fd(), c.request)) << c.name;
    std::string got = ReadUntilClose(s.fd());
    EXPECT_TRUE(got.starts_with(c.status_line + "\r\n")) << c.name << ": " << got;
  }
  // All seven cases count as refused, including the one answered with 400.
  EXPECT_EQ(proxy.refused(), static_cast<int>(cases.size()));
  EXPECT_EQ(origin.connections_accepted(), 0);
}

// Both requests leave in a single send, so the proxy may read bytes past the blank line that ends
// CONNECT. Those already belong to the tunnel and have to reach the origin.
TEST(FakeProxy, TunnelsConnectIncludingBytesSentRightAfterIt) {
  HttpServer origin;
  FakeProxy proxy;
  const std::string authority = "localhost:" + std::to_string(origin.port());
  Socket s = ConnectLoopback(proxy.port());
  // A client may send its first tunnelled bytes without waiting for the 200.
  ASSERT_TRUE(SendAll(s.fd(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                  "\r\nProxy-Authorization: Basic dTpw\r\n\r\n"
                                  "GET /inside HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The origin's close ends the tunnel, and so the client's connection.
  std::string got = ReadUntilClose(s.fd());
  // The client receives two responses back to back. This one is cut off first, because BodyOf
  // would otherwise stop at its blank line and return the origin's head as well.
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  ASSERT_TRUE(got.starts_with(established)) << got;
  EXPECT_EQ(BodyOf(got.substr(established.size())), "ok") << got;
  ASSERT_TRUE(origin.WaitForRequests(1));
  EXPECT_EQ(origin.requests()[0].request_line, "GET /inside HTTP/1.1");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The record ends at the blank line of the CONNECT request; the tunnelled GET must not appear in
  // it.
  EXPECT_EQ(proxy.requests()[0].raw, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                         "\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

// Runs curl against a real nginx, checking the exit code and output on the client side and the
// negotiated protocol in the server's access log.
TEST(Nginx, ServesHttp1AndHttp2OverTlsWithTheTestCaOnly) {
  auto started = Nginx::Start();
  ASSERT_TRUE(started.ok()) << started.error.message();
  // Refers into `started`, which therefore has to outlive every use of it.
  Nginx& nginx = *started.value;
  nginx.WriteFile("d/hello.txt", "hello\n");
  FakeProxy proxy;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The exit code of curl: 0 for success, 60 when the server's certificate cannot be verified.
    int want_status;
    std::string want_protocol;  // in the access log; "" when nothing is logged
  };
  // Over TLS the protocol is settled by ALPN, and curl offers HTTP/2 there by default, so the
  // x.test.localhost case expects HTTP/2.0 without the --http2 option. Through the proxy, TLS runs
  // inside a CONNECT tunnel, so the negotiation is still between curl and nginx. The last two
  // cases pair a server certificate with a CA file that does not vouch for it.
  std::vector<Case> cases = {
      {"plain http", {nginx.http_url("/d/hello.txt")}, 0, "HTTP/1.1"},
      {"h2 by ALPN", {"--http2", "--cacert", nginx.ca_file(), nginx.https_url("/d/hello.txt")}, 0,
       "HTTP/2.0"},
      {"certificate names localhost",
       {"--http2", "--cacert", nginx.ca_file(), nginx.https_url("/d/hello.txt", "localhost")}, 0,
       "HTTP/2.0"},
      {"certificate names x.test.localhost",
       {"--cacert", nginx.ca_file(), nginx.https_url("/d/hello.txt", "x.test.localhost")}, 0,
       "HTTP/2.0"},
      {"through the proxy's tunnel",
       {"--http2", "--cacert", nginx.ca_file(), "-x", proxy.url(), nginx.https_url("/d/hello.txt", "localhost")},
       0, "HTTP/2.0"},
      {"https only offers what curl asks", {"--http1.1", "--cacert", nginx.ca_file(), nginx.https_url("/d/hello.txt")},
       0, "HTTP/1.1"},
      {"unknown CA", {"--cacert", nginx.ca_file(), nginx.untrusted_https_url("/d/hello.txt")}, 60, ""},
      {"system roots do not know the test CA", {"--cacert", "/etc/ssl/certs/ca-certificates.crt",
                                                 nginx.https_url("/d/hello.txt")}, 60, ""},
  };
  for (const Case& c : cases) {
    // The log grows from case to case, so each one waits for a single entry more than it found:
    // after two logged requests, the next expects three.
    size_t logged_before = nginx.AccessLog().size();
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", ""};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions opts;
    // Proxy settings inherited from the environment would redirect the direct cases. HTTP_PROXY in
    // capitals needs no entry, because curl only honours the lower-case form of that variable.
    opts.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    ProcessResult r = RunProcess(argv, opts);
    EXPECT_EQ(r.status, c.want_status) << c.name << ": " << r.err;
    // When verification fails, curl gives up before sending a request, so there is neither output
    // nor a log entry to check.
    if (c.want_status != 0) continue;
    EXPECT_EQ(r.out, "hello\n") << c.name;
    // nginx may write the entry only after curl has ended, so the log is waited for. The exact
    // size check then ensures that back() is this case's request.
    std::vector<AccessLogEntry> log = nginx.WaitForAccessLog(logged_before + 1);
    ASSERT_EQ(log.size(), logged_before + 1) << c.name;
    EXPECT_EQ(log.back().protocol, c.want_protocol) << c.name;
    EXPECT_EQ(log.back().status, 200) << c.name;
    // The six bytes of "hello" and its newline; headers are not counted.
    EXPECT_EQ(log.back().body_bytes, 6) << c.name;
  }
}

}  // namespace
}  // namespace velmic::testing
