/*
 * Relays HTTP between a client and servers on the loopback interface, one thread and one request
 * per client connection. Serve reads and records the request, resolves its target without a
 * lookup, then refuses it, tunnels bytes, or forwards it and streams the answer back until the
 * origin closes. A Connection object, shared by the list and its thread, publishes the sockets in
 * use so that the destructor can shut them down and unblock the thread. Ended connections mark
 * themselves done and are joined by the accept loop, or by the destructor at the end.
 */
#include "support/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "http/hostport.h"

namespace velmic::testing {
namespace {

// Maps a host name to the address the proxy connects to, refusing anything
// that could leave the machine.  Names are never looked up.
bool LoopbackAddress(std::string_view host, std::string* ip) {
  std::string h = AsciiLower(host);
  // ".localhost" itself has 10 characters, so the length test demands something before the dot.
  // Each such name maps to the same address.
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) {
    *ip = "127.0.0.1";
    return true;
  }
  in_addr addr{};
  if (inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127) {
    *ip = h;
    return true;
  }
  return false;
}

// Splits "host:port"; `default_port` applies when there is no port.
bool SplitHostPort(std::string_view authority, int default_port, std::string* host, int* port) {
  // Drops any user information: "u:p@localhost:81" leaves "localhost:81". This comes first because
  // that part may hold a colon of its own.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.find(':') == std::string_view::npos) {
    // A default of 0 makes the port mandatory, which is how CONNECT uses it.
    if (default_port <= 0) return false;
    *host = std::string(authority);
    *port = default_port;
    return !host->empty();
  }
  std::string digits;
  if (!net::SplitHostPort(authority, host, &digits)) return false;
  // At most five digits keep stoi within range, and the digit test excludes signs. "99999" gets
  // past here and fails the range check at the end.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *port = std::stoi(std::string(digits));
  return !host->empty() && *port > 0 && *port < 65536;
}

// Takes a whole header line and compares the name before the colon, without regard to case or
// trailing blanks. Transfer-Encoding is deliberately absent from the names, since the body bytes
// are passed on in the encoding that header describes.
bool IsHopByHop(std::string_view line) {
  size_t colon = line.find(':');
  std::string name = AsciiLower(line.substr(0, colon == std::string_view::npos ? line.size() : colon));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name == "connection" || name == "keep-alive" || name == "proxy-connection";
}

// Copies bytes both ways until both directions have ended.
void Tunnel(int a, int b, const std::atomic<bool>& stopping) {
  // Each direction ends on its own, so a side that has finished sending can still receive the rest
  // of the other's bytes.
  bool a_open = true, b_open = true;
  char buf[16384];
  while ((a_open || b_open) && !stopping.load()) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                     {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    // The timeout bounds how long a quiet tunnel takes to notice `stopping`.
    int rc = poll(fds, 2, 500);
    if (rc < 0 && errno != EINTR) return;
    // Covers both a timeout and an interrupted poll.
    if (rc <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? a_open : b_open;
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      ssize_t r = recv(from, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        open = false;
        // Passes the end of the stream on to the other side, which would otherwise wait for more.
        // A read error, unlike a plain end, gives up both directions.
        shutdown(to, SHUT_WR);
        if (r < 0) return;
        continue;
      }
      if (!SendAll(to, std::string_view(buf, static_cast<size_t>(r)))) return;
    }
  }
}

}  // namespace

// State of one client connection. `fd` is closed by Close, while `origin_fd` is only borrowed from
// a Socket in Serve.
struct FakeProxy::Connection {
  int fd = -1;
  int id = 0;
  int origin_fd = -1;
  std::thread thread;
  // Set once fd is closed; it tells the accept loop that the thread is about to end and can be
  // joined.
  std::atomic<bool> done{false};
  std::mutex fd_mu;  // guards origin_fd and the closing of fd

  // Called from the destructor's thread to wake Serve from a blocking send or receive; closing is
  // left to Serve.
  void Shutdown() {
    std::lock_guard<std::mutex> lock(fd_mu);
    // After Close the descriptor number may already belong to something else, so it must not be
    // touched.
    if (done.load()) return;
    shutdown(fd, SHUT_RDWR);
    if (origin_fd >= 0) shutdown(origin_fd, SHUT_RDWR);
  }
  // Must be reset to -1 before the origin Socket is destroyed, or Shutdown could hit a reused
  // number.
  void SetOrigin(int o) {
    std::lock_guard<std::mutex> lock(fd_mu);
    origin_fd = o;
  }
  void Close() {
    // Closing and marking happen under one lock, so Shutdown never finds fd closed with `done`
    // still false.
    std::lock_guard<std::mutex> lock(fd_mu);
    close(fd);
    done.store(true);
  }
};

FakeProxy::FakeProxy() {
  // Without a working listener no thread starts, which is why the destructor tests joinable().
  if (listener_.ok()) acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first, so no connection can be added after the list is taken.
FakeProxy::~FakeProxy() {
  stopping_.store(true);
  cv_.notify_all();
  listener_.Wake();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moved out so that the joins run without mu_, which Serve needs to record a request.
    conns.swap(connections_);
  }
  // All are shut down before the first join, so the threads wind down together.
  for (auto& c : conns) c->Shutdown();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

std::string FakeProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> FakeProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeProxy::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before waiting and again at the timeout, so requests that came earlier
  // count. Recorded requests are never removed.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeProxy::AcceptLoop() {
  for (;;) {
    // The timeout makes the loop come round each second, so ended connections are joined even when
    // no new client arrives.
    int fd = listener_.Accept(std::chrono::seconds(1));
    if (fd == LoopbackListener::kStopped) return;
    {
      // Join the threads of connections that have ended.
      std::vector<std::shared_ptr<Connection>> finished;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Gathers the ended connections at the back, where they can be cut off in one piece. One
        // that ends during the pass is picked up next time.
        auto it = std::partition(connections_.begin(), connections_.end(),
                                 [](const auto& c) { return !c->done.load(); });
        finished.assign(it, connections_.end());
        connections_.erase(it, connections_.end());
      }
      for (auto& c : finished) c->thread.join();
    }
    if (fd < 0) continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    // fetch_add returns the old count, so the first connection gets 1.
    conn->id = connections_accepted_.fetch_add(1) + 1;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(conn);
    // The lambda's copy of the pointer keeps the object alive while the thread runs. Only this
    // loop or the destructor, after joining it, joins the thread, so even a connection that ends
    // at once has its handle assigned by then.
    conn->thread = std::thread([this, conn] { Serve(conn); });
  }
}

// Counts before sending, so a client that has read the refusal finds refused() already raised. The
// caller still has to close the connection.
void FakeProxy::Refuse(int fd, int status, std::string_view why) {
  refused_.fetch_add(1);
  std::string body = std::string(why) + "\n";
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
  SendAll(fd, r);
}

void FakeProxy::Serve(const std::shared_ptr<Connection>& conn) {
  const int fd = conn->fd;
  RequestReader reader(fd);
  RecordedRequest req;
  bool is_connect = false;
  bool ok;
  // A CONNECT request has no body; reading only its head keeps the bytes the
  // client sends right after it (a TLS hello) for the tunnel.
  ok = reader.ReadHead(&req);
  if (ok && req.method == "CONNECT") {
    is_connect = true;
  } else if (ok) {
    ok = reader.ReadBody(&req);
  }
  // A request that ends early or cannot be read is neither recorded nor answered.
  if (!ok) {
    conn->Close();
    return;
  }
  req.connection_id = conn->id;
  req.received_at = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();

  std::string host;
  int port = 0;
  std::string ip;
  if (is_connect) {
    if (!SplitHostPort(req.target, 0, &host, &port) || !LoopbackAddress(host, &ip)) {
      Refuse(fd, 502, "refusing to tunnel to " + req.target);
    } else if (Socket origin = ConnectLoopback(port, ip); !origin.valid()) {
      Refuse(fd, 502, "cannot connect to " + req.target);
    } else {
      // Published before the long copying starts, so the destructor can interrupt it.
      conn->SetOrigin(origin.fd());
      if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
        // Bytes the reader took in beyond the head are no longer in the socket; they must reach
        // the origin before the tunnel copies anything newer.
        std::string early = reader.TakeBuffered();
        if (early.empty() || SendAll(origin.fd(), early)) Tunnel(fd, origin.fd(), stopping_);
      }
      conn->SetOrigin(-1);
    }
    conn->Close();
    return;
  }

  std::string_view target = req.target;
  // The scheme is matched without regard to case, and its 7 characters are cut off below.
  if (!AsciiLower(target.substr(0, 7)).starts_with("http://")) {
    Refuse(fd, target.starts_with("/") ? 400 : 502, "not a plain http URL in absolute form: " + req.target);
    conn->Close();
    return;
  }
  std::string_view rest = target.substr(7);
  size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string path(path_start == std::string_view::npos ? "" : rest.substr(path_start));
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (!SplitHostPort(authority, 80, &host, &port) || !LoopbackAddress(host, &ip)) {
    Refuse(fd, 502, "refusing to forward to " + std::string(authority));
    conn->Close();
    return;
  }
  Socket origin = ConnectLoopback(port, ip);
  if (!origin.valid()) {
    Refuse(fd, 502, "cannot connect to " + std::string(authority));
    conn->Close();
    return;
  }
  conn->SetOrigin(origin.fd());
  std::string out = req.method + " " + path + " " + req.version + "\r\n";
  for (const std::string& line : req.header_lines) {
    if (!IsHopByHop(line)) out += line + "\r\n";
  }
  // Makes the origin close after its answer. The copying loop below relies on that to find the
  // end, as it does not interpret lengths or chunks.
  out += "Connection: close\r\n\r\n";
  // Appends the body as received. The min keeps the position within the string, since substr
  // throws beyond its end.
  out += req.raw.substr(std::min(FindHeadEnd(req.raw), req.raw.size()));
  if (SendAll(origin.fd(), out)) {
    // Pass the answer back with its head rewritten to announce the close.
    RequestReader response_reader(origin.fd());
    RecordedRequest head;  // a response head parses like a request head
    if (response_reader.ReadHead(&head)) {
      // For an answer this first line is the status line, passed on as it came.
      std::string back = head.request_line + "\r\n";
      for (const std::string& line : head.header_lines) {
        if (!IsHopByHop(line)) back += line + "\r\n";
      }
      back += "Connection: close\r\n\r\n";
      // The start of the body may have been read along with the head, and goes out before the
      // rest.
      back += response_reader.TakeBuffered();
      if (SendAll(fd, back)) {
        char buf[16384];
        for (;;) {
          ssize_t r = recv(origin.fd(), buf, sizeof buf, 0);
          if (r < 0 && errno == EINTR) continue;
          // Ends when the origin closes or fails, or when the client no longer takes the bytes.
          if (r <= 0 || !SendAll(fd, std::string_view(buf, static_cast<size_t>(r)))) break;
        }
      }
    } else {
      Refuse(fd, 502, "no answer from " + std::string(authority));
    }
  }
  // Withdrawn while `origin` is still open; its Socket goes only when the function returns.
  conn->SetOrigin(-1);
  shutdown(fd, SHUT_WR);
  conn->Close();
}

}  // namespace velmic::testing
