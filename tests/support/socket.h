// Loopback sockets for tests: an owning descriptor, a raw client, a listener
// that can be woken, and free ports for servers started as other programs.
//
// Everything binds or connects to 127.0.0.1 (or another 127.x.y.z literal)
// only.  Not for production code: failures to set up are gtest failures.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace velmic::testing {

// A socket descriptor owned by the test: closed when destroyed.
using Socket = UniqueFd;

// Connects to ip:port, `ip` an IPv4 literal, with TCP_NODELAY set; an invalid
// socket on failure.
Socket ConnectLoopback(int port, const std::string& ip = "127.0.0.1");
// Writes all of `data` (never raising SIGPIPE); false on error.
bool SendAll(int fd, std::string_view data);
// Appends what arrives before `deadline` in one read; returns the byte count,
// 0 when the peer closed, -1 on time-out or error.
long ReadSome(int fd, std::string* out, std::chrono::steady_clock::time_point deadline);
// Reads until the peer closes or `timeout` passes without data.
std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A loopback port on which nothing listened a moment ago, for a server that
// another program starts (which may lose the port to someone else meanwhile,
// so retry).  0 with a gtest failure when no socket can be bound.
int FreePort();

// A loopback port that refuses every connection for as long as this object
// lives: bound, never listening, and bound without SO_REUSEADDR so that no
// other test's server is given the port meanwhile (a load test against a
// merely closed port could otherwise end up loading that server).
class RefusingPort {
 public:
  RefusingPort();
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Socket socket_;
  int port_ = 0;
};

// A listening socket on 127.0.0.1 at a free port, with a way to wake a
// thread waiting in Accept.  The loopback servers' acceptors use it.
class LoopbackListener {
 public:
  static constexpr int kStopped = -2;

  // Listens with the given backlog; a gtest failure and ok() false when it
  // cannot.
  explicit LoopbackListener(int backlog);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }

  // Waits up to `wait` for a connection and returns its descriptor
  // (close-on-exec, TCP_NODELAY set), owned by the caller; -1 when none came
  // in time; kStopped once Wake() was called.
  int Accept(std::chrono::milliseconds wait);
  // Makes every Accept, running or to come, return kStopped.  Thread-safe.
  void Wake();

 private:
  Socket listen_;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  bool ok_ = false;
};

// A listener that never accepts: connections complete their TCP handshake
// into its queue (of `backlog`), and then nothing is said.  For time-outs
// awaiting a TLS handshake or response headers.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16) : listener_(backlog) {}
  int port() const { return listener_.port(); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  LoopbackListener listener_;
};

}  // namespace velmic::testing
