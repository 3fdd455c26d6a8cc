// A loopback HTTP proxy for tests: records what clients send it and forwards
// to servers on this machine only.
//
//   FakeProxy proxy;
//   ... run the client with http_proxy=proxy.url() ...
//   EXPECT_EQ(proxy.requests()[0].request_line, "GET http://127.0.0.1:PORT/a HTTP/1.1");
//
// It understands two kinds of request:
// - absolute form ("GET http://host:port/path HTTP/1.1"): the request is
//   sent on to the origin in origin form ("GET /path HTTP/1.1") on a fresh
//   connection, its headers unchanged except that Connection, Keep-Alive and
//   Proxy-Connection are replaced by "Connection: close"; the origin's answer
//   goes back with "Connection: close", and the client connection is closed
//   after it;
// - CONNECT host:port: answered "HTTP/1.1 200 Connection established" and
//   turned into a byte tunnel to the origin until either side closes.
// Only names that stay on this machine are served: 127.x.y.z literals,
// "localhost" and names under ".localhost"; the names are never resolved, the
// connection always goes to 127.0.0.1 (or the literal) and the given port (80
// when an http URL has none).  Anything else, an https URL in absolute form,
// or an origin that cannot be reached gets "502 Bad Gateway"; a request in
// origin form gets "400 Bad Request".
//
// Every request is recorded before it is forwarded or refused.  Each client
// connection is served by a thread of its own; the destructor stops
// everything and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/socket.h"

namespace velmic::testing {

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:PORT", the value for http_proxy / HTTPS_PROXY.
  std::string url() const;

  // What clients sent, in the order received.  For CONNECT requests `raw`
  // holds the request line and headers only (the tunnelled bytes are not
  // recorded); for absolute-form requests it holds the body too.
  // connection_id numbers the client connections from 1.  Thread-safe.
  std::vector<RecordedRequest> requests() const;
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int connections_accepted() const { return connections_accepted_.load(); }

  // How many requests were refused with 400 or 502.
  int refused() const { return refused_.load(); }

 private:
  struct Connection;

  void AcceptLoop();
  void Serve(const std::shared_ptr<Connection>& conn);
  void Refuse(int fd, int status, std::string_view why);

  LoopbackListener listener_{256};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_accepted_{0};
  std::atomic<int> refused_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace velmic::testing
