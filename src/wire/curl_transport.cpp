#include "wire/curl_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/ascii.h"
#include "base/quote.h"
#include "wire/curl_api.h"
#include "wire/curl_errors.h"
#include "wire/errno_text.h"
#include "http/header.h"
#include "http/hostport.h"
#include "wire/proxy.h"
#include "wire/wire_checks.h"

namespace velmic::net {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* e) const { Curl().easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { Curl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// ---- small text helpers ----

// ---- the environment a request reads ----

// The variables of one request: the proxy settings and the trusted
// certificates.
struct RequestEnv {
  ProxyConfig proxy;  // only filled when the proxy comes from the environment
  std::string ca_file;
  std::string ca_dir;
};

// The same values as getenv gives (the first entry of a name counts), in one
// pass over the environment: getenv walks all of it for each of the nine
// names.  It is still read at every request, so a variable set meanwhile
// counts.
RequestEnv ReadProcessEnv(bool with_proxy) {
  enum Var { kHTTP, khttp, kHTTPS, khttps, kNO, kno, kRequestMethod, kCertFile, kCertDir, kVars };
  static constexpr std::string_view kNames[kVars] = {
      "HTTP_PROXY", "http_proxy",     "HTTPS_PROXY",   "https_proxy", "NO_PROXY",
      "no_proxy",   "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  const char* found[kVars] = {};
  const int first = with_proxy ? 0 : kCertFile;
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    const char* entry = *env;
    // Every name begins with one of these: most entries end here.
    switch (entry[0]) {
      case 'H':
      case 'h':
      case 'N':
      case 'n':
      case 'R':
      case 'S':
        break;
      default:
        continue;
    }
    for (int v = first; v < kVars; ++v) {
      const std::string_view name = kNames[v];
      // The first two bytes tell the names apart from the common HOME,
      // SHELL, ... at once (entry[1] is at worst the terminating NUL).
      if (entry[0] == name[0] && entry[1] == name[1] && found[v] == nullptr &&
          std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=') {
        found[v] = entry + name.size() + 1;
        break;
      }
    }
  }
  auto value = [&](Var v) { return std::string(found[v] ? found[v] : ""); };
  auto first_set = [&](Var upper, Var lower) {
    return found[upper] && *found[upper] ? value(upper) : value(lower);
  };
  RequestEnv e;
  if (with_proxy) {
    e.proxy.http_proxy = first_set(kHTTP, khttp);
    e.proxy.https_proxy = first_set(kHTTPS, khttps);
    e.proxy.no_proxy = first_set(kNO, kno);
    e.proxy.cgi = found[kRequestMethod] && *found[kRequestMethod];
  }
  e.ca_file = value(kCertFile);
  e.ca_dir = value(kCertDir);
  return e;
}

RequestEnv ReadRequestEnv(const TransportOptions& opts) {
  if (!opts.getenv) return ReadProcessEnv(opts.proxy_from_environment);
  RequestEnv e;
  if (opts.proxy_from_environment) e.proxy = ProxyConfigFromEnvironment(opts.getenv);
  e.ca_file = opts.getenv("SSL_CERT_FILE");
  e.ca_dir = opts.getenv("SSL_CERT_DIR");
  return e;
}

// ---- one exchange: the state the callbacks fill ----

struct Exchange {
  const WireRequest* req = nullptr;
  BodyMode mode = BodyMode::kClose;
  BodyWriter* writer = nullptr;
  bool head = false;

  // The header block being read.
  int block_status = 0;
  std::string block_proto;
  HeaderLines block_headers;

  bool final_done = false;  // the final response's header block has ended
  int64_t header_lines = 0;  // every line the header callback saw, for the idle timer
  WireResponse resp;
  bool stopped = false;  // we ended the transfer on purpose
  bool writer_failed = false;
  std::string malformed;  // the line that could not be read
  int64_t discarded = 0;

  // The sockets libcurl opened for this request, and when the first of them
  // was seen connected: libcurl's own connect time only appears once the TLS
  // handshake is over, too late to time the handshake from.
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> tcp_connected;
  // Why socket(2) failed, when it did: libcurl keeps no reason for it.
  int socket_errno = 0;
  bool abortive_close = false;  // give every socket SO_LINGER 0

  // Set when the request must not go out over HTTP/2: the error it gets
  // there, and whether that happened.
  CURL* easy = nullptr;
  std::string h2_refusal;
  bool refused_h2 = false;
};

constexpr int64_t kDiscardLimit = 2048;

// The length the headers announce for the body on the wire; -1 when unknown.
int64_t WireLength(const Exchange& ex) {
  int status = ex.resp.status;
  if (status == 204 || status == 304) return 0;
  int64_t length = -1;
  for (const auto& [name, value] : ex.resp.headers) {
    if (EqualsIgnoringCase(name, "Transfer-Encoding") && !ex.head) return -1;
    if (EqualsIgnoringCase(name, "Content-Length") && length < 0 && !ParseDecimal(value, &length)) {
      length = -1;
    }
  }
  return length;
}

// The length as reported (`length` is WireLength): unknown once a gzip
// coding is undone.
int64_t ResponseContentLength(const Exchange& ex, int64_t length) {
  if (ex.req->decode_gzip) {
    for (const auto& [name, value] : ex.resp.headers) {
      if (EqualsIgnoringCase(name, "Content-Encoding") && EqualsIgnoringCase(value, "gzip")) return -1;
    }
  }
  return length;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const size_t n = size * nitems;
  ++ex->header_lines;
  if (ex->final_done) return n;  // trailer lines of a chunked body
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    int64_t code = 0;
    if (sp == std::string_view::npos || !ParseDecimal(line.substr(sp + 1, 3), &code) ||
        code < 100 || code > 999) {
      ex->malformed = std::string(line);
      return 0;
    }
    ex->block_proto = std::string(line.substr(0, sp));
    ex->block_status = static_cast<int>(code);
    ex->block_headers.clear();
    // Room for a usual response's lines at once, instead of growing line by
    // line (and small enough to stay out of malloc's large-chunk path).
    ex->block_headers.reserve(12);
    return n;
  }
  if (line.empty()) {
    if (ex->block_status < 200) {  // an interim 1xx block: wait for the next one
      ex->block_status = 0;
      ex->block_headers.clear();
      return n;
    }
    ex->final_done = true;
    ex->resp.status = ex->block_status;
    ex->resp.proto = std::move(ex->block_proto);
    ex->resp.headers = std::move(ex->block_headers);
    const int64_t wire_length = WireLength(*ex);
    ex->resp.content_length = ResponseContentLength(*ex, wire_length);
    // A redirect the client follows only has its body discarded.
    const auto& follow = ex->req->redirect_statuses;
    if (std::find(follow.begin(), follow.end(), ex->resp.status) != follow.end()) {
      ex->mode = BodyMode::kDiscardSmall;
    }
    // A body known to be empty costs nothing to "read", and letting the
    // transfer end keeps the connection reusable.
    bool empty_body = ex->head || wire_length == 0;
    bool stop = ex->mode == BodyMode::kClose ||
                (ex->mode == BodyMode::kDiscardSmall && ex->resp.content_length > kDiscardLimit);
    if (stop && !empty_body) {
      ex->stopped = true;
      return 0;
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (ex->block_headers.empty()) {
      ex->malformed = std::string(line);
      return 0;
    }
    std::string& value = ex->block_headers.back().second;
    value += ' ';
    value += TrimBlanks(line);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    ex->malformed = std::string(line);
    return 0;
  }
  ex->block_headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(TrimBlanks(line.substr(colon + 1))));
  return n;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const size_t n = size * nmemb;
  switch (ex->mode) {
    case BodyMode::kRead:
      if (ex->writer != nullptr) {
        if (Error e = ex->writer->Write(std::string_view(data, n))) {
          ex->resp.body_error = std::move(e);
          ex->writer_failed = true;
          return 0;
        }
      }
      ex->resp.body_bytes += static_cast<int64_t>(n);
      return n;
    case BodyMode::kDiscardSmall:
      ex->discarded += static_cast<int64_t>(n);
      if (ex->discarded > kDiscardLimit) {
        ex->stopped = true;
        return 0;
      }
      return n;
    case BodyMode::kClose:
      return n;
  }
  return n;
}

// The socket libcurl would open itself, with the reason kept when the machine
// is short of what a socket needs.  Other failures (an address family the
// machine lacks) leave libcurl to try the next address as it would.
curl_socket_t OnOpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD &&
      (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
    static_cast<Exchange*>(clientp)->socket_errno = errno;
  }
  return fd;
}

int OnSocket(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  ex->sockets.push_back(fd);
  if (ex->abortive_close) {
    linger l{1, 0};
    // Best effort: a failure only leaves the ordinary close in place.
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  return CURL_SOCKOPT_OK;
}

// Called once the connection is ready and before the request is written:
// only now is it known whether ALPN chose HTTP/2.
int OnPrerequest(void* clientp, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(clientp);
  curl_tlssessioninfo* tls = nullptr;
  if (Curl().easy_getinfo(ex->easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
      tls->backend != CURLSSLBACKEND_OPENSSL || tls->internals == nullptr) {
    return CURL_PREREQFUNC_OK;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  Curl().ssl_get0_alpn_selected(static_cast<SSL*>(tls->internals), &proto, &len);
  if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") {
    ex->refused_h2 = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// HTTP/2 has no connection-specific headers: a request that relies on one
// cannot be sent that way.  Returns the error, or "" when there is none.
std::string H2Refusal(const HeaderLines& headers) {
  auto values = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (EqualsIgnoringCase(n, name)) out.push_back(v);
    }
    return out;
  };
  auto list = [](const std::vector<std::string>& vs) {
    std::string out = "[";
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i) out += ' ';
      out += Quote(vs[i]);
    }
    return out + "]";
  };
  auto upgrade = values("Upgrade");
  if (!upgrade.empty() && !upgrade[0].empty()) {
    return "http2: invalid Upgrade request header: " + list(upgrade);
  }
  auto te = values("Transfer-Encoding");
  if (te.size() > 1 || (te.size() == 1 && !te[0].empty() && te[0] != "chunked")) {
    return "http2: invalid Transfer-Encoding request header: " + list(te);
  }
  auto conn = values("Connection");
  if (conn.size() > 1 || (conn.size() == 1 && !conn[0].empty() && !EqualsIgnoringCase(conn[0], "close") &&
                          !EqualsIgnoringCase(conn[0], "keep-alive"))) {
    return "http2: invalid Connection request header: " + list(conn);
  }
  return "";
}

// Notes the moment a socket of the request is first seen connected.
void CheckConnected(Exchange& ex) {
  if (ex.tcp_connected || ex.sockets.empty()) return;
  for (curl_socket_t fd : ex.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      ex.tcp_connected = Clock::now();
      return;
    }
  }
}

// ---- a reusable pair of handles ----

// An easy handle driven by a multi handle of its own: the multi loop lets
// the transport run its own timers (TLS handshake, response headers) with
// millisecond accuracy, and the multi's connection cache is what a pooled
// slot keeps between requests.
struct Slot {
  Multi multi;
  Easy easy;
  std::string key;  // the connection it may hold: scheme, host, port, proxy
  Clock::time_point last_used;
  char errbuf[CURL_ERROR_SIZE] = {};
};

Result<std::unique_ptr<Slot>> NewSlot(long max_connections) {
  auto slot = std::make_unique<Slot>();
  slot->multi.reset(Curl().multi_init());
  slot->easy.reset(Curl().easy_init());
  if (!slot->multi || !slot->easy) return {nullptr, Error(ErrorKind::kOutOfMemory, "cannot create a libcurl handle")};
  if (CURLMcode mc = Curl().multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, max_connections)) {
    return {nullptr, Error(std::string("libcurl: ") + Curl().multi_strerror(mc))};
  }
  return {std::move(slot), Error()};
}

// Collects curl_easy_setopt results: the first failure is kept and reported
// with the option's name.
class Setter {
 public:
  explicit Setter(CURL* easy) : easy_(easy) {}
  template <typename T>
  void operator()(CURLoption option, T value) {
    if (code_ != CURLE_OK) return;
    code_ = Curl().easy_setopt(easy_, option, value);
    if (code_ != CURLE_OK) option_ = option;
  }
  Error error() const {
    if (code_ == CURLE_OK) return Error();
    const curl_easyoption* o = Curl().easy_option_by_id(option_);
    return Error(std::string("libcurl refused option ") + (o ? o->name : "?") + ": " +
                 Curl().easy_strerror(code_));
  }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
  CURLoption option_ = CURLOPT_URL;
};

// Everything a request needs before a handle is touched.
struct Prepared {
  std::string url;     // scheme://host:port/
  std::string target;  // what goes on the request line
  std::string host;    // without brackets
  std::string port;
  std::string proxy;       // "" for a direct connection
  std::string connect_to;  // "host:port:address:port" when resolved here
  std::string key;
  bool fresh_connection = false;
  std::string ca_file;  // SSL_CERT_FILE, "" when not set
  std::string ca_dir;   // SSL_CERT_DIR
  // The header lines for libcurl, each ended by a NUL, in one buffer, and
  // the list nodes pointing into it (linked by LinkHeaders once the
  // Prepared no longer moves): two allocations instead of two per line.
  std::string header_text;
  std::vector<curl_slist> header_nodes;
  curl_slist proxy_header_node{};
};

// "Proxy-Connection:" for CURLOPT_PROXYHEADER.  libcurl only reads the list.
char kNoProxyConnection[] = "Proxy-Connection:";

// Points the nodes at their lines and links them; returns the list head.
curl_slist* LinkHeaders(Prepared& p) {
  char* text = p.header_text.data();
  const size_t n = p.header_nodes.size();
  for (size_t i = 0; i < n; ++i) {
    p.header_nodes[i].data = text;
    p.header_nodes[i].next = i + 1 < n ? &p.header_nodes[i + 1] : nullptr;
    text += std::strlen(text) + 1;
  }
  return n ? p.header_nodes.data() : nullptr;
}

bool ReplayableMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

Error AppendHeader(Slist& list, const std::string& line) {
  curl_slist* next = Curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return Error(ErrorKind::kOutOfMemory, "out of memory building the request headers");
  (void)list.release();
  list.reset(next);
  return Error();
}

Result<std::string> ResolveHere(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return {{}, Error(ErrorKind::kNameLookup, "dial tcp: lookup " + host + ": " + why)};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      list->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr);
  if (inet_ntop(list->ai_family, addr, text, sizeof text) == nullptr) {
    return {{}, Error(ErrorKind::kNameLookup, "dial tcp: lookup " + host + ": cannot format the address")};
  }
  return {list->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text), Error()};
}

Result<Prepared> Prepare(const WireRequest& req, const TransportOptions& opts) {
  Prepared p;
  const std::string method = req.method.empty() ? "GET" : req.method;
  WireTarget target;
  if (Error err = CheckWireTarget(req, method, &target)) return {{}, err};
  p.host = std::move(target.host);
  p.port = std::move(target.port);
  const std::string host_port = JoinHostPort(p.host, p.port);
  p.url = req.url.Scheme + "://" + host_port + "/";

  RequestEnv env = ReadRequestEnv(opts);
  p.ca_file = std::move(env.ca_file);
  p.ca_dir = std::move(env.ca_dir);
  if (opts.proxy_from_environment) {
    auto proxy = ProxyForRequest(env.proxy, req.url.Scheme, req.url.Host);
    if (!proxy.ok()) return {{}, proxy.error};
    p.proxy = std::move(proxy.value);
  }
  p.target = req.target.empty() ? "/" : req.target;
  // A plain-http request to an http(s) proxy names the whole URL; a SOCKS
  // proxy is a mere tunnel.
  if (!p.proxy.empty() && req.url.Scheme == "http" && p.proxy.rfind("socks", 0) != 0 &&
      !req.target_from_hook) {
    p.target = "http://" + (req.host.empty() ? req.url.Host : req.host) + p.target;
  }

  if (Error err = CheckHeaderLines(req.headers)) return {{}, err};
  // The Host line goes first; libcurl keeps the order of the rest.
  // libcurl's own Accept is switched off unless the request has one;
  // without a body libcurl adds no Content-Type and no Expect, so only a
  // body needs those switched off too.
  const bool has_body = !req.body.empty();
  bool has_accept = false;
  bool has_content_type = false;
  bool has_expect = false;
  size_t size = req.host.size() +
                sizeof "Host: " + sizeof "Accept:" + sizeof "Content-Type:" + sizeof "Expect:";
  for (const auto& [name, value] : req.headers) {
    size += name.size() + value.size() + 3;
    if (name.size() == 6 && EqualsIgnoringCase(name, "Accept")) has_accept = true;
    if (name.size() == 12 && EqualsIgnoringCase(name, "Content-Type")) has_content_type = true;
    if (name.size() == 6 && EqualsIgnoringCase(name, "Expect")) has_expect = true;
  }
  std::string& text = p.header_text;
  text.reserve(size);
  size_t lines = 0;
  auto line_end = [&] {
    text += '\0';
    ++lines;
  };
  if (req.host.empty()) {
    text += "Host;";
  } else {
    text += "Host: ";
    text += req.host;
  }
  line_end();
  for (const auto& [name, value] : req.headers) {
    text += name;
    // "Name:" with nothing after it tells libcurl to drop the header;
    // "Name;" sends it empty.
    if (TrimBlanks(value).empty()) {
      text += ';';
    } else {
      text += ": ";
      text += value;
    }
    line_end();
  }
  for (auto [own, present, wanted] : {std::tuple{"Accept:", has_accept, true},
                                      std::tuple{"Content-Type:", has_content_type, has_body},
                                      std::tuple{"Expect:", has_expect, has_body}}) {
    if (present || !wanted) continue;
    text += own;
    line_end();
  }
  p.header_nodes.resize(lines);

  p.fresh_connection = !opts.reuse_connections || (!ReplayableMethod(method) && !req.idempotent);
  p.key = req.url.Scheme + "://" + host_port + " " + p.proxy;

  if (opts.resolve_in_calling_thread && p.proxy.empty() && !IsIPLiteral(p.host) &&
      !IsLocalhostName(p.host)) {
    auto addr = ResolveHere(p.host, p.port);
    if (!addr.ok()) return {{}, addr.error};
    p.connect_to = p.host + ":" + p.port + ":" + addr.value + ":" + p.port;
  }
  return {std::move(p), Error()};
}

Error Configure(Slot& slot, const WireRequest& req, const TransportOptions& opts, Prepared& p,
                Exchange& ex, Slist& connect_to) {
  CURL* e = slot.easy.get();
  Curl().easy_reset(e);
  slot.errbuf[0] = '\0';
  Setter set(e);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, slot.errbuf);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_URL, p.url.c_str());
  set(CURLOPT_REQUEST_TARGET, p.target.c_str());
  const std::string& method = req.method.empty() ? std::string("GET") : req.method;
  set(CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without NOBODY libcurl would wait for the body a HEAD answer announces.
  if (ex.head) set(CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
  }
  set(CURLOPT_HTTPHEADER, LinkHeaders(p));
  if (req.decode_gzip) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &ex);

  set(CURLOPT_PROXY, p.proxy.c_str());  // "" also keeps libcurl off the environment
  if (!p.proxy.empty()) {
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    p.proxy_header_node = curl_slist{kNoProxyConnection, nullptr};
    set(CURLOPT_PROXYHEADER, &p.proxy_header_node);
  }
  set(CURLOPT_HTTP_VERSION,
      static_cast<long>(opts.allow_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  if (opts.tcp_keepalive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.tcp_keepalive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.tcp_keepalive.count()));
  }
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts.expect_continue_timeout.count()));

  const std::string& ca_file = p.ca_file;
  const std::string& ca_dir = p.ca_dir;
  if (!ca_file.empty()) {
    set(CURLOPT_CAINFO, ca_file.c_str());
    set(CURLOPT_PROXY_CAINFO, ca_file.c_str());
  }
  if (!ca_dir.empty()) {
    set(CURLOPT_CAPATH, ca_dir.c_str());
    set(CURLOPT_PROXY_CAPATH, ca_dir.c_str());
  }

  if (!opts.reuse_connections) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  } else {
    // libcurl sends a request again when a reused connection turns out
    // dead; only requests that may go out twice can take that chance.
    if (p.fresh_connection) set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_connection_timeout.count()));
  }
  ex.abortive_close = opts.abortive_close;
  if (opts.allow_http2 && req.url.Scheme == "https") {
    ex.h2_refusal = H2Refusal(req.headers);
    if (!ex.h2_refusal.empty()) {
      ex.easy = e;
      set(CURLOPT_PREREQFUNCTION, &OnPrerequest);
      set(CURLOPT_PREREQDATA, &ex);
    }
  }
  set(CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  set(CURLOPT_SOCKOPTDATA, &ex);
  set(CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &ex);
  if (!p.connect_to.empty()) {
    if (Error err = AppendHeader(connect_to, p.connect_to)) return err;
    set(CURLOPT_CONNECT_TO, connect_to.get());
  }
  return set.error();
}

// ---- running a transfer ----

enum class Expired { kNone, kTLSHandshake, kResponseHeaders, kIdle, kTotal, kStall };

struct RunResult {
  CURLcode code = CURLE_OK;
  CURLMcode multi_code = CURLM_OK;
  Expired expired = Expired::kNone;
  bool connection_kept = false;
};

curl_off_t InfoTime(CURL* e, CURLINFO what) {
  curl_off_t v = 0;
  if (Curl().easy_getinfo(e, what, &v) != CURLE_OK) return 0;
  return v;
}

RunResult Run(Slot& slot, Exchange& ex, const TransportOptions& opts, bool tls) {
  RunResult r;
  CURLM* m = slot.multi.get();
  CURL* e = slot.easy.get();
  if ((r.multi_code = Curl().multi_add_handle(m, e)) != CURLM_OK) return r;
  const Clock::time_point start = Clock::now();
  const auto tls_limit = tls ? opts.tls_handshake_timeout : std::chrono::milliseconds(0);
  const auto header_limit = opts.response_header_timeout;
  const auto idle_limit = opts.idle_timeout;
  const auto total_limit = opts.total_timeout;
  const bool stall_limit = opts.stall_timeout.count() > 0 && ex.mode == BodyMode::kRead;
  // The stall limit's span: since when, and how many body bytes had come
  // then.  The first one starts with the call, so that a head followed by
  // nothing fails as soon as one that never came.
  Clock::time_point span_start = start;
  curl_off_t span_bytes = 0;
  // What has moved so far (header lines, body and upload bytes), and when
  // it last grew.
  curl_off_t moved = 0;
  Clock::time_point last_moved = start;
  int running = 1;
  for (;;) {
    if ((r.multi_code = Curl().multi_perform(m, &running)) != CURLM_OK || running == 0) break;
    // The phases only advance inside curl_multi_perform, so the timers that
    // apply are known here and the wait below can end exactly at them.
    std::optional<Clock::time_point> deadline;
    Expired kind = Expired::kNone;
    auto sooner = [&](Clock::time_point d, Expired why) {
      if (!deadline || d < *deadline) {
        deadline = d;
        kind = why;
      }
    };
    CheckConnected(ex);
    // A reused connection opens no socket, so it never starts this timer.
    if (tls_limit.count() > 0 && ex.tcp_connected && InfoTime(e, CURLINFO_APPCONNECT_TIME_T) == 0 &&
        InfoTime(e, CURLINFO_PRETRANSFER_TIME_T) == 0) {
      deadline = *ex.tcp_connected + tls_limit;
      kind = Expired::kTLSHandshake;
    }
    if (header_limit.count() > 0 && !ex.final_done) {
      curl_off_t sent = InfoTime(e, CURLINFO_PRETRANSFER_TIME_T);
      if (sent > 0) {
        sooner(start + std::chrono::microseconds(sent) + header_limit, Expired::kResponseHeaders);
      }
    }
    if (idle_limit.count() > 0) {
      // Header lines count a line at a time, body bytes as read off the
      // wire: a gzip body that decodes to nothing yet still counts as moving.
      const curl_off_t now_moved = ex.header_lines + InfoTime(e, CURLINFO_SIZE_DOWNLOAD_T) +
                                   InfoTime(e, CURLINFO_SIZE_UPLOAD_T);
      if (now_moved != moved) {
        moved = now_moved;
        last_moved = Clock::now();
      }
      sooner(last_moved + idle_limit, Expired::kIdle);
    }
    if (total_limit.count() > 0 && (!stall_limit || !ex.final_done)) {
      sooner(start + total_limit, Expired::kTotal);
    }
    if (stall_limit && ex.final_done) {
      const curl_off_t body = InfoTime(e, CURLINFO_SIZE_DOWNLOAD_T);
      if (body - span_bytes >= opts.stall_bytes) {
        span_start = Clock::now();
        span_bytes = body;
      }
      sooner(span_start + opts.stall_timeout, Expired::kStall);
    }
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      r.expired = kind;
      break;
    }
    long wait_ms = 1000;
    long curl_ms = -1;
    if (Curl().multi_timeout(m, &curl_ms) == CURLM_OK && curl_ms >= 0)
      wait_ms = std::min(wait_ms, curl_ms);
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left));
    }
    if (wait_ms > 0 && (r.multi_code = Curl().multi_poll(m, nullptr, 0, static_cast<int>(wait_ms),
                                                       nullptr)) != CURLM_OK) {
      break;
    }
  }
  if (r.expired == Expired::kNone && r.multi_code == CURLM_OK) {
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) r.code = msg->data.result;
    }
    curl_socket_t s = CURL_SOCKET_BAD;
    r.connection_kept =
        Curl().easy_getinfo(e, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s != CURL_SOCKET_BAD;
  }
  // Removing an unfinished transfer closes its connection.
  Curl().multi_remove_handle(m, e);
  return r;
}

// ---- errors ----

struct ErrorContext {
  const Prepared* p;
  const Exchange* ex;
  bool via_proxy;
};

// Gathers what libcurl tells about the failed transfer for CurlErrorText.
Error TransferError(CURLcode code, Slot& slot, const ErrorContext& ctx) {
  CURL* e = slot.easy.get();
  CurlFailure f;
  f.code = code;
  f.message = slot.errbuf[0] ? slot.errbuf : Curl().easy_strerror(code);
  (void)Curl().easy_getinfo(e, CURLINFO_OS_ERRNO, &f.os_errno);
  f.socket_errno = ctx.ex->socket_errno;
  f.host = ctx.p->host;
  f.via_proxy = ctx.via_proxy;
  char* primary = nullptr;
  long primary_port = 0;
  if (Curl().easy_getinfo(e, CURLINFO_PRIMARY_IP, &primary) != CURLE_OK || primary == nullptr ||
      Curl().easy_getinfo(e, CURLINFO_PRIMARY_PORT, &primary_port) != CURLE_OK) {
    primary = nullptr;
    primary_port = 0;
  }
  // The address that was dialled: the proxy's when there is one.
  f.dialled = DialledAddress(ctx.p->host, ctx.p->port, ctx.via_proxy ? ctx.p->proxy : "",
                             primary ? primary : "", primary_port);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (!ctx.ex->tcp_connected && InfoTime(e, CURLINFO_PRETRANSFER_TIME_T) == 0) {
      f.phase = CurlPhase::kConnect;
    } else if (ctx.p->url.rfind("https", 0) == 0 && InfoTime(e, CURLINFO_APPCONNECT_TIME_T) == 0) {
      f.phase = CurlPhase::kTLSHandshake;
    }
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    (void)Curl().easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &f.verify_result);
  }
  if (code == CURLE_RECV_ERROR) {
    (void)Curl().easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &f.connect_code);
  }
  return Error(CurlErrorKind(f), CurlErrorText(f));
}

// ---- the transports ----

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : opts_(std::move(options)) {}

 protected:
  // Runs `req` on `slot`.  `kept` tells whether the slot still holds an
  // open connection afterwards.
  Result<WireResponse> Send(Slot& slot, const WireRequest& req, Prepared& p, BodyMode mode,
                            BodyWriter* body, bool* kept) {
    *kept = false;
    Exchange ex;
    ex.req = &req;
    ex.mode = mode;
    ex.writer = body;
    ex.head = req.method == "HEAD";
    Slist connect_to;
    if (Error err = Configure(slot, req, opts_, p, ex, connect_to)) return {{}, err};
    RunResult r = Run(slot, ex, opts_, req.url.Scheme == "https");
    *kept = r.connection_kept;
    ErrorContext ctx{&p, &ex, !p.proxy.empty()};
    if (r.multi_code != CURLM_OK) {
      return {{}, Error(std::string("libcurl: ") + Curl().multi_strerror(r.multi_code))};
    }
    if (r.expired == Expired::kTLSHandshake) return {{}, Error(ErrorKind::kTLSHandshakeTimeout, "TLS handshake timeout")};
    if (r.expired == Expired::kResponseHeaders) {
      return {{}, Error(ErrorKind::kResponseHeaderTimeout, "timeout awaiting response headers")};
    }
    if (r.expired == Expired::kTotal || r.expired == Expired::kStall) {
      const std::string span = DurationText(r.expired == Expired::kTotal ? opts_.total_timeout
                                                                        : opts_.stall_timeout);
      if (!ex.final_done) return {{}, Error(ErrorKind::kResponseHeaderTimeout, "timeout awaiting response headers")};
      if (ex.mode == BodyMode::kRead && !ex.writer_failed) {
        ex.resp.body_error =
            r.expired == Expired::kTotal
                ? Error(ErrorKind::kTimeout, "timeout: response body not read within " + span)
                : Error(ErrorKind::kTimeout, "timeout: less than " + std::to_string(opts_.stall_bytes) +
                        " bytes of the response body in " + span);
      }
      return {std::move(ex.resp), Error()};
    }
    if (r.expired == Expired::kIdle) {
      Error idle(ErrorKind::kTimeout, "timeout: no data received for " + DurationText(opts_.idle_timeout));
      if (!ex.final_done) return {{}, idle};
      if (ex.mode == BodyMode::kRead && !ex.writer_failed) ex.resp.body_error = std::move(idle);
      return {std::move(ex.resp), Error()};
    }
    if (ex.refused_h2) return {{}, Error(ex.h2_refusal)};
    if (!ex.malformed.empty()) {
      return {{}, Error(ErrorKind::kMalformedResponse, "malformed HTTP response " + Quote(ex.malformed))};
    }
    if (!ex.final_done) {
      // The connection ended inside the final head.
      if (r.code == CURLE_OK) return {{}, Error(ErrorKind::kConnectionClosed, "unexpected EOF reading the response head")};
      return {{}, TransferError(r.code, slot, ctx)};
    }
    // The headers arrived: what happened to the body only matters to kRead.
    if (r.code != CURLE_OK && !ex.stopped && ex.mode == BodyMode::kRead && !ex.writer_failed) {
      ex.resp.body_error = TransferError(r.code, slot, ctx);
    }
    return {std::move(ex.resp), Error()};
  }

  TransportOptions opts_;
};

// One request on the calling thread's own handles, on a fresh connection that
// is closed afterwards.  Creating one costs a copy of the options.
class FreshTransport : public CurlTransport {
 public:
  using CurlTransport::CurlTransport;

  Result<WireResponse> RoundTrip(const WireRequest& req, BodyMode mode, BodyWriter* body) override {
    auto prepared = Prepare(req, opts_);
    if (!prepared.ok()) return {{}, prepared.error};
    // The handles are kept per thread and reset for each request, so the
    // load test's workers never pay for creating them.
    thread_local std::unique_ptr<Slot> cached;
    thread_local bool busy = false;
    std::unique_ptr<Slot> own;
    Slot* slot = cached.get();
    if (slot == nullptr || busy) {  // busy: a BodyWriter sending a request of its own
      auto made = NewSlot(1);
      if (!made.ok()) return {{}, made.error};
      own = std::move(made.value);
      slot = own.get();
    }
    const bool borrowed = own == nullptr;
    if (borrowed) busy = true;
    bool kept = false;
    auto result = Send(*slot, req, prepared.value, mode, body, &kept);
    if (borrowed) busy = false;
    if (!cached && own) cached = std::move(own);
    return result;
  }
};

// A pool of slots, each holding at most one idle connection to the origin
// (and proxy) of its key.  libcurl cannot share one connection cache between
// threads that run at the same time, so each slot keeps its own and the pool
// hands slots out under a mutex: the most recently used matching slot
// first, so a sequence of requests to one server stays on one connection.
class PooledTransport : public CurlTransport {
 public:
  using CurlTransport::CurlTransport;

  ~PooledTransport() override = default;

  Result<WireResponse> RoundTrip(const WireRequest& req, BodyMode mode, BodyWriter* body) override {
    auto prepared = Prepare(req, opts_);
    if (!prepared.ok()) return {{}, prepared.error};
    auto slot = Take(prepared.value.key);
    if (!slot) {
      auto made = NewSlot(1);
      if (!made.ok()) return {{}, made.error};
      slot = std::move(made.value);
    }
    slot->key = prepared.value.key;
    bool kept = false;
    auto result = Send(*slot, req, prepared.value, mode, body, &kept);
    Give(std::move(slot), kept);
    return result;
  }

 private:
  std::unique_ptr<Slot> Take(const std::string& key) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Expire(&expired);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          idle_.erase(it);
          break;
        }
      }
      if (!found && !spare_.empty()) {
        found = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    return found;  // `expired` closes its connections outside the lock
  }

  void Give(std::unique_ptr<Slot> slot, bool has_connection) {
    std::vector<std::unique_ptr<Slot>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot->last_used = Clock::now();
      if (has_connection) {
        idle_.push_front(std::move(slot));
        while (static_cast<int>(idle_.size()) > std::max(0, opts_.max_idle_connections)) {
          dropped.push_back(std::move(idle_.back()));
          idle_.pop_back();
        }
      } else if (spare_.size() < kMaxSpare) {
        spare_.push_back(std::move(slot));
      } else {
        dropped.push_back(std::move(slot));
      }
      Expire(&dropped);
    }
  }

  // Moves the slots idle for longer than the idle time-out out of the pool.
  void Expire(std::vector<std::unique_ptr<Slot>>* out) {
    const auto limit = Clock::now() - opts_.idle_connection_timeout;
    while (!idle_.empty() && idle_.back()->last_used < limit) {
      out->push_back(std::move(idle_.back()));
      idle_.pop_back();
    }
  }

  static constexpr size_t kMaxSpare = 8;
  std::mutex mu_;
  std::list<std::unique_ptr<Slot>> idle_;     // most recently used first
  std::vector<std::unique_ptr<Slot>> spare_;  // handles without a connection
};

}  // namespace

std::unique_ptr<Transport> NewCurlTransport(const TransportOptions& options) {
  if (options.reuse_connections) return std::make_unique<PooledTransport>(options);
  return std::make_unique<FreshTransport>(options);
}

}  // namespace velmic::net
