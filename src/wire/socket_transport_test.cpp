// The socket transport against the libcurl transport: the same requests must
// put the same bytes on the wire, and the same failures must read the same.
#include "wire/curl_transport.h"
#include "wire/socket_transport.h"
#include "wire/transports.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/nginx.h"
#include "support/wire_request.h"
#include "support/process.h"
#include "support/socket.h"

namespace velmic::net {
namespace {

using velmic::testing::Env;
using velmic::testing::FreePort;
using velmic::testing::Get;
using velmic::testing::HttpServer;
using velmic::testing::RecordedRequest;
using velmic::testing::RefusingPort;
using velmic::testing::Response;
using velmic::testing::SilentListener;

TransportOptions LoadOptions(std::map<std::string, std::string> env = {}) {
  TransportOptions o = LoadTestTransportOptions();
  o.getenv = Env(std::move(env));
  return o;
}

// The two transports under comparison.
struct Pair {
  std::unique_ptr<Transport> curl;
  std::unique_ptr<Transport> sockets;
};

Pair Both(const TransportOptions& o) {
  return {NewCurlTransport(o), NewSocketTransport(o, &NewCurlTransport)};
}

// A listener whose queue is full: further connection attempts get no answer
// at all, so connecting times out.
class FullListener {
 public:
  FullListener() : listener_(0) {
    // The queue of a listener with backlog 0 holds one connection.
    for (int i = 0; i < 2; ++i) {
      fillers_.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(listener_.port()));
      (void)connect(fillers_.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
  }
  std::string host_port() const { return listener_.host_port(); }

 private:
  SilentListener listener_;
  std::vector<int> fillers_;
};

// One exchange of the socket transport on a loop of its own, as the load
// test runs it: there a socket's readability comes as an edge, where
// RoundTrip polls it.
Result<WireResponse> OnALoop(const WireRequest& req, const TransportOptions& o) {
  auto prepared = PrepareRequest(req);
  if (!prepared.ok()) return {{}, prepared.error};
  IoLoop loop;
  Result<WireResponse> out;
  auto run = [&]() -> Task<void> { out = co_await ExchangeOn(&loop, *prepared.value, o, nullptr); };
  loop.Spawn(run());
  loop.Run();
  return out;
}

// ---- the same bytes on the wire ----

TEST(SocketTransport, PutsTheSameBytesOnTheWireAsLibcurl) {
  HttpServer server;
  const std::string hp = server.host_port();
  struct Case {
    const char* name;
    WireRequest req;
  };
  auto with = [&](std::string method, HeaderLines headers, std::string body = "",
                  std::string target = "/p") {
    WireRequest r = Get(hp, std::move(target));
    r.method = std::move(method);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  auto host = [&](std::string value) {
    WireRequest r = Get(hp);
    r.host = std::move(value);
    return r;
  };
  auto gzip = [&](std::string target) {
    WireRequest r = Get(hp, std::move(target));
    r.headers = {{"User-Agent", "u"}, {"Accept-Encoding", "gzip"}};
    r.decode_gzip = true;
    return r;
  };
  Response gz = Response::Text(200, std::string(3000, 'z'));
  gz.gzip = true;
  server.SetHandler([&](const RecordedRequest& r) {
    return r.target == "/gz" ? gz : Response::Text(200, "ok");
  });
  const std::string long_value(60000, 'v');
  const Case cases[] = {
      {"plain GET", Get(hp)},
      {"empty target", Get(hp, "")},
      {"target with query and odd bytes", Get(hp, "/a%20b/../%zz/\xc3\xa9?x=1&y=&z")},
      {"HEAD", with("HEAD", {{"User-Agent", "u"}})},
      {"DELETE", with("DELETE", {{"Accept", "*/*"}})},
      {"OPTIONS", with("OPTIONS", {}, "", "*")},
      {"any token method", with("PURGE", {{"X-A", "1"}})},
      {"POST with its length and type",
       with("POST", {{"Content-Type", "application/json"}, {"Content-Length", "7"}}, "{\"a\":1}")},
      {"PUT with its length, no type", with("PUT", {{"Content-Length", "3"}}, "abc")},
      {"POST with Content-Length: 0 and no body", with("POST", {{"Content-Length", "0"}})},
      {"body waiting for 100 Continue",
       with("POST", {{"Content-Length", "5"}, {"Expect", "100-continue"}}, "hello")},
      {"empty and blank header values",
       with("GET", {{"X-Empty", ""}, {"X-Blank", "  "}, {"X-Tab", "\t"}, {"X-After", "1"}})},
      {"values with blanks around them and inside",
       with("GET", {{"X-Lead", "  a"}, {"X-Trail", "b  "}, {"X-In", "a \t b"}})},
      {"odd bytes in values",
       with("GET",
            {{"X-Utf8", "\xc3\xa9t\xc3\xa9"}, {"X-High", "\xff\xfe"}, {"X-Quote", "\"a,b\";q=1"}})},
      {"a long value", with("GET", {{"X-Long", long_value}})},
      {"repeated names in order",
       with("GET", {{"Cookie", "a=1"}, {"X-B", "2"}, {"cookie", "b=2"}, {"X-B", "3"}})},
      {"names in any case", with("GET", {{"user-agent", "u"}, {"ACCEPT", "x/y"}})},
      {"basic credentials", with("GET", {{"Authorization", "Basic dXNlcjpwYXNz"}})},
      {"cookies", with("GET", {{"Cookie", "a=1; b=2; c=\"q\""}})},
      {"headers the library would add itself",
       with("GET", {{"Accept-Encoding", "gzip, deflate, br"}, {"Connection", "keep-alive"},
                    {"User-Agent", "Mozilla/5.0"}})},
      {"Host without port", host("127.0.0.1")},
      {"Host of another name", host("example.com:8080")},
      {"Host an IPv6 literal with port", host("[::1]:8080")},
      {"Host an IPv6 literal", host("[::1]")},
      {"empty Host", host("")},
      {"the client's own gzip", gzip("/p")},
      {"the client's own gzip, answered with gzip", gzip("/gz")},
  };
  Pair t = Both(LoadOptions());
  const char* const kWho[] = {"libcurl", "sockets", "sockets on a loop"};
  for (const Case& c : cases) {
    std::string raw[3];
    WireResponse got[3];
    Transport* both[2] = {t.curl.get(), t.sockets.get()};
    for (int i = 0; i < 3; ++i) {
      server.ClearRequests();
      auto resp = i < 2 ? both[i]->RoundTrip(c.req, BodyMode::kClose, nullptr)
                        : OnALoop(c.req, LoadOptions());
      ASSERT_TRUE(resp.ok()) << c.name << " (" << kWho[i] << "): " << resp.error.message();
      ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5))) << c.name;
      raw[i] = server.requests()[0].raw;
      got[i] = resp.value;
    }
    for (int i = 1; i < 3; ++i) {
      const std::string who = std::string(c.name) + " (" + kWho[i] + ")";
      EXPECT_EQ(raw[i], raw[0]) << who;
      EXPECT_EQ(got[i].status, got[0].status) << who;
      EXPECT_EQ(got[i].proto, got[0].proto) << who;
      EXPECT_EQ(got[i].headers, got[0].headers) << who;
      EXPECT_EQ(got[i].content_length, got[0].content_length) << who;
    }
  }
}

// One server on ::1, when the machine has IPv6 loopback, recording the first
// request of its first connection.
class V6Server {
 public:
  V6Server() {
    fd_ = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  }
  ~V6Server() { close(fd_); }
  int port() const { return port_; }
  // Serves one connection: reads its head, answers 204, closes.
  std::string ServeOne() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return "";
    velmic::testing::RequestReader reader(c);
    RecordedRequest r;
    const bool ok = reader.ReadHead(&r);
    velmic::testing::SendAll(c, "HTTP/1.1 204 No Content\r\n\r\n");
    close(c);
    return ok ? r.raw : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SocketTransport, ReachesIPv6LiteralsAsLibcurlDoes) {
  V6Server server;
  if (server.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string hp = "[::1]:" + std::to_string(server.port());
  Pair t = Both(LoadOptions());
  std::string raw[2];
  Transport* both[2] = {t.curl.get(), t.sockets.get()};
  for (int i = 0; i < 2; ++i) {
    std::thread serve([&] { raw[i] = server.ServeOne(); });
    auto resp = both[i]->RoundTrip(Get(hp), BodyMode::kClose, nullptr);
    serve.join();
    ASSERT_TRUE(resp.ok()) << resp.error.message();
    EXPECT_EQ(resp.value.status, 204);
  }
  EXPECT_EQ(raw[0], "GET / HTTP/1.1\r\nHost: " + hp + "\r\n\r\n");
  EXPECT_EQ(raw[1], raw[0]);
}

// ---- the same failures in the same words ----

// A CA and, signed by it, a certificate for 127.0.0.1 that expired in 2020.
struct ExpiredCertificate {
  std::string dir, ca_file, cert, key;
};

Result<ExpiredCertificate> MakeExpiredCertificate() {
  ExpiredCertificate e;
  e.dir = velmic::testing::MakeTempDir();
  velmic::testing::WriteFile(e.dir, "ca.cnf",
                             "[ca]\ndefault_ca = d\n[d]\ndir = .\ndatabase = index.txt\n"
                             "new_certs_dir = .\nserial = serial\npolicy = p\ndefault_md = sha256\n"
                             "copy_extensions = copy\n[p]\ncommonName = supplied\n");
  velmic::testing::WriteFile(e.dir, "index.txt", "");
  velmic::testing::WriteFile(e.dir, "serial", "1000\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
       "30", "-subj", "/CN=velmic expired test CA", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"},
      {"openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
       "-in", "leaf.csr", "-out", "leaf.pem", "-startdate", "20200101000000Z", "-enddate",
       "20200102000000Z"},
  };
  for (const auto& argv : steps) {
    velmic::testing::ProcessOptions po;
    po.cwd = e.dir;
    po.timeout_seconds = 30;
    auto r = velmic::testing::RunProcess(argv, po);
    if (r.status != 0) return {{}, Error("openssl " + argv[1] + " failed: " + r.err)};
  }
  e.ca_file = e.dir + "/ca.pem";
  e.cert = e.dir + "/leaf.pem";
  e.key = e.dir + "/leaf.key";
  return {e, Error()};
}

// A host name whose lookup the resolver library refuses on this machine: a
// label over 63 bytes cannot go into a DNS query, so none is sent.
std::string UnresolvableName() { return std::string(64, 'a') + ".example"; }

TEST(SocketTransport, FailsInTheSameWordsAndKindsAsLibcurl) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    static const std::map<std::string, std::string> raw = {
        {"/garbage", "garbage\r\n\r\n"},
        {"/no-colon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"},
        {"/colon-first", "HTTP/1.1 200 OK\r\n: v\r\n\r\n"},
        {"/cut-head", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"/cut-status", "HTTP/1.1 20"},
        {"/code-letters", "HTTP/1.1 abc OK\r\n\r\n"},
        {"/code-four", "HTTP/1.1 2000 OK\r\n\r\n"},
        {"/code-low", "HTTP/1.1 099 Low\r\n\r\n"},
        {"/version", "HTTP/1.2 200 OK\r\n\r\n"},
        {"/version-major", "HTTP/3.0 200 OK\r\n\r\n"},
        {"/nul", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29)},
        {"/only-interim", "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    if (auto it = raw.find(r.target); it != raw.end()) return Response::Raw(it->second, true);
    return Response::Drop();
  });
  SilentListener silent;
  FullListener full;
  velmic::testing::Nginx* nginx = velmic::testing::SharedNginx();
  ASSERT_NE(nginx, nullptr);
  auto expired = MakeExpiredCertificate();
  ASSERT_TRUE(expired.ok()) << expired.error.message();
  const int expired_port = FreePort();
  velmic::testing::NginxOptions no;
  no.extra_http = "server { listen 127.0.0.1:" + std::to_string(expired_port) +
                  " ssl; ssl_certificate " + expired.value.cert + "; ssl_certificate_key " +
                  expired.value.key + "; }";
  auto expired_nginx = velmic::testing::Nginx::Start(no);
  ASSERT_TRUE(expired_nginx.ok()) << expired_nginx.error.message();

  const RefusingPort refusing;
  const std::string closed_port = std::to_string(refusing.port());
  const std::string closed = "127.0.0.1:" + closed_port;
  const std::string https = "127.0.0.1:" + std::to_string(nginx->https_port());
  const std::string untrusted = "127.0.0.1:" + std::to_string(nginx->untrusted_https_port());
  const std::map<std::string, std::string> trust_test_ca = {{"SSL_CERT_FILE", nginx->ca_file()}};
  const std::string hp = server.host_port();
  struct Case {
    const char* name;
    WireRequest req;
    std::map<std::string, std::string> env;
    std::string want;  // the text both give
    ErrorKind kind;    // and the kind
  };
  const Case cases[] = {
      {"refused", Get(closed), {}, "dial tcp " + closed + ": connect: connection refused", ErrorKind::kConnectionRefused},
      {"refused on localhost",
       Get("localhost:" + closed_port),
       {},
       "dial tcp localhost:" + closed_port + ": connect: connection refused", ErrorKind::kConnectionRefused},
      {"unreachable", Get("255.255.255.255:80"), {},
       "dial tcp 255.255.255.255:80: connect: network is unreachable", ErrorKind::kUnreachable},
      {"name not found", Get(UnresolvableName()), {},
       "dial tcp: lookup " + UnresolvableName() + ": no such host", ErrorKind::kNameLookup},
      {"connect time-out", Get(full.host_port()), {},
       "dial tcp " + full.host_port() + ": i/o timeout", ErrorKind::kConnectTimeout},
      {"TLS handshake time-out", Get(silent.host_port(), "/", "https"), {}, "TLS handshake timeout", ErrorKind::kTLSHandshakeTimeout},
      {"unknown certificate authority", Get(https, "/", "https"), {},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", ErrorKind::kTLSUnknownAuthority},
      {"signed by an authority not trusted", Get(untrusted, "/", "https"), trust_test_ca,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", ErrorKind::kTLSUnknownAuthority},
      {"wrong host name",
       Get("x.y.localhost:" + std::to_string(nginx->https_port()), "/", "https"),
       trust_test_ca,
       "tls: failed to verify certificate: x509: certificate is not valid for x.y.localhost", ErrorKind::kTLSNameMismatch},
      {"expired certificate",
       Get("127.0.0.1:" + std::to_string(expired_port), "/", "https"),
       {{"SSL_CERT_FILE", expired.value.ca_file}},
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid", ErrorKind::kTLSExpired},
      {"time-out awaiting headers", Get(silent.host_port()), {},
       "timeout awaiting response headers", ErrorKind::kResponseHeaderTimeout},
      {"closed before the head", Get(hp, "/drop"), {},
       "EOF: the server closed the connection without sending a response", ErrorKind::kConnectionClosed},
      {"closed inside the head", Get(hp, "/cut-head"), {}, "unexpected EOF reading the response head", ErrorKind::kConnectionClosed},
      {"closed inside the status line", Get(hp, "/cut-status"), {},
       "EOF: the server closed the connection without sending a response", ErrorKind::kConnectionClosed},
      {"closed after an interim head", Get(hp, "/only-interim"), {},
       "EOF: the server closed the connection without sending a response", ErrorKind::kConnectionClosed},
      {"no status line", Get(hp, "/garbage"), {}, "malformed HTTP response: no status line", ErrorKind::kMalformedResponse},
      {"status code of letters", Get(hp, "/code-letters"), {}, "unsupported HTTP version in response", ErrorKind::kMalformedResponse},
      {"status code of four digits", Get(hp, "/code-four"), {},
       "unsupported response code in HTTP response", ErrorKind::kMalformedResponse},
      {"status code below 100", Get(hp, "/code-low"), {},
       "unsupported response code in HTTP response", ErrorKind::kMalformedResponse},
      {"unknown minor version", Get(hp, "/version"), {},
       "unsupported HTTP version (1.2) in response", ErrorKind::kMalformedResponse},
      {"unknown major version", Get(hp, "/version-major"), {},
       "unsupported HTTP version (3.0) in response", ErrorKind::kMalformedResponse},
      {"header line without colon", Get(hp, "/no-colon"), {},
       "malformed HTTP response: header without colon", ErrorKind::kMalformedResponse},
      {"header line with an empty name", Get(hp, "/colon-first"), {},
       "malformed HTTP response \": v\"", ErrorKind::kMalformedResponse},
      {"NUL in a header", Get(hp, "/nul"), {}, "malformed HTTP response: nul byte in header", ErrorKind::kMalformedResponse},
  };
  for (const Case& c : cases) {
    TransportOptions o = LoadOptions(c.env);
    // Short spans only where a time-out is the case: a real TLS handshake
    // (loading the trusted roots included) can take longer than that on a
    // busy machine or under the sanitizers, and must then still end in its
    // own error.
    const bool times_out = c.want.find("timeout") != std::string::npos;
    const std::chrono::milliseconds span(times_out ? 300 : 10000);
    o.connect_timeout = span;
    o.tls_handshake_timeout = span;
    o.response_header_timeout = span;
    Pair t = Both(o);
    auto a = t.curl->RoundTrip(c.req, BodyMode::kClose, nullptr);
    auto b = t.sockets->RoundTrip(c.req, BodyMode::kClose, nullptr);
    auto on_loop = OnALoop(c.req, o);
    ASSERT_FALSE(a.ok()) << c.name << ": libcurl got " << a.value.status;
    ASSERT_FALSE(b.ok()) << c.name << ": sockets got " << b.value.status;
    ASSERT_FALSE(on_loop.ok()) << c.name << ": sockets on a loop got " << on_loop.value.status;
    EXPECT_EQ(b.error.message(), a.error.message()) << c.name;
    EXPECT_EQ(on_loop.error.message(), a.error.message()) << c.name << " (on a loop)";
    EXPECT_EQ(a.error.message(), c.want) << c.name;
    EXPECT_EQ(a.error.kind(), c.kind) << c.name << " (libcurl): " << ErrorKindText(a.error.kind());
    EXPECT_EQ(b.error.kind(), c.kind) << c.name << " (sockets): " << ErrorKindText(b.error.kind());
    EXPECT_EQ(on_loop.error.kind(), c.kind)
        << c.name << " (on a loop): " << ErrorKindText(on_loop.error.kind());
  }
}

// ---- heads of any size, however they arrive ----

// How a server's answer comes off the wire.
enum class Delivery { kOneWrite, kSmallWrites, kPauses };

const char* DeliveryName(Delivery d) {
  switch (d) {
    case Delivery::kOneWrite:
      return "one write";
    case Delivery::kSmallWrites:
      return "small writes";
    default:
      return "pauses";
  }
}

// Answers every connection with `answer`, sent as `how` says, and then
// keeps the connection open until the client closes it (a close would wake
// a reader that waits for nothing else), or resets it at once.
class HeadServer {
 public:
  HeadServer(std::string answer, Delivery how, bool reset = false)
      : answer_(std::move(answer)), how_(how), reset_(reset), thread_([this] { Serve(); }) {}
  ~HeadServer() {
    listener_.Wake();
    thread_.join();
  }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  void Serve() {
    for (;;) {
      const int fd = listener_.Accept(std::chrono::seconds(1));
      if (fd == velmic::testing::LoopbackListener::kStopped) return;
      if (fd < 0) continue;
      velmic::testing::Socket conn(fd);
      velmic::testing::RequestReader reader(fd);
      RecordedRequest r;
      if (!reader.ReadHead(&r)) continue;
      Send(fd);
      if (reset_) {
        const linger l{1, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        continue;
      }
      (void)velmic::testing::ReadUntilClose(fd, std::chrono::seconds(30));
    }
  }
  void Send(int fd) {
    const std::string_view all = answer_;
    switch (how_) {
      case Delivery::kOneWrite:
        (void)velmic::testing::SendAll(fd, all);
        return;
      case Delivery::kSmallWrites:
        // Segments of a few hundred bytes, as a server writing a line at a
        // time sends them.
        for (size_t at = 0; at < all.size(); at += 300) {
          if (!velmic::testing::SendAll(fd, all.substr(at, 300))) return;
        }
        return;
      case Delivery::kPauses:
        // Four parts, each larger than a read, with the reader waiting in
        // between.
        for (size_t part = 0, step = all.size() / 4 + 1; part * step < all.size(); ++part) {
          if (part > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
          if (!velmic::testing::SendAll(fd, all.substr(part * step, step))) return;
        }
        return;
    }
  }

  const std::string answer_;
  const Delivery how_;
  const bool reset_;
  velmic::testing::LoopbackListener listener_{16};
  std::thread thread_;
};

// A 200 head of `size` bytes: header lines of about a kilobyte each.
std::string HeadOfSize(size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  const std::string end = "\r\n";
  for (int i = 0; head.size() + end.size() < size; ++i) {
    std::string line = "X-Fill-" + std::to_string(i) + ": ";
    const size_t room = size - head.size() - end.size();
    const size_t value = std::min<size_t>(1000, room > line.size() + 3 ? room - line.size() - 2 : 1);
    line += std::string(value, static_cast<char>('a' + i % 26)) + "\r\n";
    head += line;
  }
  return head + end;
}

// The most libcurl reads of a response's heads ("too large response
// headers" beyond it), less than the cap.
constexpr size_t kCurlHeadLimit = 300 << 10;

TransportOptions HeadOptions() {
  TransportOptions o = LoadOptions();
  // Far beyond what reading a head on loopback takes: only a head the
  // exchange stopped reading comes near it.
  o.response_header_timeout = std::chrono::seconds(3);
  return o;
}

// Every head up to the cap is read whole however it arrives, on a loop as
// inline, and reads as libcurl reads it.
TEST(SocketTransport, ReadsHeadsOfAnySizeHoweverTheyArrive) {
  const size_t sizes[] = {3 << 10, (4 << 10) + 91, 16 << 10, 64 << 10, 90 << 10, 256 << 10,
                          (1 << 20) - 4096};
  const Delivery deliveries[] = {Delivery::kOneWrite, Delivery::kSmallWrites, Delivery::kPauses};
  const TransportOptions o = HeadOptions();
  auto curl = NewCurlTransport(o);
  auto sockets = NewSocketTransport(o, &NewCurlTransport);
  for (size_t size : sizes) {
    const std::string head = HeadOfSize(size);
    ASSERT_EQ(head.size(), size);
    for (Delivery how : deliveries) {
      const std::string name = std::to_string(size) + " bytes, " + DeliveryName(how);
      HeadServer server(head, how);
      const WireRequest req = Get(server.host_port());
      auto on_loop = OnALoop(req, o);
      ASSERT_TRUE(on_loop.ok()) << name << ": " << on_loop.error.message();
      EXPECT_EQ(on_loop.value.status, 200) << name;
      EXPECT_EQ(on_loop.value.headers.size(), std::count(head.begin(), head.end(), '\n') - 2)
          << name;
      auto inline_ = sockets->RoundTrip(req, BodyMode::kClose, nullptr);
      ASSERT_TRUE(inline_.ok()) << name << ": " << inline_.error.message();
      EXPECT_EQ(inline_.value.headers, on_loop.value.headers) << name;
      // libcurl takes heads up to its own limit, smaller than the cap.
      if (size > kCurlHeadLimit) continue;
      auto by_curl = curl->RoundTrip(req, BodyMode::kClose, nullptr);
      ASSERT_TRUE(by_curl.ok()) << name << ": " << by_curl.error.message();
      EXPECT_EQ(on_loop.value.status, by_curl.value.status) << name;
      EXPECT_EQ(on_loop.value.headers, by_curl.value.headers) << name;
      EXPECT_EQ(on_loop.value.content_length, by_curl.value.content_length) << name;
    }
  }
}

// Heads that never end, or end in a reset, fail for what they are as soon
// as it shows, not at the time-out.  libcurl words the reset alike; its
// own limits on heads are other than the cap.
TEST(SocketTransport, EndlessAndCutHeadsFailForWhatTheyAre) {
  std::string endless_lines = "HTTP/1.1 200 OK\r\n";
  while (endless_lines.size() < (2 << 20)) endless_lines += "X-A: b\r\n";
  std::string endless_interim;
  while (endless_interim.size() < (2 << 20)) {
    endless_interim += "HTTP/1.1 100 Continue\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
  }
  const std::string half = HeadOfSize(64 << 10).substr(0, 40000);
  struct Case {
    const char* name;
    std::string answer;
    bool reset;
    std::string want;
  };
  auto curl = NewCurlTransport(HeadOptions());
  const Case cases[] = {
      {"a 10 MB header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(10 << 20, 'v'), false,
       "malformed HTTP response: head over 1 MiB"},
      {"endless header lines", endless_lines, false,
       "malformed HTTP response: head over 10000 lines"},
      {"endless interim heads", endless_interim, false,
       "malformed HTTP response: head over 10000 lines"},
      {"half a head, then a reset", half, true, "read: connection reset by peer"},
  };
  const TransportOptions o = HeadOptions();
  auto sockets = NewSocketTransport(o, &NewCurlTransport);
  for (const Case& c : cases) {
    for (Delivery how : {Delivery::kOneWrite, Delivery::kSmallWrites}) {
      const std::string name = std::string(c.name) + ", " + DeliveryName(how);
      HeadServer server(c.answer, how, c.reset);
      const WireRequest req = Get(server.host_port());
      auto on_loop = OnALoop(req, o);
      ASSERT_FALSE(on_loop.ok()) << name;
      EXPECT_EQ(on_loop.error.message(), c.want) << name;
      auto inline_ = sockets->RoundTrip(req, BodyMode::kClose, nullptr);
      ASSERT_FALSE(inline_.ok()) << name;
      EXPECT_EQ(inline_.error.message(), c.want) << name;
      if (!c.reset) continue;
      auto by_curl = curl->RoundTrip(req, BodyMode::kClose, nullptr);
      ASSERT_FALSE(by_curl.ok()) << name;
      EXPECT_EQ(by_curl.error.message(), c.want) << name;
    }
  }
}

// Real nginx answering with large heads, over http and https: the same
// head on a loop as inline and as libcurl reads it.
TEST(SocketTransport, ReadsLargeHeadsFromNginx) {
  const size_t sizes[] = {3 << 10, 5 << 10, 16 << 10, 64 << 10, 256 << 10, 900 << 10};
  std::string locations;
  for (size_t size : sizes) {
    locations += "location = /head" + std::to_string(size) + " {";
    // Lines of a kilobyte: nginx reads a configuration token of at most 4 KiB.
    for (size_t i = 0; i * 1024 < size; ++i) {
      locations += " add_header X-Fill-" + std::to_string(i) + " " + std::string(1000, 'f') + ";";
    }
    locations += " return 200 ok; }\n";
  }
  velmic::testing::NginxOptions no;
  no.extra_server = locations;
  auto nginx = velmic::testing::Nginx::Start(no);
  ASSERT_TRUE(nginx.ok()) << nginx.error.message();
  const TransportOptions o = LoadOptions({{"SSL_CERT_FILE", nginx.value->ca_file()}});
  auto curl = NewCurlTransport(o);
  auto sockets = NewSocketTransport(o, &NewCurlTransport);
  for (const char* scheme : {"http", "https"}) {
    const int port = std::string(scheme) == "https" ? nginx.value->https_port()
                                                    : nginx.value->http_port();
    for (size_t size : sizes) {
      const std::string name = std::string(scheme) + " " + std::to_string(size);
      const WireRequest req =
          Get("127.0.0.1:" + std::to_string(port), "/head" + std::to_string(size), scheme);
      auto on_loop = OnALoop(req, o);
      ASSERT_TRUE(on_loop.ok()) << name << ": " << on_loop.error.message();
      EXPECT_EQ(on_loop.value.status, 200) << name;
      EXPECT_GT(on_loop.value.headers.size(), size / 1024) << name;
      auto inline_ = sockets->RoundTrip(req, BodyMode::kClose, nullptr);
      ASSERT_TRUE(inline_.ok()) << name << ": " << inline_.error.message();
      EXPECT_EQ(inline_.value.headers.size(), on_loop.value.headers.size()) << name;
      if (size > kCurlHeadLimit) continue;
      auto by_curl = curl->RoundTrip(req, BodyMode::kClose, nullptr);
      ASSERT_TRUE(by_curl.ok()) << name << ": " << by_curl.error.message();
      EXPECT_EQ(on_loop.value.status, by_curl.value.status) << name;
      // Date may tick between the two answers; every other line is the same.
      auto without_date = [](HeaderLines h) {
        h.erase(std::remove_if(h.begin(), h.end(), [](const auto& l) { return l.first == "Date"; }),
                h.end());
        return h;
      };
      EXPECT_EQ(without_date(on_loop.value.headers), without_date(by_curl.value.headers)) << name;
    }
  }
}

// Running out of descriptors is the client's failure, not the server's:
// its text says so and its kind, the same on both transports, tells it
// apart.  Run in a child process, whose descriptor limit can drop to
// nothing.
TEST(SocketTransportDeathTest, OwnResourceFailuresReadAsSuchAndAreToldApart) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const RefusingPort refusing;
  const std::string closed = "127.0.0.1:" + std::to_string(refusing.port());
  Pair both = Both(LoadOptions());
  struct Case {
    const char* name;
    Transport* transport;
    std::string want;  // the end of the text
  } cases[] = {
      {"sockets", both.sockets.get(), "\\[socket: too many open files\\]"},
      {"libcurl", both.curl.get(), ": socket: too many open files\\]"},
  };
  for (const Case& c : cases) {
    // The transport's own handles are made by a first request, as a load
    // test makes them before it runs short.
    auto refused = c.transport->RoundTrip(Get(closed), BodyMode::kClose, nullptr);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error.kind(), ErrorKind::kConnectionRefused)
        << c.name << ": " << refused.error.message();
    EXPECT_FALSE(IsLocalResource(refused.error.kind())) << c.name;
    auto without_descriptors = [&] {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = 0;
      setrlimit(RLIMIT_NOFILE, &limit);
      auto resp = c.transport->RoundTrip(Get(closed), BodyMode::kClose, nullptr);
      std::fprintf(stderr, "[%s]", resp.error.message().c_str());
      std::_Exit(!resp.ok() && resp.error.kind() == ErrorKind::kTooManyOpenFiles &&
                         IsLocalResource(resp.error.kind())
                     ? 0
                     : 1);
    };
    EXPECT_EXIT(without_descriptors(), ::testing::ExitedWithCode(0), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net
