#include "net/socket_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "net/errno_text.h"
#include "net/header.h"
#include "net/hostport.h"
#include "net/http_head.h"
#include "net/tls_client.h"
#include "net/wire_checks.h"

namespace velmic::net {
namespace {

using Clock = std::chrono::steady_clock;

// Where the request goes, once it passed the checks.
struct Target {
  std::string host;  // without brackets
  int port = 0;
  bool tls = false;
};

// The checks the libcurl transport makes too (wire_checks.h), so a request
// is refused alike by both.
Error CheckRequest(const WireRequest& req, const std::string& method, Target* t) {
  WireTarget where;
  if (Error e = CheckWireTarget(req, method, &where)) return e;
  int64_t port = 0;
  (void)ParseDecimal(where.port, &port);  // checked above
  t->host = std::move(where.host);
  t->port = static_cast<int>(port);
  t->tls = req.url.Scheme == "https";
  return CheckHeaderLines(req.headers);
}

// The request's bytes: the request line, Host first, the other lines in
// order (a value of blanks only goes out empty), a Content-Length for a
// body that has none, the blank line and the body.  `*head_size` is where
// the body begins.
std::string RequestBytes(const WireRequest& req, const std::string& method, bool* expect_continue,
                         size_t* head_size) {
  const std::string& target = req.target.empty() ? std::string("/") : req.target;
  size_t size = method.size() + target.size() + req.host.size() + 40 + req.body.size();
  bool has_length = false;
  *expect_continue = false;
  for (const auto& [name, value] : req.headers) {
    size += name.size() + value.size() + 4;
    if (EqualsIgnoringCase(name, "Content-Length") || EqualsIgnoringCase(name, "Transfer-Encoding")) {
      has_length = true;
    }
    if (EqualsIgnoringCase(name, "Expect") && EqualsIgnoringCase(value, "100-continue")) *expect_continue = true;
  }
  std::string out;
  out.reserve(size);
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost:";
  if (!req.host.empty()) {
    out += ' ';
    out += req.host;
  }
  out += "\r\n";
  for (const auto& [name, value] : req.headers) {
    out += name;
    if (TrimBlanks(value).empty()) {
      out += ":\r\n";
    } else {
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  if (!req.body.empty() && !has_length) {
    out += "Content-Length: ";
    out += std::to_string(req.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  *head_size = out.size();
  out += req.body;
  *expect_continue = *expect_continue && !req.body.empty();
  return out;
}

// ---- addresses ----

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  std::string text;  // "127.0.0.1:80", "[::1]:80": how errors name it
};

Address MakeAddress(int family, const void* ip, int port) {
  Address a;
  a.family = family;
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.addr);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s->sin6_addr, ip, sizeof s->sin6_addr);
    a.len = sizeof *s;
    inet_ntop(AF_INET6, ip, buf, sizeof buf);
    a.text = "[" + std::string(buf) + "]:" + std::to_string(port);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.addr);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s->sin_addr, ip, sizeof s->sin_addr);
    a.len = sizeof *s;
    inet_ntop(AF_INET, ip, buf, sizeof buf);
    a.text = std::string(buf) + ":" + std::to_string(port);
  }
  return a;
}

// At most two addresses are ever tried: localhost's, or the one address a
// lookup gives first (as the libcurl transport connects to the first).
struct Addresses {
  std::array<Address, 2> list;
  int count = 0;
};

Error Resolve(const Target& t, Addresses* out) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, t.host.c_str(), &v4) == 1) {
    out->list[out->count++] = MakeAddress(AF_INET, &v4, t.port);
    return Error();
  }
  if (inet_pton(AF_INET6, t.host.c_str(), &v6) == 1) {
    out->list[out->count++] = MakeAddress(AF_INET6, &v6, t.port);
    return Error();
  }
  if (IsLocalhostName(t.host)) {
    out->list[out->count++] = MakeAddress(AF_INET6, &in6addr_loopback, t.port);
    const in_addr loop{htonl(INADDR_LOOPBACK)};
    out->list[out->count++] = MakeAddress(AF_INET, &loop, t.port);
    // Of two addresses neither is the one that failed: the name is.
    for (int i = 0; i < out->count; ++i) out->list[i].text = t.host + ":" + std::to_string(t.port);
    return Error();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(t.port);
  const int rc = getaddrinfo(t.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Error("dial tcp: lookup " + t.host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  if (found->ai_family == AF_INET6) {
    out->list[out->count++] =
        MakeAddress(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, t.port);
  } else {
    out->list[out->count++] =
        MakeAddress(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, t.port);
  }
  return Error();
}

// ---- the connection ----

// Waits for `events` on `fd`; the events that came, 0 when the deadline
// passed first.
short PollFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

constexpr auto kNoLimit = std::chrono::hours(24 * 365);

Clock::time_point DeadlineAfter(Clock::time_point from, std::chrono::milliseconds limit) {
  return limit.count() > 0 ? from + limit : from + kNoLimit;
}

bool IsResourceErrno(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Opens a connection to the first address that takes one; `*fd` holds it.
// `early`: bytes to send as soon as the connection is up (plain http); on
// success `*sent` tells how many went.
Error Dial(const Addresses& addrs, const TransportOptions& opts, bool nodelay,
           Clock::time_point deadline, std::string_view early, size_t* sent, UniqueFd* fd) {
  *sent = 0;
  Error last;
  for (int i = 0; i < addrs.count; ++i) {
    const Address& a = addrs.list[i];
    fd->reset(socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd->valid()) {
      const int err = errno;
      if (IsResourceErrno(err)) return Error("socket: " + SocketErrnoText(err));
      last = Error("dial tcp " + a.text + ": socket: " + SocketErrnoText(err));
      continue;
    }
    const int one = 1;
    // Options are best effort: a failure leaves the default in place.
    // Nagle's rule only holds back a write while an earlier one is
    // unacknowledged: a TLS request follows the handshake's last flight at
    // once, and a large request may go in several writes.  A plain request
    // that fits the send buffer goes in one write and never waits.
    if (nodelay) (void)setsockopt(fd->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts.abortive_close) {
      const linger l{1, 0};
      (void)setsockopt(fd->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Probes only matter to a connection that can sit idle for their whole
    // idle time: one waiting on headers without a limit, or a longer one.
    const auto idle = opts.tcp_keepalive;
    if (idle.count() > 0 && (opts.response_header_timeout.count() == 0 ||
                             opts.response_header_timeout >= idle)) {
      const int secs = static_cast<int>(idle.count());
      (void)setsockopt(fd->fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      (void)setsockopt(fd->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      (void)setsockopt(fd->fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    int err = 0;
    if (connect(fd->fd(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      err = errno;
      if ((err == EINPROGRESS || err == EINTR) && !early.empty()) {
        // On loopback the handshake is over by now: the request can go at
        // once, saving a wait.  A connection still being set up takes no
        // bytes yet, and one that failed says why.
        const ssize_t n = send(fd->fd(), early.data(), early.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          *sent = static_cast<size_t>(n);
          return Error();
        }
        err = errno == EINTR ? EAGAIN : errno;
        if (err == EAGAIN || err == EWOULDBLOCK) err = EINPROGRESS;
        if (err == EPIPE) err = ECONNREFUSED;
      }
      if (err == EINPROGRESS || err == EINTR) {
        const short ev = PollFor(fd->fd(), POLLOUT, deadline);
        if (ev == 0) return Error("dial tcp " + a.text + ": i/o timeout");
        err = 0;
        if (ev & (POLLERR | POLLHUP)) {
          socklen_t len = sizeof err;
          if (getsockopt(fd->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          if (err == 0) err = ECONNREFUSED;
        }
      }
    }
    if (err == 0) return Error();
    if (IsResourceErrno(err)) return Error("socket: " + SocketErrnoText(err));
    last = Error("dial tcp " + a.text + ": connect: " + SocketErrnoText(err));
  }
  fd->reset();
  return last;
}

// A plain or TLS connection with one way to write and read.
class Conn {
 public:
  using Io = TlsSession::Io;
  Conn(int fd, TlsSession* tls) : fd_(fd), tls_(tls) {}

  Io Write(std::string_view data, Clock::time_point deadline, Error* err) {
    if (tls_ != nullptr) return tls_->Write(data, deadline, err);
    while (!data.empty()) {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (PollFor(fd_, POLLOUT, deadline) == 0) return Io::kTimeout;
        continue;
      }
      *err = Error("write: " + SocketErrnoText(errno));
      return Io::kError;
    }
    return Io::kOk;
  }

  Io Read(char* buf, size_t size, Clock::time_point deadline, size_t* got, Error* err) {
    if (tls_ != nullptr) return tls_->Read(buf, size, deadline, got, err);
    for (;;) {
      // Waiting first: the answer is never there the moment after the
      // request went out.
      if (PollFor(fd_, POLLIN, deadline) == 0) return Io::kTimeout;
      const ssize_t n = recv(fd_, buf, size, 0);
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return Io::kOk;
      }
      if (n == 0) return Io::kEof;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      *err = Error("read: " + SocketErrnoText(errno));
      return Io::kError;
    }
  }

 private:
  int fd_;
  TlsSession* tls_;
};

const Error& HeaderTimeout() {
  static const Error e("timeout awaiting response headers");
  return e;
}

// The length the final head announces for the body: -1 when unknown.
int64_t ContentLength(const ResponseHead& head, bool head_request) {
  if (head.status == 204 || head.status == 304) return 0;
  int64_t length = -1;
  for (const auto& [name, value] : head.headers) {
    if (EqualsIgnoringCase(name, "Transfer-Encoding") && !head_request) return -1;
    if (length < 0 && EqualsIgnoringCase(name, "Content-Length")) {
      int64_t v = 0;
      bool ok = !value.empty() && value.size() <= 18;
      for (char c : value) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (ok) length = v;
    }
  }
  return length;
}

class SocketTransport : public Transport {
 public:
  SocketTransport(TransportOptions options, FallbackTransportMaker fallback)
      : opts_(std::move(options)), fallback_maker_(fallback) {}

  Result<WireResponse> RoundTrip(const WireRequest& req, BodyMode mode, BodyWriter* body) override {
    if (mode == BodyMode::kRead) {
      std::call_once(fallback_once_, [&] { fallback_ = fallback_maker_(opts_); });
      return fallback_->RoundTrip(req, mode, body);
    }
    const std::string& method = req.method.empty() ? std::string("GET") : req.method;
    Target t;
    if (Error e = CheckRequest(req, method, &t)) return {{}, e};
    return Exchange(req, method, t);
  }

 private:
  std::string Env(const char* name) const {
    if (opts_.getenv) return opts_.getenv(name);
    const char* v = std::getenv(name);
    return v ? v : "";
  }

  Result<WireResponse> Exchange(const WireRequest& req, const std::string& method, const Target& t) {
    bool expect_continue = false;
    size_t head_size = 0;
    const std::string bytes = RequestBytes(req, method, &expect_continue, &head_size);
    Addresses addrs;
    if (Error e = Resolve(t, &addrs)) return {{}, e};

    const Clock::time_point start = Clock::now();
    const Clock::time_point connect_deadline = DeadlineAfter(start, opts_.connect_timeout);
    UniqueFd fd;
    constexpr size_t kOneWrite = 64 << 10;
    const bool nodelay = t.tls || expect_continue || bytes.size() > kOneWrite;
    const std::string_view first = expect_continue ? std::string_view(bytes).substr(0, head_size)
                                                   : std::string_view(bytes);
    size_t sent = 0;
    if (Error e = Dial(addrs, opts_, nodelay, connect_deadline, t.tls ? std::string_view() : first,
                       &sent, &fd)) {
      return {{}, e};
    }

    std::unique_ptr<TlsSession> tls;
    if (t.tls) {
      auto started = TlsSession::Start(fd.fd(), t.host, Env("SSL_CERT_FILE"), Env("SSL_CERT_DIR"));
      if (!started.ok()) return {{}, started.error};
      tls = std::move(started.value);
      // The connect time-out covers the handshake as well.
      Clock::time_point deadline = DeadlineAfter(Clock::now(), opts_.tls_handshake_timeout);
      if (connect_deadline < deadline) deadline = connect_deadline;
      Error err;
      switch (tls->Handshake(deadline, &err)) {
        case TlsSession::Io::kOk:
          break;
        case TlsSession::Io::kTimeout:
          return {{}, Error("TLS handshake timeout")};
        case TlsSession::Io::kEof:
        case TlsSession::Io::kError:
          return {{}, err};
      }
    }
    Conn conn(fd.fd(), tls.get());
    auto result = Talk(conn, req, bytes, head_size, expect_continue, sent);
    if (tls) tls->Close();
    return result;
  }

  // Writes the request and reads the response head.
  // `sent`: how many bytes of the request already went while connecting.
  Result<WireResponse> Talk(Conn& conn, const WireRequest& req, const std::string& bytes,
                            size_t head_size, bool expect_continue, size_t sent) {
    using Io = TlsSession::Io;
    const Clock::time_point deadline =
        DeadlineAfter(Clock::now(), opts_.response_header_timeout);
    Error err;
    std::string_view first = expect_continue ? std::string_view(bytes).substr(0, head_size)
                                             : std::string_view(bytes);
    first.remove_prefix(std::min(sent, first.size()));
    switch (conn.Write(first, deadline, &err)) {
      case Io::kOk:
        break;
      case Io::kTimeout:
        return {{}, HeaderTimeout()};
      default:
        return {{}, err};
    }
    bool body_pending = expect_continue;
    ResponseHeadReader reader;
    // Small: with thousands of workers every page of stack a read touches
    // counts, and a usual head fits with room to spare.
    char buf[4096];
    for (;;) {
      Clock::time_point until = deadline;
      if (body_pending) {
        // The body waits for "100 Continue", or for this long at most.
        const auto go_on = Clock::now() + opts_.expect_continue_timeout;
        if (go_on < until) until = go_on;
      }
      size_t got = 0;
      const Io io = conn.Read(buf, sizeof buf, until, &got, &err);
      if (io == Io::kTimeout && body_pending && Clock::now() < deadline) {
        body_pending = false;
        if (conn.Write(std::string_view(bytes).substr(head_size), deadline, &err) != Io::kOk) {
          return {{}, err ? err : HeaderTimeout()};
        }
        continue;
      }
      if (io == Io::kTimeout) return {{}, HeaderTimeout()};
      if (io == Io::kError) return {{}, err};
      if (io == Io::kEof) return {{}, reader.EndOfInput()};
      switch (reader.Feed(std::string_view(buf, got))) {
        case ResponseHeadReader::State::kMore:
          if (body_pending && reader.saw_interim()) {
            body_pending = false;
            if (conn.Write(std::string_view(bytes).substr(head_size), deadline, &err) != Io::kOk) {
              return {{}, err ? err : HeaderTimeout()};
            }
          }
          continue;
        case ResponseHeadReader::State::kFailed:
          return {{}, reader.error()};
        case ResponseHeadReader::State::kDone:
          break;
      }
      break;
    }
    WireResponse resp;
    ResponseHead& head = reader.head();
    resp.status = head.status;
    resp.proto = std::move(head.proto);
    resp.content_length = ContentLength(head, req.method == "HEAD");
    // A length is not the body's once a gzip coding would be undone.
    if (req.decode_gzip) {
      for (const auto& [name, value] : head.headers) {
        if (EqualsIgnoringCase(name, "Content-Encoding") && EqualsIgnoringCase(value, "gzip")) {
          resp.content_length = -1;
        }
      }
    }
    resp.headers = std::move(head.headers);
    return {std::move(resp), Error()};
  }

  const TransportOptions opts_;
  const FallbackTransportMaker fallback_maker_;
  std::once_flag fallback_once_;
  std::unique_ptr<Transport> fallback_;
};

}  // namespace

std::unique_ptr<Transport> NewSocketTransport(const TransportOptions& options,
                                              FallbackTransportMaker fallback) {
  return std::make_unique<SocketTransport>(options, fallback);
}

bool IsLocalResourceError(const Error& err) {
  return err && err.message().rfind("socket: ", 0) == 0;
}

}  // namespace velmic::net
