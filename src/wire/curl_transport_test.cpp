/*
 * Sends requests through pooled and fresh-connection transports to servers started by the tests,
 * and judges the outcome by what those servers recorded: raw request bytes, connection ids,
 * request counts. The two option builders give each test its starting point; a test changes the
 * options it is about, builds a transport with NewTransport and calls RoundTrip with a body mode
 * and, where the body matters, a writer. Failures before a response arrive in the result's own
 * error, failures while reading the body in body_error beside a valid status. Many tests walk a
 * table of cases against one server, so they clear its record or count from a remembered size
 * before each case. The TLS tests share one nginx and pick their own entries out of its log by
 * user agent.
 */
#include "wire/curl_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wire/transports.h"
#include "support/fake_proxy.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/socket.h"
#include "support/wire_request.h"

namespace velmic::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using velmic::testing::FakeProxy;
using velmic::testing::Env;
using velmic::testing::FreePort;
using velmic::testing::RefusingPort;
using velmic::testing::Get;
using velmic::testing::HttpServer;
using velmic::testing::RecordedRequest;
using velmic::testing::Response;
using velmic::testing::ScopedEnv;
using velmic::testing::SilentListener;
using velmic::testing::StringWriter;

// Refuses the first bytes it is given, so a test can see how the transport reports an error that
// comes from the sink and not from the network.
class FailingWriter : public BodyWriter {
 public:
  Error Write(std::string_view) override { return Error("disk full"); }
};

// Options for a pool of kept connections. The getenv over an empty map keeps proxy and certificate
// variables of the machine that runs the tests out of the transport; tests that need such
// variables put in a map of their own.
TransportOptions Pooled() {
  TransportOptions o;
  o.reuse_connections = true;
  o.getenv = Env({});
  return o;
}

// The load test's options, which open a connection for each request, with the same empty
// environment as Pooled(). Tests that compare the two builders therefore differ in connection
// handling and not in what the machine has set.
TransportOptions Fresh() {
  TransportOptions o = LoadTestTransportOptions();
  o.getenv = Env({});
  return o;
}

// ---- what reaches the wire ----

TEST(Transport, SendsExactlyTheGivenRequest) {
  HttpServer server;
  // want_tail leaves out the request line and the Host line because the port is known only at run
  // time; the final comparison builds those two from the case and the server's address.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    HeaderLines headers;
    std::string body;
    std::string want_tail;  // after the Host line
  };
  const Case cases[] = {
      {"headers in order, repeats, empty value",
       "GET",
       "/a%20b?x=1&y",
       {{"User-Agent", "t/1"},
        {"X-Empty", ""},
        {"Cookie", "a=1"},
        {"Cookie", "b=2"},
        {"Accept-Encoding", "br"}},
       "",
       "User-Agent: t/1\r\nX-Empty:\r\nCookie: a=1\r\nCookie: b=2\r\nAccept-Encoding: br\r\n\r\n"},
      {"no headers: no Accept, no User-Agent", "GET", "/", {}, "", "\r\n"},
      {"target as it stands", "GET", "/a b/../%zz/\xc3\xa9", {}, "", "\r\n"},
      {"any token method, no body, no length", "PURGE", "/x", {{"X-A", "1"}}, "", "X-A: 1\r\n\r\n"},
      {"POST with its own Content-Length: 0 and no body",
       "POST",
       "/p",
       {{"Content-Length", "0"}, {"User-Agent", "u"}},
       "",
       "Content-Length: 0\r\nUser-Agent: u\r\n\r\n"},
      {"the sink's body, its own empty Content-Type",
       "POST",
       "/write?db=x",
       {{"User-Agent", "InfluxDBClient"}, {"Content-Length", "9"}, {"Content-Type", ""}},
       "m f=1i 1\n",
       "User-Agent: InfluxDBClient\r\nContent-Length: 9\r\nContent-Type:\r\n\r\nm f=1i 1\n"},
      {"a body without Content-Type or Expect gets neither from libcurl",
       "PUT",
       "/b",
       {{"Content-Length", "3"}, {"accept", "x/y"}},
       "abc",
       "Content-Length: 3\r\naccept: x/y\r\n\r\nabc"},
  };
  // The same table runs against both kinds of transport. Without a proxy, fresh connections are
  // served by the socket transport and pooled ones by libcurl, so two separate request writers
  // have to agree on each byte.
  for (const auto& options : {Pooled(), Fresh()}) {
    auto transport = NewTransport(options);
    for (const Case& c : cases) {
      // The server outlives the case, so its record is emptied first; otherwise requests()[0]
      // below would still be the request of the first case.
      server.ClearRequests();
      WireRequest req = Get(server.host_port(), c.target);
      req.method = c.method;
      req.headers = c.headers;
      req.body = c.body;
      auto resp = transport->RoundTrip(req, BodyMode::kClose, nullptr);
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error.message();
      EXPECT_EQ(resp.value.status, 200) << c.name;
      ASSERT_EQ(server.request_count(), 1u) << c.name;
      // Compares the whole request as one string, so an added, dropped, reordered or re-cased
      // header fails the test. For the case without headers the tail is a bare \r\n, and the
      // expected text is the line "GET / HTTP/1.1", the Host line and the blank line, nothing
      // more.
      EXPECT_EQ(server.requests()[0].raw, c.method + " " + c.target + " HTTP/1.1\r\nHost: " +
                                              server.host_port() + "\r\n" + c.want_tail)
          << c.name;
    }
  }
}

TEST(Transport, HostHeaderIsTheGivenOne) {
  HttpServer server;
  auto transport = NewTransport(Fresh());
  // The address to dial is in the request's URL, while the Host line comes from req.host. Changing
  // only the latter must leave the connection going to this server, which the recorded request
  // proves.
  WireRequest req = Get(server.host_port());
  req.host = "example.com";  // not where we connect
  ASSERT_TRUE(transport->RoundTrip(req, BodyMode::kClose, nullptr).ok());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].raw, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n");
}

TEST(Transport, HeadDoesNotWaitForTheAnnouncedBody) {
  // Held by pointer so that the failure path below can destroy the server while the request is
  // still running on the other thread.
  auto server = std::make_unique<HttpServer>();
  server->SetResponse(Response::Text(200, std::string(100, 'x')));  // length 100, no body for HEAD
  auto transport = NewTransport(Pooled());
  WireRequest req = Get(server->host_port());
  req.method = "HEAD";
  // Runs on its own thread because a transport that waited for the 100 announced bytes would block
  // for good; the wait below turns that into a failed test. The lambda borrows req and transport,
  // which is sound because done.get() is reached before either goes away.
  auto done = std::async(std::launch::async, [&] {
    StringWriter w;
    return transport->RoundTrip(req, BodyMode::kRead, &w);
  });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "HEAD waited for a body";
    server.reset();  // closes the connection so the call returns
  }
  auto resp = done.get();
  ASSERT_TRUE(resp.ok()) << resp.error.message();
  EXPECT_EQ(resp.value.status, 200);
  // The announced length is reported as the header gave it, while body_bytes counts what really
  // arrived: 100 against 0.
  EXPECT_EQ(resp.value.content_length, 100);
  EXPECT_EQ(resp.value.body_bytes, 0);
}

TEST(Transport, RefusesBytesThatWouldForgeLines) {
  HttpServer server;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // one spoils a single field of an otherwise valid request, so the error can come from that
    // field alone.
    void (*mutate)(WireRequest&);
    const char* want;
  };
  // The NUL case passes the length 4 explicitly: built from the bare literal, the string would end
  // at the NUL and hold just "/a", a valid target.
  const Case cases[] = {
      {"CR LF in target", [](WireRequest& r) { r.target = "/a\r\nX-Evil: 1"; },
       "control character"},
      {"NUL in target", [](WireRequest& r) { r.target = std::string("/a\0b", 4); },
       "control character"},
      {"LF in method", [](WireRequest& r) { r.method = "GET\n"; }, "invalid method"},
      {"CR in header value",
       [](WireRequest& r) {
         r.headers = {{"X-A", "1\rX-B: 2"}};
       },
       "invalid header field value for \"X-A\""},
      {"LF in header name",
       [](WireRequest& r) {
         r.headers = {{"X\nA", "1"}};
       },
       "invalid header field name"},
      {"colon in header name",
       [](WireRequest& r) {
         r.headers = {{"X:A", "1"}};
       },
       "invalid header field name"},
      {"CR LF in Host", [](WireRequest& r) { r.host = "a\r\nX-Evil: 1"; }, "invalid Host header"},
      {"user info in URL host", [](WireRequest& r) { r.url.Host = "evil@127.0.0.1"; },
       "invalid host"},
      {"ftp scheme", [](WireRequest& r) { r.url.Scheme = "ftp"; }, "unsupported protocol scheme"},
      {"no host", [](WireRequest& r) { r.url.Host = ""; }, "no Host"},
  };
  auto transport = NewTransport(Pooled());
  for (const Case& c : cases) {
    WireRequest req = Get(server.host_port());
    c.mutate(req);
    auto resp = transport->RoundTrip(req, BodyMode::kClose, nullptr);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_THAT(resp.error.message(), HasSubstr(c.want)) << c.name;
    // The message must stay on one line even when the refused value holds a line feed, as with the
    // header name "X\nA"; a raw copy of the name in the error would break this.
    EXPECT_THAT(resp.error.message(), Not(HasSubstr("\n"))) << c.name;
  }
  // Neither a request nor a connection may have been seen: the checks have to run before the
  // transport dials, not while it writes the request.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(server.connections_accepted(), 0);
}

// ---- responses and bodies ----

TEST(Transport, KeepsTheFinalHeaderBlockAndSkipsInterimOnes) {
  HttpServer server;
  // Three header blocks arrive in one piece, and just the last one, 201, is the answer. The
  // connection stays open afterwards, so the end of the body must be found from Content-Length: 2
  // and not from a close.
  server.SetResponse(
      Response::Raw("HTTP/1.1 100 Continue\r\n\r\n"
                    "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                    "HTTP/1.1 201 Created\r\nSet-Cookie: a=1; Path=/\r\nX-Multi: one\r\n"
                    "Set-Cookie: b=2\r\nContent-Length: 2\r\n\r\nok",
                    /*close=*/false));
  auto transport = NewTransport(Pooled());
  StringWriter w;
  auto resp = transport->RoundTrip(Get(server.host_port()), BodyMode::kRead, &w);
  ASSERT_TRUE(resp.ok()) << resp.error.message();
  EXPECT_EQ(resp.value.status, 201);
  EXPECT_EQ(resp.value.proto, "HTTP/1.1");
  // The comparison covers order and repeats: Set-Cookie appears twice with X-Multi between, and
  // must not be merged or sorted. The Link line of the 103 block must not show up here.
  EXPECT_EQ(resp.value.headers, (HeaderLines{{"Set-Cookie", "a=1; Path=/"},
                                             {"X-Multi", "one"},
                                             {"Set-Cookie", "b=2"},
                                             {"Content-Length", "2"}}));
  EXPECT_EQ(resp.value.content_length, 2);
  EXPECT_EQ(w.text, "ok");
}

// Each case sends one request with a body mode, then a second request on
// the same pooled transport: whether the second found the first's
// connection tells whether the body was dealt with as it should be.
TEST(Transport, BodyModesReadDropOrCloseAndKeepConnectionsWhenTheyCan) {
  struct Case {
    const char* name;
    Response response;
    BodyMode mode;
    // Whether the second request came in on the first one's connection. A connection with unread
    // HTTP/1.1 body bytes on it cannot carry another response, so reuse proves that the body was
    // finished or never existed.
    bool want_reused;
    int64_t want_body_bytes;
  };
  // One megabyte, 1 << 20 = 1048576 bytes, which the server generates as it sends. Large enough
  // that a transport which read it under kClose by mistake would give itself away by keeping the
  // connection.
  Response big = Response::Text(200, "");
  big.generated_body_bytes = 1 << 20;
  Response chunked_small = Response::Text(200, std::string(1000, 'c'));
  chunked_small.chunked = true;
  // 5000 bytes in chunks of 100 make 50 chunks. No length is announced, so under kDiscardSmall the
  // transport can find out that the body is too large only while reading it.
  Response chunked_big = Response::Text(200, std::string(5000, 'c'));
  chunked_big.chunked = true;
  chunked_big.chunk_size = 100;
  // A 204 and a 304 have no body by the rules of HTTP, so even kClose leaves nothing unread and
  // the connection can be kept.
  Response no_content = Response::Text(204, "");
  Response not_modified = Response::Text(304, "");
  // The two known lengths sit on either side of the discard limit: 2048 bytes are read away and
  // the connection is kept, 2049 are not and it is closed. want_body_bytes is 0 for discarded
  // bodies because the count covers what was read for the caller, not what was thrown away.
  const Case cases[] = {
      {"close: a body is not read", big, BodyMode::kClose, false, 0},
      {"close: empty by length", Response::Text(200, ""), BodyMode::kClose, true, 0},
      {"close: 204", no_content, BodyMode::kClose, true, 0},
      {"close: 304", not_modified, BodyMode::kClose, true, 0},
      {"discard: small known length", Response::Text(200, std::string(2048, 'd')),
       BodyMode::kDiscardSmall, true, 0},
      {"discard: small chunked", chunked_small, BodyMode::kDiscardSmall, true, 0},
      {"discard: large known length", Response::Text(200, std::string(2049, 'd')),
       BodyMode::kDiscardSmall, false, 0},
      {"discard: large chunked", chunked_big, BodyMode::kDiscardSmall, false, 0},
      {"read: whole body", big, BodyMode::kRead, true, 1 << 20},
      {"read: chunked", chunked_big, BodyMode::kRead, true, 5000},
  };
  for (const Case& c : cases) {
    // A new server for each case, so its record holds exactly the two requests below and no
    // connection is left over from the case before.
    HttpServer server;
    server.SetHandler([&](const RecordedRequest& r) {
      return r.target == "/first" ? c.response : Response::Text(200, "second");
    });
    auto transport = NewTransport(Pooled());
    StringWriter w;
    auto first = transport->RoundTrip(Get(server.host_port(), "/first"), c.mode, &w);
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error.message();
    EXPECT_EQ(first.value.status, c.response.status) << c.name;
    // Leaving a body unread or cutting a discard short is the caller's choice, not a failure, so
    // body_error must stay empty in these cases too.
    EXPECT_FALSE(first.value.body_error) << c.name << ": " << first.value.body_error.message();
    EXPECT_EQ(first.value.body_bytes, c.want_body_bytes) << c.name;
    // The generated body is compared inside EXPECT_TRUE, which on a mismatch does not print two
    // strings of a megabyte each as EXPECT_EQ would.
    if (c.mode == BodyMode::kRead && c.response.generated_body_bytes > 0) {
      EXPECT_TRUE(w.text == velmic::testing::GeneratedBody(0, c.response.generated_body_bytes))
          << c.name;
    } else if (c.mode == BodyMode::kRead) {
      EXPECT_EQ(w.text, c.response.body) << c.name;
    } else {
      EXPECT_EQ(w.text, "") << c.name;
    }
    // The writer is reused here although the second body is appended to it; its text was checked
    // above and is not looked at again.
    auto second = transport->RoundTrip(Get(server.host_port(), "/second"), BodyMode::kRead, &w);
    ASSERT_TRUE(second.ok()) << c.name << ": " << second.error.message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    // Compares two booleans, so the test fails both when a connection that could be kept was
    // closed and when one that had to be closed was used again.
    EXPECT_EQ(reqs[1].connection_id == reqs[0].connection_id, c.want_reused) << c.name;
  }
}

TEST(Transport, ReportsBodyFailuresBesideTheResponse) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/cut") {
      // Announces 100 bytes, sends the ten of "only ten b" and closes. The transport must hand
      // over those ten and still say that the body was incomplete.
      return Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", true);
    }
    return Response::Text(200, "fine");
  });
  auto transport = NewTransport(Pooled());
  StringWriter w;
  auto cut = transport->RoundTrip(Get(server.host_port(), "/cut"), BodyMode::kRead, &w);
  // The headers came through, so the call as a whole succeeds; a caller that looks just at ok()
  // would miss the cut, which is reported in body_error.
  ASSERT_TRUE(cut.ok()) << cut.error.message();
  EXPECT_EQ(cut.value.status, 200);
  EXPECT_EQ(cut.value.body_bytes, 10);
  EXPECT_EQ(cut.value.body_error.message(), "unexpected EOF");

  // The same split for an error of the sink: the exchange is fine, the writer's own message comes
  // back unchanged in body_error, and no byte is counted because Write accepted none.
  FailingWriter failing;
  auto refused = transport->RoundTrip(Get(server.host_port(), "/"), BodyMode::kRead, &failing);
  ASSERT_TRUE(refused.ok()) << refused.error.message();
  EXPECT_EQ(refused.value.body_error.message(), "disk full");
  EXPECT_EQ(refused.value.body_bytes, 0);
}

TEST(Transport, RedirectBodiesAreOnlyDiscarded) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/r") {
      Response resp = Response::Redirect(302, "/next");
      resp.body = "moved";
      return resp;
    }
    return Response::Text(200, "x");
  });
  auto transport = NewTransport(Pooled());
  WireRequest req = Get(server.host_port(), "/r");
  // Naming 302 here makes the transport treat that answer as a hop to follow: its body bypasses
  // the writer although the mode is kRead. The caller can then use one writer for a whole chain
  // and find only the final body in it.
  req.redirect_statuses = {301, 302};
  StringWriter w;
  auto resp = transport->RoundTrip(req, BodyMode::kRead, &w);
  ASSERT_TRUE(resp.ok()) << resp.error.message();
  EXPECT_EQ(resp.value.status, 302);
  EXPECT_EQ(w.text, "");
  EXPECT_EQ(resp.value.body_bytes, 0);
  // The small body was read to its end, so the connection serves the next hop.
  ASSERT_TRUE(transport->RoundTrip(Get(server.host_port(), "/next"), BodyMode::kRead, &w).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].connection_id, reqs[0].connection_id);
}

TEST(Transport, GzipIsUndoneOnlyWhenTheClientAskedForIt) {
  HttpServer server;
  const std::string text(5000, 'z');
  Response gz = Response::Text(200, text);
  gz.gzip = true;
  server.SetResponse(gz);
  auto transport = NewTransport(Pooled());

  WireRequest ours = Get(server.host_port());
  // The header and decode_gzip are separate. The header goes out as given and makes the server
  // compress; the flag decides what happens to the answer.
  ours.headers = {{"Accept-Encoding", "gzip"}};
  ours.decode_gzip = true;
  StringWriter decoded;
  auto a = transport->RoundTrip(ours, BodyMode::kRead, &decoded);
  ASSERT_TRUE(a.ok()) << a.error.message();
  EXPECT_EQ(decoded.text, text);
  EXPECT_EQ(a.value.body_bytes, 5000);
  // The Content-Length on the wire counts compressed bytes, which is not the length the caller
  // sees after decoding, so the length is reported as unknown, -1.
  EXPECT_EQ(a.value.content_length, -1);

  // Same request line and headers, with decoding off: the writer gets the compressed bytes as
  // sent, and Content-Length is valid again because it describes exactly those bytes.
  WireRequest archived = ours;
  archived.decode_gzip = false;
  StringWriter raw;
  auto b = transport->RoundTrip(archived, BodyMode::kRead, &raw);
  ASSERT_TRUE(b.ok()) << b.error.message();
  EXPECT_NE(raw.text, text);
  EXPECT_EQ(velmic::testing::GunzipForTest(raw.text), text);
  EXPECT_EQ(b.value.content_length, static_cast<int64_t>(raw.text.size()));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    // A vector with one element, so the check also catches a second Accept-Encoding line added by
    // the transport when decoding is on.
    EXPECT_EQ(r.Headers("Accept-Encoding"), std::vector<std::string>{"gzip"}) << r.raw;
  }
}

// ---- connections ----

TEST(Transport, ReusesConnectionsForSequentialRequests) {
  HttpServer server;
  server.SetResponse(Response::Text(200, std::string(3000, 'b')));
  // The default transport is shared and must not be deleted, the other belongs to this test.
  // release() lets both stand in one list of plain pointers, and the next line takes ownership
  // back for the second alone.
  for (Transport* t : {&DefaultTransport(), NewTransport(Pooled()).release()}) {
    std::unique_ptr<Transport> owned(t == &DefaultTransport() ? nullptr : t);
    server.ClearRequests();
    for (int i = 0; i < 3; ++i) {
      StringWriter w;
      auto resp =
          t->RoundTrip(Get(server.host_port(), "/" + std::to_string(i)), BodyMode::kRead, &w);
      ASSERT_TRUE(resp.ok()) << resp.error.message();
      EXPECT_EQ(w.text.size(), 3000u);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Ids are compared within one pass only, since the record is cleared before each transport.
    // Each body is read to its end, without which the connection could not be kept.
    EXPECT_EQ(reqs[1].connection_id, reqs[0].connection_id);
    EXPECT_EQ(reqs[2].connection_id, reqs[0].connection_id);
  }
}

TEST(Transport, PoolClosesIdleConnectionsBeyondItsLimits) {
  HttpServer a;
  HttpServer b;
  struct Case {
    const char* name;
    // Each case visits a, perhaps b, waits, and visits a again. Only the pool's limits can make
    // the second visit to a open a new connection, because the bodies are read whole.
    int max_idle;
    std::chrono::seconds idle_timeout;
    std::chrono::milliseconds pause;
    bool visit_b;
    bool want_reused;  // the second request to a on the first connection
  };
  // With a limit of 1 the visit to b leaves two idle connections, and the older one, to a, has to
  // go. In the time-out case the pause of 1200 ms is 200 ms past the limit of one second.
  const Case cases[] = {
      {"kept", 100, std::chrono::seconds(90), std::chrono::milliseconds(0), true, true},
      {"idle too long", 100, std::chrono::seconds(1), std::chrono::milliseconds(1200), false,
       false},
      {"pushed out by another", 1, std::chrono::seconds(90), std::chrono::milliseconds(0), true,
       false},
  };
  for (const Case& c : cases) {
    a.ClearRequests();
    TransportOptions o = Pooled();
    o.max_idle_connections = c.max_idle;
    o.idle_connection_timeout = c.idle_timeout;
    auto transport = NewTransport(o);
    // A null writer with kRead still reads the body to its end, as the "kept" case shows by
    // finding its connection again.
    ASSERT_TRUE(transport->RoundTrip(Get(a.host_port()), BodyMode::kRead, nullptr).ok()) << c.name;
    if (c.visit_b) {
      ASSERT_TRUE(transport->RoundTrip(Get(b.host_port()), BodyMode::kRead, nullptr).ok())
          << c.name;
    }
    std::this_thread::sleep_for(c.pause);
    ASSERT_TRUE(transport->RoundTrip(Get(a.host_port()), BodyMode::kRead, nullptr).ok()) << c.name;
    auto reqs = a.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[1].connection_id == reqs[0].connection_id, c.want_reused) << c.name;
  }
}

// libcurl sends a request again, silently, when the reused connection it
// went out on dies before any answer.  The server below kills a reused
// connection as soon as a POST arrives on it: a POST that went out on the
// reused connection would reach it twice.
TEST(Transport, NonIdempotentRequestIsSentOnce) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    // index_on_connection counts from 0, so a value above 0 means that the request came in on a
    // reused connection. GET is left alone so that it can put a connection into the pool first.
    if (r.method != "GET" && r.index_on_connection > 0) return Response::Drop();
    return Response::Text(200, "ok");
  });
  auto count_posts = [&] {
    int n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST";
    return n;
  };
  auto transport = NewTransport(Pooled());
  for (const char* method : {"POST", "PATCH"}) {
    server.ClearRequests();
    // Leaves an idle connection to this server in the pool. Without it the POST would open a new
    // connection anyway and the test would prove nothing.
    ASSERT_TRUE(transport->RoundTrip(Get(server.host_port()), BodyMode::kRead, nullptr).ok());
    WireRequest post = Get(server.host_port(), "/p");
    post.method = method;
    post.headers = {{"Content-Length", "0"}};
    auto resp = transport->RoundTrip(post, BodyMode::kRead, nullptr);
    ASSERT_TRUE(resp.ok()) << method << ": " << resp.error.message();
    auto reqs = server.requests();
    // One GET and one POST or PATCH: a silent resend would make three. The index 0 below shows how
    // that is avoided: the request went out on a new connection although an idle one was at hand.
    ASSERT_EQ(reqs.size(), 2u) << method;
    EXPECT_EQ(reqs[1].method, method);
    EXPECT_EQ(reqs[1].index_on_connection, 0) << method;
  }

  // The scenario does trigger libcurl's resend: a request marked as safe to
  // repeat goes on the reused connection and arrives twice.
  server.ClearRequests();
  ASSERT_TRUE(transport->RoundTrip(Get(server.host_port()), BodyMode::kRead, nullptr).ok());
  WireRequest post = Get(server.host_port(), "/p");
  post.method = "POST";
  // The flag, not the method, decides: the same POST may now take the idle connection.
  post.idempotent = true;
  (void)transport->RoundTrip(post, BodyMode::kRead, nullptr);
  // The first copy arrives with index 1 and is dropped without an answer; libcurl repeats it on a
  // new connection, where it has index 0 and is answered. If this count ever falls to 1, the
  // checks above no longer prove anything.
  EXPECT_EQ(count_posts(), 2);
}

TEST(Transport, PoolIsSafeFromManyThreads) {
  HttpServer server;
  auto pooled = NewTransport(Pooled());
  // Failures are counted in an atomic and checked once after the join, so the worker threads share
  // nothing of their own but this counter, the pool and the server.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        WireRequest req = Get(server.host_port(), "/" + std::to_string(t));
        if (i % 5 == 0) {
          req.method = "POST";
          req.body = "b";
          req.headers = {{"Content-Length", "1"}};
          // Marked as repeatable so that the pooled POSTs may use kept connections. Otherwise each
          // would open a new one, and the bound on connections at the end would not hold.
          req.idempotent = true;
        }
        StringWriter w;
        // Odd rounds go through the shared pool, even ones through a transport made for that one
        // request. The temporary lives until the end of the full expression, so the raw pointer
        // stays valid for the whole RoundTrip call.
        auto resp = (i % 2 ? pooled.get() : NewTransport(Fresh()).get())
                        ->RoundTrip(req, BodyMode::kRead, &w);
        if (!resp.ok() || w.text != "ok") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 25 rounds. An exact count shows that no request was lost and none was sent
  // twice.
  EXPECT_EQ(server.request_count(), 200u);
  // 8 threads at once need at most 8 pooled connections; the fresh ones
  // add one each (13 per thread).
  EXPECT_LE(server.connections_accepted(), 8 * 13 + 8);
}

// ---- failures ----

TEST(Transport, FailuresNameTheirCause) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/garbage") return Response::Raw("garbage\r\n\r\n", true);
    if (r.target == "/badheader") {
      return Response::Raw("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", true);
    }
    return Response::Drop();
  });
  SilentListener silent;
  // Must stay alive until the cases have run, since it stands for the port that refuses
  // connections.
  const RefusingPort refusing;
  const std::string closed = "127.0.0.1:" + std::to_string(refusing.port());
  TransportOptions quick = Fresh();
  // Both limits are 200 ms, so the time that passed cannot tell them apart; the message has to
  // name the phase that ran out. The same silent peer gives the header time-out over http and the
  // handshake time-out over https.
  quick.response_header_timeout = std::chrono::milliseconds(200);
  quick.tls_handshake_timeout = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    WireRequest req;
    std::string want;
  };
  const Case cases[] = {
      {"refused", Get(closed), "dial tcp " + closed + ": connect: connection refused"},
      {"nothing answered", Get(server.host_port(), "/drop"), "EOF"},
      {"not HTTP", Get(server.host_port(), "/garbage"), "malformed HTTP response"},
      {"bad header line", Get(server.host_port(), "/badheader"), "malformed HTTP response"},
      {"headers never come", Get(silent.host_port()), "timeout awaiting response headers"},
      {"handshake never ends", Get(silent.host_port(), "/", "https"), "TLS handshake timeout"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto resp = NewTransport(quick)->RoundTrip(c.req, BodyMode::kClose, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_THAT(resp.error.message(), HasSubstr(c.want)) << c.name;
    // The time-outs fired at their own limits, not at libcurl's.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
}

// Answers one request on a connection of its own, writing each piece after
// waiting `gap`, then holds the connection until the client closes it.
class TricklingServer {
 public:
  // The listener is bound before the thread starts, so host_port() is valid as soon as the
  // constructor returns. The thread reads the request head first and sleeps before each piece, the
  // first included: n pieces take n times the gap. It gives up after 10 s without a client, or
  // when a send fails.
  TricklingServer(std::vector<std::string> pieces, std::chrono::milliseconds gap)
      : listener_(4), thread_([this, pieces = std::move(pieces), gap] {
          int fd = listener_.Accept(std::chrono::seconds(10));
          if (fd < 0) return;
          velmic::testing::Socket conn(fd);
          velmic::testing::RequestReader reader(fd);
          RecordedRequest head;
          if (!reader.ReadHead(&head)) return;
          for (const std::string& piece : pieces) {
            std::this_thread::sleep_for(gap);
            if (!velmic::testing::SendAll(fd, piece)) return;
          }
          (void)velmic::testing::ReadUntilClose(fd);
        }) {}
  // Waits for the thread, which holds the connection until the client closes it. A transport that
  // keeps the connection in its pool must therefore be gone before this server is; the tests use a
  // temporary transport for that reason.
  ~TricklingServer() { thread_.join(); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  // Declared before thread_ on purpose: members are built in this order, and the thread uses the
  // listener at once. In the other order it could call Accept on an object not yet constructed.
  velmic::testing::LoopbackListener listener_;
  std::thread thread_;
};

TEST(Transport, IdleTimeoutEndsOnlyAnExchangeThatStopsMoving) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    Response resp = Response::Text(200, "0123456789");
    // For /stall the server sends the headers with the length 10 and then keeps silent with the
    // connection open, so only the client's own limit can end the exchange.
    resp.hang_after_headers = r.target == "/stall";
    return resp;
  });
  SilentListener silent;
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    std::string host_port, target;
    BodyMode mode;
    std::string want_error;       // of the exchange
    std::string want_body_error;  // beside the response
  };
  // The time-out shows up in one of two places: before the headers it fails the whole exchange,
  // after them it stands beside the 200. The message prints the span as configured, 1500 ms as
  // "1.5s". With kClose the exchange is over once the headers are in, so the silent body cannot
  // time out.
  const Case cases[] = {
      {"accepted and never answered", std::chrono::seconds(1), silent.host_port(), "/",
       BodyMode::kClose, "timeout: no data received for 1s", ""},
      {"span with a fraction", std::chrono::milliseconds(1500), silent.host_port(), "/",
       BodyMode::kRead, "timeout: no data received for 1.5s", ""},
      {"headers, then the body never comes", std::chrono::seconds(1), server.host_port(), "/stall",
       BodyMode::kRead, "", "timeout: no data received for 1s"},
      {"the same unread: only the headers count", std::chrono::seconds(1), server.host_port(),
       "/stall", BodyMode::kClose, "", ""},
  };
  for (const Case& c : cases) {
    TransportOptions o = Pooled();
    o.idle_timeout = c.idle;
    StringWriter w;
    auto resp = NewTransport(o)->RoundTrip(Get(c.host_port, c.target), c.mode, &w);
    // A case with want_error has no response to look at, so the checks on status and body are
    // skipped.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_EQ(resp.error.message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error.message();
    EXPECT_EQ(resp.value.status, 200) << c.name;
    EXPECT_EQ(resp.value.body_error.message(), c.want_body_error) << c.name;
  }

  // A piece every 300 ms (or 150) for several seconds: slow, but never still
  // for the span.
  std::vector<std::string> gzip_bytes;
  // Makes each compressed byte a piece of its own, so the server sends them one at a time.
  for (char b : velmic::testing::GzipForTest("ok")) gzip_bytes.emplace_back(1, b);
  // The size is read while the argument is built, before the head is inserted, so Content-Length
  // counts the body bytes and not the head's own piece.
  gzip_bytes.insert(gzip_bytes.begin(),
                    "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(gzip_bytes.size()) + "\r\n\r\n");
  struct Trickle {
    const char* name;
    std::vector<std::string> pieces;
    std::string want_body;
    std::chrono::milliseconds gap{300};
  };
  // Each case lasts well beyond the idle limit of one second. The plain body has 11 pieces, so 3.3
  // s; the head alone takes 7 pieces, 2.1 s, before the body starts; the chunked answer has 10
  // pieces, 3 s. A limit on total time, or a clock that header lines do not reset, would fail
  // here.
  const Trickle trickles[] = {
      {"body byte by byte",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0", "1", "2", "3", "4", "5", "6", "7",
        "8", "9"},
       "0123456789"},
      {"head line by line",
       {"HTTP/1.1 200 OK\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n", "X-D: 4\r\n",
        "Content-Length: 2\r\n", "\r\n", "o", "k"},
       "ok"},
      {"chunked body, a chunk at a time",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\na\r\n", "1\r\nb\r\n",
        "1\r\nc\r\n", "1\r\nd\r\n", "1\r\ne\r\n", "1\r\nf\r\n", "1\r\ng\r\n", "1\r\nh\r\n",
        "0\r\n\r\n"},
       "abcdefgh"},
      // Its first ten bytes alone take 1.5 s and decode to nothing.
      {"gzip body byte by byte", gzip_bytes, "ok", std::chrono::milliseconds(150)},
  };
  for (const Trickle& t : trickles) {
    TricklingServer slow(t.pieces, t.gap);
    TransportOptions o = Pooled();
    // More than three times the longest gap of 300 ms. The clock has to restart on bytes received,
    // not on bytes given to the writer, or the start of the gzip body would count as silence.
    o.idle_timeout = std::chrono::seconds(1);
    StringWriter w;
    WireRequest req = Get(slow.host_port());
    // Set for each of the cases, but it matters just for the one that answers with
    // Content-Encoding: gzip; the other bodies must come through unchanged.
    req.decode_gzip = true;
    req.headers.emplace_back("Accept-Encoding", "gzip");
    auto resp = NewTransport(o)->RoundTrip(req, BodyMode::kRead, &w);
    ASSERT_TRUE(resp.ok()) << t.name << ": " << resp.error.message();
    EXPECT_FALSE(resp.value.body_error) << t.name << ": " << resp.value.body_error.message();
    EXPECT_EQ(w.text, t.want_body) << t.name;
  }
}

// A body that stops fails within the stall limit, one that keeps coming is
// read whole however long it takes, and the total limit ends a body that
// never comes.
TEST(Transport, StallAndTotalLimitsEndABodyThatStopsNotOneThatKeepsComing) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest&) {
    Response resp = Response::Text(200, "0123456789");
    resp.hang_after_headers = true;
    return resp;
  });
  // Ten pieces of 100 bytes, 100 ms apart: a second, three spans of 300 ms
  // each bringing the 100 bytes it needs.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"};
  // Piece i is 100 copies of one letter, from 'a' to 'j', together the 1000 bytes announced in the
  // head.
  for (int i = 0; i < 10; ++i) pieces.emplace_back(100, static_cast<char>('a' + i));
  struct Case {
    const char* name;
    bool trickle;
    // Zero turns a limit off: the trickling body takes over a second and is read whole with total
    // at 0. Each case sets one of the two, so the message can come from that limit only.
    std::chrono::milliseconds total, stall;
    std::string want_body_error;
    size_t want_bytes;
  } cases[] = {
      {"headers, then the body never comes", false, std::chrono::milliseconds(0),
       std::chrono::milliseconds(300), "timeout: less than 100 bytes of the response body in 300ms",
       0},
      {"a body that keeps coming for longer than the span", true, std::chrono::milliseconds(0),
       std::chrono::milliseconds(300), "", 1000},
      {"the total, the body never comes", false, std::chrono::milliseconds(300),
       std::chrono::milliseconds(0), "timeout: response body not read within 300ms", 0},
  };
  for (const auto& c : cases) {
    // Started only for the case that connects to it. An unused one would hold up the end of the
    // case, because its destructor waits for a thread that is still waiting up to 10 s for a
    // client.
    std::optional<TricklingServer> slow;
    if (c.trickle) slow.emplace(pieces, std::chrono::milliseconds(100));
    TransportOptions o = Pooled();
    o.total_timeout = c.total;
    o.stall_timeout = c.stall;
    o.stall_bytes = 100;
    StringWriter w;
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = NewTransport(o)->RoundTrip(
        Get(c.trickle ? slow->host_port() : server.host_port()), BodyMode::kRead, &w);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error.message();
    EXPECT_EQ(resp.value.body_error.message(), c.want_body_error) << c.name;
    EXPECT_EQ(w.text.size(), c.want_bytes) << c.name;
    // The hanging bodies should end near 300 ms and the trickling one after 11 gaps of 100 ms,
    // about 1.1 s. The bound leaves room for a slow machine and still catches a limit that does
    // not fire.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.name;
  }
}

// ---- TLS and HTTP/2 ----

// Over HTTP/2, leaving a body unread resets only its stream: the connection
// serves the next request.
TEST(TransportTLS, UnreadBodyKeepsTheHTTP2Connection) {
  velmic::testing::Nginx* nginx = velmic::testing::SharedNginx();
  ASSERT_NE(nginx, nullptr);
  nginx->WriteFile("transport/big.bin", std::string(1 << 20, 'b'));
  const std::string host = "127.0.0.1:" + std::to_string(nginx->https_port());
  TransportOptions o = Pooled();
  o.allow_http2 = true;
  // The certificate file goes in through the same getenv as the proxy variables. Without it the
  // handshake fails, as the test for untrusted certificates shows with an empty map.
  o.getenv = Env({{"SSL_CERT_FILE", nginx->ca_file()}});
  auto transport = NewTransport(o);
  for (int i = 0; i < 2; ++i) {
    WireRequest req = Get(host, "/transport/big.bin", "https");
    req.headers = {{"User-Agent", "h2-unread"}};
    auto resp = transport->RoundTrip(req, BodyMode::kClose, nullptr);
    ASSERT_TRUE(resp.ok()) << resp.error.message();
    EXPECT_EQ(resp.value.proto, "HTTP/2");
    // The length comes from the headers, so it is known although none of the megabyte is read for
    // the caller.
    EXPECT_EQ(resp.value.content_length, 1 << 20);
  }
  // The log entries may appear some time after the client has its answer, so the log is polled, at
  // most 100 times 50 ms, about 5 s.
  std::vector<velmic::testing::AccessLogEntry> mine;
  for (int tries = 0; tries < 100 && mine.size() < 2; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Each pass reads the log from its start, so matches from the pass before are thrown away;
    // otherwise one entry would soon be counted as two.
    mine.clear();
    for (const auto& e : nginx->AccessLog()) {
      if (e.user_agent == "h2-unread") mine.push_back(e);
    }
  }
  ASSERT_EQ(mine.size(), 2u);
  // The connection number in nginx's own log is the proof: two requests under one number mean that
  // dropping the first body did not cost the connection.
  EXPECT_EQ(mine[1].connection, mine[0].connection);
}

TEST(TransportTLS, ConnectionHeadersAreRefusedOnlyOverHTTP2) {
  velmic::testing::Nginx* nginx = velmic::testing::SharedNginx();
  ASSERT_NE(nginx, nullptr);
  const std::string host = "127.0.0.1:" + std::to_string(nginx->https_port());
  struct Case {
    const char* name;
    HeaderLines headers;
    const char* want_h2_error;  // nullptr: sent over HTTP/2 too
  };
  // The first case sends both Connection: Upgrade and Upgrade, and the error names Upgrade, so
  // that header is checked first. The second case leaves Upgrade out to reach the check on
  // Connection.
  const Case cases[] = {
      {"Upgrade",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       "http2: invalid Upgrade request header: [\"websocket\"]"},
      {"Connection other than close",
       {{"Connection", "Upgrade"}},
       "http2: invalid Connection request header: [\"Upgrade\"]"},
      {"Transfer-Encoding other than chunked",
       {{"Transfer-Encoding", "gzip"}},
       "http2: invalid Transfer-Encoding request header: [\"gzip\"]"},
      {"keep-alive is fine", {{"Connection", "keep-alive"}}, nullptr},
      {"close is fine", {{"Connection", "close"}}, nullptr},
  };
  for (const Case& c : cases) {
    for (bool h2 : {true, false}) {
      TransportOptions o = h2 ? Pooled() : Fresh();
      o.allow_http2 = h2;
      o.getenv = Env({{"SSL_CERT_FILE", nginx->ca_file()}});
      WireRequest req = Get(host, "/", "https");
      req.headers = c.headers;
      auto resp = NewTransport(o)->RoundTrip(req, BodyMode::kClose, nullptr);
      // Over HTTP/1.1 the same headers must go through, so an error is expected only when the case
      // names one and HTTP/2 is allowed. The status does not matter here, just that an answer
      // came.
      if (h2 && c.want_h2_error) {
        ASSERT_FALSE(resp.ok()) << c.name;
        EXPECT_EQ(resp.error.message(), c.want_h2_error) << c.name;
      } else {
        EXPECT_TRUE(resp.ok()) << c.name << (h2 ? " over h2: " : ": ") << resp.error.message();
      }
    }
  }
}

TEST(TransportTLS, UntrustedCertificatesFailClearly) {
  velmic::testing::Nginx* nginx = velmic::testing::SharedNginx();
  ASSERT_NE(nginx, nullptr);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host;
    const char* want;
  };
  const std::string trusted = "127.0.0.1:" + std::to_string(nginx->https_port());
  const std::string untrusted = "127.0.0.1:" + std::to_string(nginx->untrusted_https_port());
  // The cases fail for different reasons: the first gives no CA file, the second gives one that
  // did not sign the server's certificate. The third has the right CA but the name x.y.localhost,
  // which the certificate does not cover, while a.localhost is accepted in the tunnel test.
  const Case cases[] = {
      {"test CA unknown to the system", {}, trusted, "certificate signed by unknown authority"},
      {"signed by an untrusted CA",
       {{"SSL_CERT_FILE", nginx->ca_file()}},
       untrusted,
       "certificate signed by unknown authority"},
      {"name not in the certificate",
       {{"SSL_CERT_FILE", nginx->ca_file()}},
       "x.y.localhost:" + std::to_string(nginx->https_port()),
       "certificate is not valid for"},
  };
  for (const Case& c : cases) {
    TransportOptions o = Pooled();
    o.getenv = Env(c.env);
    auto resp = NewTransport(o)->RoundTrip(Get(c.host, "/", "https"), BodyMode::kClose, nullptr);
    ASSERT_FALSE(resp.ok()) << c.name;
    // The common prefix is checked apart from the cause, so callers can recognise a verification
    // failure whatever the reason.
    EXPECT_THAT(resp.error.message(), StartsWith("tls: failed to verify certificate: x509: "))
        << c.name;
    EXPECT_THAT(resp.error.message(), HasSubstr(c.want)) << c.name;
  }
}

// ---- proxies on the wire ----

TEST(TransportProxy, PlainHTTPGoesToTheProxyInAbsoluteForm) {
  HttpServer origin;
  FakeProxy proxy;
  const std::string host = "origin.localhost:" + std::to_string(origin.port());
  TransportOptions o = Pooled();
  o.proxy_from_environment = true;
  o.getenv = Env({{"http_proxy", proxy.url()}});
  auto transport = NewTransport(o);

  WireRequest req = Get(host, "/a%20b?c=d");
  req.headers = {{"User-Agent", "t"}, {"X-A", "1"}};
  StringWriter w;
  auto resp = transport->RoundTrip(req, BodyMode::kRead, &w);
  ASSERT_TRUE(resp.ok()) << resp.error.message();
  EXPECT_EQ(w.text, "ok");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy gets the full URL as target, with the escape %20 untouched, and the headers in their
  // order; no Proxy-Connection or other line may be added.
  EXPECT_EQ(proxy.requests()[0].raw, "GET http://" + host + "/a%20b?c=d HTTP/1.1\r\nHost: " + host +
                                         "\r\nUser-Agent: t\r\nX-A: 1\r\n\r\n");
  ASSERT_EQ(origin.request_count(), 1u);
  // The origin sees the short form again, which shows that the request really passed through the
  // proxy and was not sent to both.
  EXPECT_EQ(origin.requests()[0].target, "/a%20b?c=d");

  // A target set by the redirect hook goes to the proxy as it stands.
  WireRequest hooked = Get(host, "/x y");
  // With this flag the target is not turned into a full URL, and its space is not escaped. The
  // result of the call is ignored because only the line that reached the proxy counts.
  hooked.target_from_hook = true;
  (void)transport->RoundTrip(hooked, BodyMode::kClose, nullptr);
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1].request_line, "GET /x y HTTP/1.1");
}

// Without a getenv of its own the transport reads the process environment at
// every request, with getenv's rules: the upper-case name first, the lower
// case when that is empty, a name only when it is followed by "=".
TEST(TransportProxy, ProcessEnvironmentIsReadAtEveryRequest) {
  HttpServer origin;
  FakeProxy proxy;
  const std::string host = "env.localhost:" + std::to_string(origin.port());
  const std::string p = proxy.url();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool via_proxy;
    const char* want_error;  // "" for success
  };
  const Case cases[] = {
      {"none set", {}, false, ""},
      {"upper case", {{"HTTP_PROXY", p}}, true, ""},
      {"lower case", {{"http_proxy", p}}, true, ""},
      {"empty upper case falls back", {{"HTTP_PROXY", ""}, {"http_proxy", p}}, true, ""},
      {"upper case wins", {{"HTTP_PROXY", p}, {"http_proxy", "http://127.0.0.1:1"}}, true, ""},
      {"longer name is another variable", {{"HTTP_PROXY_X", p}, {"HTTP_PROX", p}}, false, ""},
      {"NO_PROXY", {{"http_proxy", p}, {"NO_PROXY", "env.localhost"}}, false, ""},
      {"no_proxy", {{"HTTP_PROXY", p}, {"no_proxy", ".localhost"}}, false, ""},
      {"https variable not for http", {{"HTTPS_PROXY", p}}, false, ""},
      {"CGI", {{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}}, false, "refusing to use HTTP_PROXY"},
  };
  // Every name that a case may set, so that each case can also blank the ones it does not use. A
  // new variable in the table must be added here too, or it would never be set.
  const char* const kNames[] = {"HTTP_PROXY",   "http_proxy", "HTTPS_PROXY",
                                "https_proxy",  "NO_PROXY",   "no_proxy",
                                "HTTP_PROXY_X", "HTTP_PROX",  "REQUEST_METHOD"};
  // Built once, before the first case changes the environment. A transport that read the variables
  // at construction would carry one answer through the whole table and fail.
  std::vector<std::unique_ptr<Transport>> transports;
  for (TransportOptions o : {Pooled(), Fresh()}) {
    o.proxy_from_environment = true;
    // Removes the empty map that Pooled() and Fresh() put in, which is what makes the transport
    // turn to the process environment.
    o.getenv = nullptr;
    transports.push_back(NewTransport(o));
  }
  for (const auto& transport : transports) {
    for (const Case& c : cases) {
      // The objects are kept in this vector so that the settings last over the request below and
      // end with the case.
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const char* name : kNames) {
        auto it = c.env.find(name);
        // Names the case does not mention are set to "", which has to count as unset:
        // REQUEST_METHOD is empty in this way in the cases that do use HTTP_PROXY successfully.
        env.push_back(std::make_unique<ScopedEnv>(name, it == c.env.end() ? "" : it->second));
      }
      // The proxy's record grows over the whole test, so each case looks at the difference; an
      // exact 1 or 0 also catches a request sent twice.
      const size_t before = proxy.requests().size();
      auto resp = transport->RoundTrip(Get(host, "/e"), BodyMode::kClose, nullptr);
      if (*c.want_error) {
        ASSERT_FALSE(resp.ok()) << c.name;
        EXPECT_THAT(resp.error.message(), HasSubstr(c.want_error)) << c.name;
        continue;
      }
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error.message();
      EXPECT_EQ(resp.value.status, 200) << c.name;
      EXPECT_EQ(proxy.requests().size() - before, c.via_proxy ? 1u : 0u) << c.name;
    }
  }
}

TEST(TransportProxy, HTTPSGoesThroughCONNECTWithoutTheRequestHeaders) {
  velmic::testing::Nginx* nginx = velmic::testing::SharedNginx();
  ASSERT_NE(nginx, nullptr);
  nginx->WriteFile("transport/tunnel.txt", "through the tunnel");
  FakeProxy proxy;
  const std::string host = "a.localhost:" + std::to_string(nginx->https_port());
  // The HTTP version is agreed with the origin inside the tunnel, so the CONNECT must look the
  // same for both values while the answer's protocol differs.
  for (bool h2 : {false, true}) {
    TransportOptions o = Pooled();
    o.proxy_from_environment = true;
    o.allow_http2 = h2;
    o.getenv = Env({{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", nginx->ca_file()}});
    WireRequest req = Get(host, "/transport/tunnel.txt", "https");
    req.headers = {{"Cookie", "secret=1"}, {"User-Agent", "tunnelled"}};
    StringWriter w;
    auto resp = NewTransport(o)->RoundTrip(req, BodyMode::kRead, &w);
    ASSERT_TRUE(resp.ok()) << resp.error.message();
    EXPECT_EQ(w.text, "through the tunnel");
    EXPECT_EQ(resp.value.proto, h2 ? "HTTP/2" : "HTTP/1.1");
  }
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    // The proxy may see the host and port and nothing else. The Cookie and User-Agent set above
    // belong to the request inside the tunnel; in this text they would be readable by the proxy.
    EXPECT_EQ(r.raw, "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }

  // A tunnel the proxy refuses (it serves local names only; nobody looks
  // the name up).
  TransportOptions o = Pooled();
  o.proxy_from_environment = true;
  o.getenv = Env({{"HTTPS_PROXY", proxy.url()}});
  auto refused =
      NewTransport(o)->RoundTrip(Get("example.com", "/", "https"), BodyMode::kClose, nullptr);
  ASSERT_FALSE(refused.ok());
  // The proxy's 502 is not an answer from the origin, so it must come back as an error of the
  // exchange and not as a response with status 502.
  EXPECT_EQ(refused.error.message(), "proxy refused the tunnel: CONNECT answered 502");
}

TEST(TransportProxy, EnvironmentDecidesWhoSeesTheRequest) {
  HttpServer origin;
  FakeProxy proxy;
  const std::string port = std::to_string(origin.port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host;
    // Whether the FakeProxy should see the request. It is false for the dead proxy as well, since
    // that case points at a port of its own where nothing listens.
    bool want_proxied;
    const char* want_error;  // nullptr: success
  };
  const Case cases[] = {
      {"upper case", {{"HTTP_PROXY", proxy.url()}}, "origin.localhost:" + port, true, nullptr},
      {"no_proxy names the host",
       {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "origin.localhost"}},
       "origin.localhost:" + port,
       false,
       nullptr},
      {"NO_PROXY star",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "*"}},
       "origin.localhost:" + port,
       false,
       nullptr},
      {"localhost bypasses", {{"HTTP_PROXY", proxy.url()}}, "localhost:" + port, false, nullptr},
      {"loopback bypasses", {{"HTTP_PROXY", proxy.url()}}, "127.0.0.1:" + port, false, nullptr},
      {"CGI refuses",
       {{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "GET"}},
       "origin.localhost:" + port,
       false,
       "refusing to use HTTP_PROXY"},
      {"dead proxy",
       {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(FreePort())}},
       "origin.localhost:" + port,
       false,
       "proxyconnect tcp: dial tcp 127.0.0.1"},
  };
  for (const Case& c : cases) {
    size_t proxy_before = proxy.requests().size();
    origin.ClearRequests();
    TransportOptions o = Pooled();
    o.proxy_from_environment = true;
    o.getenv = Env(c.env);
    auto resp = NewTransport(o)->RoundTrip(Get(c.host, "/e"), BodyMode::kRead, nullptr);
    if (c.want_error) {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_THAT(resp.error.message(), HasSubstr(c.want_error)) << c.name;
    } else {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error.message();
    }
    EXPECT_EQ(proxy.requests().size() - proxy_before, c.want_proxied ? 1u : 0u) << c.name;
    // Without an error the origin sees one request on either way, direct or forwarded by the
    // proxy. With an error it must see none: a refused or unreachable proxy must not lead to a
    // direct connection.
    EXPECT_EQ(origin.request_count(), c.want_error ? 0u : 1u) << c.name;
  }
}

// The load test's speed-ups change no byte of the request.
TEST(Transport, LoadSpeedOptionsKeepTheBytes) {
  HttpServer server;
  // A name the hosts file maps to loopback, other than localhost, so the
  // lookup really happens here.
  std::string name;
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line) && name.empty();) {
    std::istringstream fields(line);
    std::string addr, n;
    fields >> addr;
    // Keeps just the lines that start with an IPv4 loopback address; blank lines, comment lines
    // and IPv6 entries fall out here.
    if (addr.rfind("127.", 0) != 0) continue;
    while (fields >> n) {
      // The rest of the line is a comment, whose words must not be taken for host names.
      if (n[0] == '#') break;
      if (n != "localhost" && n.find("localhost") == std::string::npos) {
        name = n;
        break;
      }
    }
  }
  std::vector<std::string> hosts_to_try = {server.host_port(),
                                           "localhost:" + std::to_string(server.port())};
  // Not each machine has such a name; without one the test still covers the plain address and
  // localhost.
  if (!name.empty()) hosts_to_try.push_back(name + ":" + std::to_string(server.port()));
  TransportOptions o = Fresh();
  o.abortive_close = true;
  o.resolve_in_calling_thread = true;
  for (const std::string& host : hosts_to_try) {
    server.ClearRequests();
    WireRequest req = Get(host, "/s");
    req.headers = {{"User-Agent", "u"}};
    StringWriter w;
    auto resp = NewTransport(o)->RoundTrip(req, BodyMode::kRead, &w);
    ASSERT_TRUE(resp.ok()) << host << ": " << resp.error.message();
    EXPECT_EQ(w.text, "ok") << host;
    ASSERT_EQ(server.request_count(), 1u) << host;
    // The Host line must carry the name as given, not the address it was resolved to in the
    // calling thread.
    EXPECT_EQ(server.requests()[0].raw,
              "GET /s HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: u\r\n\r\n");
  }
}

// The loop learns that a connection is up in two ways: for a server on this
// machine libcurl is told at once that the new socket is writable (and checks
// it), for any other it waits for poll.  Both must give the same answers and
// keep the time-outs to their limits.  0.0.0.0 reaches loopback but is not
// taken for it, so it goes the poll way.
TEST(Transport, LocalAndOtherPeersConnectAndTimeOutAlike) {
  HttpServer server;
  SilentListener silent;
  // Takes the digits after the last colon, because the cases need the port of the silent listener
  // under different host names.
  const std::string silent_port = silent.host_port().substr(silent.host_port().rfind(':') + 1);
  const RefusingPort refusing;
  const std::string closed_port = std::to_string(refusing.port());
  TransportOptions o = Fresh();
  o.abortive_close = true;
  o.resolve_in_calling_thread = true;
  o.response_header_timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::string host;
  };
  const Case cases[] = {
      {"loopback address", "127.0.0.1"},
      {"localhost", "localhost"},
      {"address that is not taken for loopback", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    server.ClearRequests();
    const std::string at = c.host + ":" + std::to_string(server.port());
    // One request per mode, hence the count of 2 below. Each call builds its own transport, so the
    // connection is set up anew each time, and that is the part under test.
    for (BodyMode mode : {BodyMode::kRead, BodyMode::kClose}) {
      StringWriter w;
      auto resp = NewTransport(o)->RoundTrip(Get(at, "/s"), mode, &w);
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error.message();
      EXPECT_EQ(resp.value.status, 200) << c.name;
      EXPECT_EQ(w.text, mode == BodyMode::kRead ? "ok" : "") << c.name;
    }
    EXPECT_EQ(server.request_count(), 2u) << c.name;

    auto refused = NewTransport(o)->RoundTrip(Get(c.host + ":" + closed_port), BodyMode::kClose,
                                              nullptr);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_THAT(refused.error.message(), HasSubstr("connect: connection refused")) << c.name;

    // Started before the transport is even built, so the measured time includes the connect; it
    // can therefore only be longer than the header limit of 300 ms if that limit was kept in full.
    const auto start = std::chrono::steady_clock::now();
    auto silent_resp = NewTransport(o)->RoundTrip(Get(c.host + ":" + silent_port),
                                                  BodyMode::kClose, nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(silent_resp.ok()) << c.name;
    EXPECT_EQ(silent_resp.error.message(), "timeout awaiting response headers") << c.name;
    // Not cut short by the loop's own waits.
    EXPECT_GE(took, o.response_header_timeout) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net
