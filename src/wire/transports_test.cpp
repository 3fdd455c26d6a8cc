#include "wire/transports.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/nginx.h"
#include "support/socket.h"
#include "support/wire_request.h"

namespace velmic::net {
namespace {

using velmic::testing::Env;
using velmic::testing::Get;
using velmic::testing::HttpServer;
using velmic::testing::ScopedEnv;
using velmic::testing::StringWriter;

// A failed point's Error names the load test's response-header time-out
// in its words: the two must not drift apart.
TEST(Transport, HeaderTimeoutKindNamesTheLoadTestsTimeout) {
  const TransportOptions load = LoadTestTransportOptions();
  const std::string text(ErrorKindText(ErrorKind::kResponseHeaderTimeout));
  EXPECT_EQ(text, "no response headers in " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         load.response_header_timeout)
                                         .count()) +
                      "s");
}

TEST(Transport, LoadTransportUsesAFreshConnectionEveryTime) {
  HttpServer server;
  TransportOptions load = LoadTestTransportOptions();
  load.getenv = Env({});
  for (int i = 0; i < 3; ++i) {
    auto transport = NewTransport(load);
    StringWriter w;
    ASSERT_TRUE(transport->RoundTrip(Get(server.host_port()), BodyMode::kRead, &w).ok());
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(server.connections_accepted(), 3);
  for (const auto& r : reqs) EXPECT_EQ(r.index_on_connection, 0);
}

// The load test leaves no TIME_WAIT socket behind: its connections end with
// a reset, which the server reads as ECONNRESET where a normal close would
// read as the end of the stream.  Whichever transport serves the request
// (the socket transport, or libcurl for a body that is read).
TEST(Transport, LoadTransportClosesEachConnectionWithAReset) {
  for (BodyMode mode : {BodyMode::kClose, BodyMode::kRead}) {
    const char* name = mode == BodyMode::kClose ? "socket transport" : "libcurl transport";
    velmic::testing::LoopbackListener listener(4);
    ASSERT_TRUE(listener.ok());
    int read_errno = 0;
    long read_result = 0;
    std::thread server([&] {
      velmic::testing::Socket fd(listener.Accept(std::chrono::seconds(10)));
      if (fd.fd() < 0) return;
      std::string request;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (request.find("\r\n\r\n") == std::string::npos &&
             velmic::testing::ReadSome(fd.fd(), &request, deadline) > 0) {
      }
      velmic::testing::SendAll(fd.fd(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      pollfd p{fd.fd(), POLLIN, 0};
      (void)poll(&p, 1, 5000);
      char byte = 0;
      read_result = recv(fd.fd(), &byte, 1, 0);
      read_errno = read_result < 0 ? errno : 0;
    });
    TransportOptions load = LoadTestTransportOptions();
    load.getenv = Env({});
    StringWriter w;
    auto resp = NewTransport(load)->RoundTrip(Get("127.0.0.1:" + std::to_string(listener.port())),
                                              mode, &w);
    server.join();
    ASSERT_TRUE(resp.ok()) << name << ": " << resp.error.message();
    EXPECT_EQ(read_result, -1) << name;
    EXPECT_EQ(read_errno, ECONNRESET) << name;
  }
}

TEST(TransportTLS, NegotiatesHTTP2OnlyWhereAllowed) {
  velmic::testing::Nginx* nginx = velmic::testing::SharedNginx();
  ASSERT_NE(nginx, nullptr);
  nginx->WriteFile("transport/h2.txt", "hello over tls");
  const std::string host = "127.0.0.1:" + std::to_string(nginx->https_port());
  ScopedEnv trust("SSL_CERT_FILE", nginx->ca_file());

  struct Case {
    const char* name;
    Transport* transport;
    const char* want_proto;
  };
  auto load = NewTransport(LoadTestTransportOptions());
  TransportOptions sink;
  sink.reuse_connections = true;
  sink.getenv = Env({{"SSL_CERT_FILE", nginx->ca_file()}});
  auto pooled = NewTransport(sink);
  const Case cases[] = {
      {"default transport", &DefaultTransport(), "HTTP/2"},
      {"load transport", load.get(), "HTTP/1.1"},
      {"sink transport", pooled.get(), "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 2; ++i) {
      StringWriter w;
      WireRequest req = Get(host, "/transport/h2.txt", "https");
      req.headers = {{"User-Agent", c.name}};
      auto resp = c.transport->RoundTrip(req, BodyMode::kRead, &w);
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error.message();
      EXPECT_EQ(resp.value.status, 200) << c.name;
      EXPECT_EQ(resp.value.proto, c.want_proto) << c.name;
      EXPECT_EQ(w.text, "hello over tls") << c.name;
    }
  }
  // The access log shows the protocol and whether the second request shared
  // the first one's connection.
  // nginx logs a request just after answering it: wait for all six lines.
  std::map<std::string, std::vector<velmic::testing::AccessLogEntry>> by_agent;
  for (int tries = 0; tries < 100; ++tries) {
    by_agent.clear();
    size_t n = 0;
    for (const auto& e : nginx->AccessLog()) {
      by_agent[e.user_agent].push_back(e);
      n += e.request_line.find("/transport/h2.txt") != std::string::npos;
    }
    if (n >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(by_agent["default transport"].size(), 2u);
  EXPECT_EQ(by_agent["default transport"][0].protocol, "HTTP/2.0");
  EXPECT_EQ(by_agent["default transport"][1].connection,
            by_agent["default transport"][0].connection);
  ASSERT_EQ(by_agent["load transport"].size(), 2u);
  EXPECT_EQ(by_agent["load transport"][0].protocol, "HTTP/1.1");
  EXPECT_NE(by_agent["load transport"][1].connection, by_agent["load transport"][0].connection);
  ASSERT_EQ(by_agent["sink transport"].size(), 2u);
  EXPECT_EQ(by_agent["sink transport"][1].connection, by_agent["sink transport"][0].connection);
}

}  // namespace
}  // namespace velmic::net
