#include "wire/socket_transport.h"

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
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "wire/body_skip.h"
#include "wire/errno_text.h"
#include "http/header.h"
#include "http/hostport.h"
#include "wire/http_head.h"
#include "wire/stream.h"
#include "wire/tls_client.h"
#include "wire/wire_checks.h"

namespace velmic::net {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the comma-separated list `value` names `token` (letter case
// aside).
bool HasToken(std::string_view value, std::string_view token) {
  for (;;) {
    const size_t comma = value.find(',');
    if (EqualsIgnoringCase(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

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
    return Error(ErrorKind::kNameLookup, "dial tcp: lookup " + t.host + ": " + why);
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

// True when `t`'s addresses need no lookup: IP literals and localhost.
bool FixedAddress(const Target& t) { return IsIPLiteral(t.host) || IsLocalhostName(t.host); }

// ---- the connection ----

using Io = IoStep;

// What a wait, read or write came to.
enum class Got { kOk, kEof, kTimeout, kError };

constexpr auto kNoLimit = std::chrono::hours(24 * 365);

Clock::time_point DeadlineAfter(Clock::time_point from, std::chrono::milliseconds limit) {
  return limit.count() > 0 ? from + limit : from + kNoLimit;
}

bool IsResourceErrno(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Sets the socket options of a fresh connection.  Options are best effort:
// a failure leaves the default in place.
void SetOptions(int fd, const TransportOptions& opts, bool nodelay) {
  const int one = 1;
  // Nagle's rule only holds back a write while an earlier one is
  // unacknowledged: a TLS request follows the handshake's last flight at
  // once, and a large request may go in several writes.  A plain request
  // that fits the send buffer goes in one write and never waits.
  if (nodelay) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Probes only matter to a connection that can sit idle for their whole
  // idle time: one waiting on headers without a limit, or a longer one.
  const auto idle = opts.tcp_keepalive;
  if (idle.count() > 0 &&
      (opts.response_header_timeout.count() == 0 || opts.response_header_timeout >= idle)) {
    const int secs = static_cast<int>(idle.count());
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

// Opens a connection to the first address that takes one; `conn` holds it.
// `early`: bytes to send as soon as the connection is up (plain http); on
// success `*sent` tells how many went.
Task<Error> Dial(IoLoop* loop, const Addresses& addrs, const TransportOptions& opts, bool nodelay,
                 Clock::time_point deadline, std::string_view early, size_t* sent,
                 Pollable& conn) {
  *sent = 0;
  Error last;
  for (int i = 0; i < addrs.count; ++i) {
    const Address& a = addrs.list[i];
    conn.reset(socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!conn.valid()) {
      const int err = errno;
      if (IsResourceErrno(err)) co_return Error(ConnectErrnoKind(err), "socket: " + SocketErrnoText(err));
      last = Error(ConnectErrnoKind(err), "dial tcp " + a.text + ": socket: " + SocketErrnoText(err));
      continue;
    }
    SetOptions(conn.fd(), opts, nodelay);
    int err = 0;
    if (connect(conn.fd(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      err = errno;
      if ((err == EINPROGRESS || err == EINTR) && !early.empty()) {
        // On loopback the handshake is over by now: the request can go at
        // once, saving a wait.  A connection still being set up takes no
        // bytes yet, and one that failed says why.
        const ssize_t n = send(conn.fd(), early.data(), early.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          *sent = static_cast<size_t>(n);
          co_return Error();
        }
        err = errno == EINTR ? EAGAIN : errno;
        if (err == EAGAIN || err == EWOULDBLOCK) err = EINPROGRESS;
        if (err == EPIPE) err = ECONNREFUSED;
      }
      if (err == EINPROGRESS || err == EINTR) {
        const short ev = co_await WaitFd(loop, conn, POLLOUT, deadline);
        if (ev == 0) co_return Error(ErrorKind::kConnectTimeout, "dial tcp " + a.text + ": i/o timeout");
        err = 0;
        if (ev & (POLLERR | POLLHUP)) {
          socklen_t len = sizeof err;
          if (getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          if (err == 0) err = ECONNREFUSED;
        }
      }
    }
    if (err == 0) co_return Error();
    if (IsResourceErrno(err)) co_return Error(ConnectErrnoKind(err), "socket: " + SocketErrnoText(err));
    last = Error(ConnectErrnoKind(err), "dial tcp " + a.text + ": connect: " + SocketErrnoText(err));
  }
  conn.reset();
  co_return last;
}

// The waits a TLS step asks for; kTimeout once the deadline passed first.
Task<Got> WaitFor(IoLoop* loop, Pollable& conn, Io step, Clock::time_point deadline) {
  const short ev = co_await WaitFd(loop, conn, step == Io::kWantRead ? POLLIN : POLLOUT, deadline);
  co_return ev == 0 ? Got::kTimeout : Got::kOk;
}

Task<Got> Handshake(IoLoop* loop, Pollable& conn, TlsSession& tls, Clock::time_point deadline,
                    Error* err) {
  for (;;) {
    const Io step = tls.Handshake(err);
    if (step == Io::kOk) co_return Got::kOk;
    if (step != Io::kWantRead && step != Io::kWantWrite) co_return Got::kError;
    if (co_await WaitFor(loop, conn, step, deadline) == Got::kTimeout) co_return Got::kTimeout;
  }
}

// Writes all of `data`.  `*failed_at_once`, when asked for, tells whether
// the first step failed.
Task<Got> WriteAll(IoLoop* loop, Stream& stream, std::string_view data, Clock::time_point deadline,
                   Error* err, bool* failed_at_once = nullptr) {
  for (bool first = true; !data.empty(); first = false) {
    size_t n = 0;
    const Io step = stream.Write(data, &n, err);
    if (failed_at_once != nullptr) *failed_at_once = first && step == Io::kError;
    if (step == Io::kOk) {
      data.remove_prefix(n);
      continue;
    }
    if (step != Io::kWantRead && step != Io::kWantWrite) co_return Got::kError;
    if (co_await WaitFor(loop, stream.pollable(), step, deadline) == Got::kTimeout) {
      co_return Got::kTimeout;
    }
  }
  co_return Got::kOk;
}

// Reads what has arrived, at least one byte.  Every step is tried before a
// wait unless the stream says the socket is known empty (Stream::Read).
Task<Got> ReadSome(IoLoop* loop, Stream& stream, char* buf, size_t size,
                   Clock::time_point deadline, size_t* got, Error* err) {
  for (;;) {
    const Io step = stream.Read(buf, size, got, err);
    if (step == Io::kOk) co_return Got::kOk;
    if (step == Io::kEof) co_return Got::kEof;
    if (step != Io::kWantRead && step != Io::kWantWrite) co_return Got::kError;
    if (co_await WaitFor(loop, stream.pollable(), step, deadline) == Got::kTimeout) {
      co_return Got::kTimeout;
    }
  }
}

const Error& HeaderTimeout() {
  static const Error e(ErrorKind::kResponseHeaderTimeout, "timeout awaiting response headers");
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

}  // namespace

struct PreparedRequest {
  Target target;
  std::string bytes;  // the whole request
  size_t head_size = 0;  // where its body begins
  bool expect_continue = false;
  bool head_request = false;
  bool decode_gzip = false;
  bool nodelay = false;
  bool asks_close = false;  // "Connection: close" among the headers
  // For an IP literal or localhost, resolved once; else looked up for every
  // exchange, as a fresh client would.
  bool fixed = false;
  Addresses addrs;
};

Result<std::shared_ptr<const PreparedRequest>> PrepareRequest(const WireRequest& req) {
  const std::string& method = req.method.empty() ? std::string("GET") : req.method;
  auto p = std::make_shared<PreparedRequest>();
  if (Error e = CheckRequest(req, method, &p->target)) return {nullptr, e};
  p->bytes = RequestBytes(req, method, &p->expect_continue, &p->head_size);
  p->head_request = req.method == "HEAD";
  p->decode_gzip = req.decode_gzip;
  for (const auto& [name, value] : req.headers) {
    if (EqualsIgnoringCase(name, "Connection") && HasToken(value, "close")) p->asks_close = true;
  }
  constexpr size_t kOneWrite = 64 << 10;
  p->nodelay = p->target.tls || p->expect_continue || p->bytes.size() > kOneWrite;
  if (FixedAddress(p->target)) {
    if (Error e = Resolve(p->target, &p->addrs)) return {nullptr, e};
    p->fixed = true;
  }
  return {std::move(p), Error()};
}

namespace {

std::string Env(const TransportOptions& opts, const char* name) {
  if (opts.getenv) return opts.getenv(name);
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Writes the request and reads the response head.
// `sent`: how many bytes of the request already went while connecting.
// `*unsent`, when asked for, is set when the very first write step failed:
// no byte of the request was taken.  `*rest`, when asked for, gets the bytes
// that came after the head.
Task<Result<WireResponse>> Talk(IoLoop* loop, Stream& stream, const PreparedRequest& req,
                                const TransportOptions& opts, size_t sent, bool* unsent,
                                std::string* rest) {
  const std::string_view bytes = req.bytes;
  const size_t head_size = req.head_size;
  const Clock::time_point deadline = DeadlineAfter(Clock::now(), opts.response_header_timeout);
  Error err;
  std::string_view first = req.expect_continue ? bytes.substr(0, head_size) : bytes;
  first.remove_prefix(std::min(sent, first.size()));
  if (!first.empty()) {
    switch (co_await WriteAll(loop, stream, first, deadline, &err, unsent)) {
      case Got::kOk:
        break;
      case Got::kTimeout:
        co_return Result<WireResponse>{{}, HeaderTimeout()};
      default:
        co_return Result<WireResponse>{{}, err};
    }
  }
  bool body_pending = req.expect_continue;
  ResponseHeadReader reader;
  // Small: a usual head fits with room to spare, and thousands of exchanges
  // may be waiting at once.
  char buf[4096];
  stream.AnswerPending();
  for (;;) {
    Clock::time_point until = deadline;
    if (body_pending) {
      // The body waits for "100 Continue", or for this long at most.
      const auto go_on = Clock::now() + opts.expect_continue_timeout;
      if (go_on < until) until = go_on;
    }
    size_t got = 0;
    const Got io = co_await ReadSome(loop, stream, buf, sizeof buf, until, &got, &err);
    if (io == Got::kTimeout && body_pending && Clock::now() < deadline) {
      body_pending = false;
      if (co_await WriteAll(loop, stream, bytes.substr(head_size), deadline, &err) != Got::kOk) {
        co_return Result<WireResponse>{{}, err ? err : HeaderTimeout()};
      }
      continue;
    }
    if (io == Got::kTimeout) co_return Result<WireResponse>{{}, HeaderTimeout()};
    if (io == Got::kError) co_return Result<WireResponse>{{}, err};
    if (io == Got::kEof) co_return Result<WireResponse>{{}, reader.EndOfInput()};
    const ResponseHeadReader::State state = reader.Feed(std::string_view(buf, got));
    if (state == ResponseHeadReader::State::kFailed) {
      co_return Result<WireResponse>{{}, reader.error()};
    }
    if (state == ResponseHeadReader::State::kDone) {
      if (rest != nullptr) rest->assign(buf + got - reader.rest_size(), reader.rest_size());
      break;
    }
    if (body_pending && reader.saw_interim()) {
      body_pending = false;
      if (co_await WriteAll(loop, stream, bytes.substr(head_size), deadline, &err) != Got::kOk) {
        co_return Result<WireResponse>{{}, err ? err : HeaderTimeout()};
      }
    }
  }
  WireResponse resp;
  ResponseHead& head = reader.head();
  resp.status = head.status;
  resp.proto = std::move(head.proto);
  resp.content_length = ContentLength(head, req.head_request);
  // A length is not the body's once a gzip coding would be undone.
  if (req.decode_gzip) {
    for (const auto& [name, value] : head.headers) {
      if (EqualsIgnoringCase(name, "Content-Encoding") && EqualsIgnoringCase(value, "gzip")) {
        resp.content_length = -1;
      }
    }
  }
  resp.headers = std::move(head.headers);
  co_return Result<WireResponse>{std::move(resp), Error()};
}

}  // namespace

namespace {

// Opens the connection for `req` on `conn`: the name looked up when it needs
// it, the socket connected and, for https, the handshake made (`*tls` holds
// the session then).  `early`: bytes to send as soon as the connection is up
// (plain http); `*sent` tells how many went.
Task<Error> Open(IoLoop* loop, const PreparedRequest& req, const TransportOptions& opts,
                 std::string_view early, size_t* sent, Pollable& conn,
                 std::unique_ptr<TlsSession>* tls) {
  const Target& t = req.target;
  Addresses looked_up;
  if (!req.fixed) {
    // A lookup may wait on the network: on a loop it goes to a pool thread,
    // so that the loop goes on timing the other exchanges meanwhile.
    Error e;
    co_await OffLoop(loop, [&] { e = Resolve(t, &looked_up); });
    if (e) co_return e;
  }
  const Addresses& addrs = req.fixed ? req.addrs : looked_up;

  const Clock::time_point start = Clock::now();
  const Clock::time_point connect_deadline = DeadlineAfter(start, opts.connect_timeout);
  Error err = co_await Dial(loop, addrs, opts, req.nodelay, connect_deadline,
                            t.tls ? std::string_view() : early, sent, conn);
  if (err || !t.tls) co_return err;
  auto started = TlsSession::Start(conn.fd(), t.host, Env(opts, "SSL_CERT_FILE"),
                                   Env(opts, "SSL_CERT_DIR"), opts.tls_groups);
  if (!started.ok()) co_return started.error;
  // The connect time-out covers the handshake as well.
  Clock::time_point deadline = DeadlineAfter(Clock::now(), opts.tls_handshake_timeout);
  if (connect_deadline < deadline) deadline = connect_deadline;
  switch (co_await Handshake(loop, conn, *started.value, deadline, &err)) {
    case Got::kOk:
      *tls = std::move(started.value);
      co_return Error();
    case Got::kTimeout:
      co_return Error(ErrorKind::kTLSHandshakeTimeout, "TLS handshake timeout");
    default:
      co_return err;
  }
}

// The part of the request that goes before any answer.
std::string_view FirstPart(const PreparedRequest& req) {
  const std::string_view bytes = req.bytes;
  return req.expect_continue ? bytes.substr(0, req.head_size) : bytes;
}

// Asks for the close of `conn` to be a reset.
void SetAbortiveClose(const Pollable& conn) {
  const linger l{1, 0};
  (void)setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

Task<Result<WireResponse>> ExchangeOn(IoLoop* loop, const PreparedRequest& req,
                                      const TransportOptions& opts, Clock::time_point* done) {
  auto stamp = [done] {
    if (done != nullptr) *done = Clock::now();
  };
  Pollable conn;
  // Destroyed before `conn`: the close with a reset is asked for only once
  // the exchange is over and timed, and only matters to the close.
  struct AbortiveClose {
    const Pollable& conn;
    bool on;
    ~AbortiveClose() {
      if (on && conn.valid()) SetAbortiveClose(conn);
    }
  } abortive{conn, opts.abortive_close};
  size_t sent = 0;
  std::unique_ptr<TlsSession> session;
  if (Error err = co_await Open(loop, req, opts, FirstPart(req), &sent, conn, &session)) {
    stamp();
    co_return Result<WireResponse>{{}, err};
  }
  PlainStream plain(conn);
  std::optional<TlsStream> tls;
  if (session) tls.emplace(conn, std::move(session));
  Stream& stream = tls ? static_cast<Stream&>(*tls) : plain;
  Result<WireResponse> result = co_await Talk(loop, stream, req, opts, sent, nullptr, nullptr);
  stamp();
  // The measurement is taken: closing is not part of it.
  stream.Close();
  co_return result;
}

// ---- kept connections ----

struct KeptConnections::Connection {
  Target origin;
  bool abortive_close = false;
  // On the heap: the loop knows a socket by its address.
  std::unique_ptr<Pollable> socket = std::make_unique<Pollable>();
  std::unique_ptr<Stream> stream;
  uint64_t kept_in_round = 0;  // the loop's round when it was last kept
};

KeptConnections::KeptConnections(IoLoop* loop) : loop_(loop) {}

KeptConnections::~KeptConnections() { Clear(); }

void KeptConnections::Clear() {
  for (auto& c : held_) Retire(std::move(c));
  held_.clear();
}

std::unique_ptr<KeptConnections::Connection> KeptConnections::Take(const PreparedRequest& req) {
  const Target& t = req.target;
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const Target& o = (*it)->origin;
    if (o.tls == t.tls && o.port == t.port && o.host == t.host) {
      std::unique_ptr<Connection> c = std::move(*it);
      held_.erase(it);
      return c;
    }
  }
  return nullptr;
}

void KeptConnections::Keep(std::unique_ptr<Connection> c) {
  if (loop_ != nullptr) c->kept_in_round = loop_->rounds();
  held_.push_back(std::move(c));
}

void KeptConnections::Retire(std::unique_ptr<Connection> c) {
  if (c->stream) c->stream->Close();
  c->stream.reset();
  if (c->abortive_close && c->socket->valid()) SetAbortiveClose(*c->socket);
}

namespace {

// Whether a held connection can carry a request: nothing has come on it
// since its last answer.  Its end (the server closed it while idle), a
// reset, or bytes nobody asked for all say it cannot.  One taken again in
// the loop's round in which it was kept (the next request right after the
// answer) is not looked at: a close then could only be racing the request,
// which no look can rule out, and the look would cost a system call per
// request.
bool StillOpen(const Pollable& socket, IoLoop* loop, uint64_t kept_in_round) {
  if (loop != nullptr && loop->rounds() == kept_in_round) return true;
  char byte;
  const ssize_t n = recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether the exchange leaves its connection for another one: an HTTP/1.1
// answer that does not end it, to a request that did not ask to.
bool KeepsConnection(const PreparedRequest& req, const WireResponse& resp) {
  if (req.asks_close || resp.proto != "HTTP/1.1") return false;
  for (const auto& [name, value] : resp.headers) {
    if (EqualsIgnoringCase(name, "Connection") && HasToken(value, "close")) return false;
  }
  return true;
}

// Reads the body of `resp` to its end and drops it; `rest` is what came
// after the head.  True when the connection ended clean after it: the whole
// body read, not up to the close, nothing after it.
Task<bool> SkipBody(IoLoop* loop, Stream& stream, const PreparedRequest& req,
                    const WireResponse& resp, const TransportOptions& opts,
                    std::string_view rest) {
  BodySkipper body(resp.status, resp.headers, req.head_request);
  size_t used = 0;
  BodySkipper::State state = body.Feed(rest, &used);
  bool clean = used == rest.size();
  char buf[4096];
  while (state == BodySkipper::State::kMore) {
    size_t got = 0;
    Error err;
    const Got io = co_await ReadSome(loop, stream, buf, sizeof buf,
                                     DeadlineAfter(Clock::now(), opts.response_header_timeout),
                                     &got, &err);
    if (io == Got::kEof) {
      state = body.EndOfInput();
      break;
    }
    if (io != Got::kOk) co_return false;
    state = body.Feed(std::string_view(buf, got), &used);
    clean = used == got;
  }
  co_return state == BodySkipper::State::kDone && clean && !body.to_close();
}

}  // namespace

Task<Result<WireResponse>> ExchangeKept(IoLoop* loop, const PreparedRequest& req,
                                        const TransportOptions& opts, KeptConnections& kept,
                                        Clock::time_point* done, bool* reused) {
  using Connection = KeptConnections::Connection;
  std::unique_ptr<Connection> c = kept.Take(req);
  if (c != nullptr && !StillOpen(*c->socket, loop, c->kept_in_round)) kept.Retire(std::move(c));
  *reused = c != nullptr;
  for (;;) {
    size_t sent = 0;
    if (c == nullptr) {
      c = std::make_unique<Connection>();
      c->origin = req.target;
      c->abortive_close = opts.abortive_close;
      std::unique_ptr<TlsSession> session;
      if (Error err = co_await Open(loop, req, opts, FirstPart(req), &sent, *c->socket, &session)) {
        *done = Clock::now();
        kept.Retire(std::move(c));
        co_return Result<WireResponse>{{}, err};
      }
      if (session) {
        c->stream = std::make_unique<TlsStream>(*c->socket, std::move(session));
      } else {
        c->stream = std::make_unique<PlainStream>(*c->socket);
      }
    }
    bool unsent = false;
    std::string rest;
    Result<WireResponse> result = co_await Talk(loop, *c->stream, req, opts, sent,
                                                *reused ? &unsent : nullptr, &rest);
    if (!result.ok() && unsent) {
      // Not a byte of it went: the request goes out for the first time on
      // a fresh connection.
      kept.Retire(std::move(c));
      *reused = false;
      continue;
    }
    *done = Clock::now();
    // The measurement is taken: the body and the close are not part of it.
    // The measurement is taken: the body and the close are not part of it.
    // The body is read even when the connection ends after it, so that the
    // server's writes are not cut short.
    if (result.ok() && co_await SkipBody(loop, *c->stream, req, result.value, opts, rest) &&
        KeepsConnection(req, result.value)) {
      kept.Keep(std::move(c));
    } else {
      kept.Retire(std::move(c));
    }
    co_return result;
  }
}

namespace {

class SocketTransport : public Transport {
 public:
  SocketTransport(TransportOptions options, FallbackTransportMaker fallback)
      : opts_(std::move(options)), fallback_maker_(fallback) {}

  Result<WireResponse> RoundTrip(const WireRequest& req, BodyMode mode, BodyWriter* body) override {
    if (mode == BodyMode::kRead) {
      std::call_once(fallback_once_, [&] { fallback_ = fallback_maker_(opts_); });
      return fallback_->RoundTrip(req, mode, body);
    }
    auto prepared = PrepareRequest(req);
    if (!prepared.ok()) return {{}, prepared.error};
    return RunInline(ExchangeOn(nullptr, *prepared.value, opts_, nullptr));
  }

 private:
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

}  // namespace velmic::net
