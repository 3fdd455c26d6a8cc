// The wire: one HTTP exchange at a time, the interface and its types.
//
// The client (client.h) decides every byte of a request (method, target,
// header lines in order) and hands it to a Transport as a WireRequest; the
// transport connects (directly or through a proxy), writes exactly that, and
// reads the response.  Redirects, cookies and header rules live in the client,
// never here.  The transports themselves: curl_transport.h (libcurl: pooling,
// proxies, HTTP/2, bodies) and socket_transport.h (the load test's fresh
// connections); transports.h chooses between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/url.h"

namespace velmic::net {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// One request as it goes on the wire.
struct WireRequest {
  std::string method;  // a token, sent as it is
  URL url;             // where to connect: Scheme ("http"/"https") and Host (with port)
  // The request target, exactly as on the request line in origin form
  // ("/a%20b?x=1").  Must hold no CR, LF or NUL (the transport refuses them).
  std::string target;
  // True when the redirect hook set the target: a plain-http proxy then gets
  // it as it stands instead of in absolute form.
  bool target_from_hook = false;
  std::string host;  // the Host header's value, sent first
  // Every other header line, in the order they go out.
  HeaderLines headers;
  // The client added "Accept-Encoding: gzip" itself: undo a gzip coding.
  bool decode_gzip = false;
  // A body to send (a replayed request's recorded one, the result sink's
  // points); its Content-Length line must be among `headers`.
  std::string body;
  // The statuses of the redirects the client will follow for this hop.  A
  // response with one of them has its body handled as BodyMode::kDiscardSmall
  // whatever mode RoundTrip was given (the BodyWriter sees none of it): the
  // client only knows the status after the headers arrived.
  std::vector<int> redirect_statuses;
  // Sending the request twice does no harm (the sink's writes: a repeated
  // batch overwrites the same points).  Only then may a method other than
  // GET, HEAD, OPTIONS or TRACE go on a reused connection, where libcurl
  // would send it again if the connection turns out dead.
  bool idempotent = false;
};

// What happens to the final response's body.
enum class BodyMode {
  kClose,         // not read; the connection is not kept unless the body is empty
  kDiscardSmall,  // read and dropped when its length is unknown or <= 2048 bytes
  kRead,          // streamed whole into the BodyWriter
};

class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Takes the next piece of the body; an error stops the transfer.
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
};

struct WireResponse {
  int status = 0;
  std::string proto;    // "HTTP/1.1", "HTTP/2", ...
  HeaderLines headers;  // of the final response, in order as received
  int64_t content_length = -1;  // -1 when unknown (or when gzip was undone)
  int64_t body_bytes = 0;       // bytes handed to the BodyWriter (decoded)
  // The body could not be read or written to its end (kRead only).  The
  // response itself arrived; body_bytes tells how much was delivered.
  Error body_error;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and returns once the final response's status line and
  // headers have arrived (interim 1xx skipped), after handling the body as
  // `mode` says (`body` is used only with kRead).  A failure to send or to
  // receive the headers is returned as the error; its text is the cause only
  // ("connection refused", "tls: certificate signed by unknown authority", a
  // time-out...) and the client adds the method and URL.
  // A request whose method is not GET, HEAD, OPTIONS or TRACE is never sent
  // on a reused connection (unless marked `idempotent`), so it can never go
  // out twice.
  // Over HTTP/2, a request with an Upgrade header, a Connection header other
  // than close or keep-alive, or a Transfer-Encoding other than chunked is
  // refused before it is written ("http2: invalid Upgrade request header:
  // [\"websocket\"]").  Header names are checked to be tokens, and CR, LF
  // and NUL in the method, target, Host or a header value are refused.
  [[nodiscard]] virtual Result<WireResponse> RoundTrip(const WireRequest& req, BodyMode mode,
                                                       BodyWriter* body) = 0;
};

// Reads one environment variable; "" when it is not set.
using Getenv = std::function<std::string(const char* name)>;

struct TransportOptions {
  bool proxy_from_environment = false;  // HTTPS_PROXY, HTTP_PROXY, NO_PROXY, REQUEST_METHOD
  bool allow_http2 = false;             // offer h2 by ALPN over TLS
  bool reuse_connections = true;        // false: a fresh connection, closed after use
  // TCP connect and TLS handshake together (libcurl has no separate one).
  std::chrono::milliseconds connect_timeout{30000};
  // From the moment the TCP connection (to the server or the proxy) is up
  // until the handshake ends; a reused connection has none.
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // The key-exchange groups the socket transport offers over TLS, as
  // TlsSession::Start takes them (OpenSSL's names, colon-separated, the
  // preferred first); "": those of the OpenSSL configuration, which libcurl
  // always follows.
  std::string tls_groups;
  // From the moment the request is written until the final response's
  // headers have arrived.  0: none.
  // Both are timed by the transport's own loop around libcurl, accurate to
  // about a millisecond.
  std::chrono::milliseconds response_header_timeout{0};
  // The longest wait for more of the exchange, from the start of the
  // transfer: a whole header line, body bytes as they come off the wire
  // (before any gzip is undone) or bytes of the request's own body; 0: none.
  // Timed by the same loop.  When it passes before the final headers arrived
  // the exchange fails with "timeout: no data received for 5m0s" (the span
  // written as such); when it passes while the body is read (kRead), that is
  // the body's error.  However slowly the bytes come, it never ends a
  // transfer while they keep coming.
  std::chrono::milliseconds idle_timeout{0};
  // The whole exchange, from the call until the response is done with (its
  // body read to the end with kRead), however its bytes come: a head that
  // comes a byte at a time, or a body that stops, end it all the same.
  // 0: none.  When it passes before the final headers arrived the exchange
  // fails with "timeout awaiting response headers"; when it passes while the
  // body is read, "timeout: response body not read within 10s" (the span
  // written as such) is the body's error.  With a stall limit (below)
  // it ends at the final headers, and the body has that limit alone.
  std::chrono::milliseconds total_timeout{0};
  // The body's stall limit (kRead): the body fails ("timeout: less than 1024
  // bytes of the response body in 30s") when a span of stall_timeout passes
  // in which fewer than stall_bytes came off the wire.  The first span
  // starts with the call, each next one when the one before brought its
  // bytes.  So a long body is never cut while it comes at a useful rate,
  // and one that stops or trickles ends within stall_timeout of its last
  // useful stretch.  0: none.  Both are timed by the libcurl transport's
  // loop, which reads every body the socket transport is asked to read.
  std::chrono::milliseconds stall_timeout{0};
  int64_t stall_bytes = 1024;
  std::chrono::milliseconds expect_continue_timeout{1000};
  std::chrono::seconds tcp_keepalive{30};  // idle time and probe interval; 0: off
  // Pooled transports only: an idle connection older than this is neither
  // reused nor kept (it is closed when the pool is next used), and at most
  // max_idle_connections are kept in all.
  std::chrono::seconds idle_connection_timeout{90};
  int max_idle_connections = 100;

  // Where HTTP_PROXY, HTTPS_PROXY, NO_PROXY, REQUEST_METHOD, SSL_CERT_FILE
  // and SSL_CERT_DIR are read, at every request; empty: the process
  // environment.
  Getenv getenv;

  // Load-test speed-ups, off by default; neither changes a byte of the
  // request.
  //
  // Close connections with a reset (SO_LINGER 0) instead of a FIN, so no
  // TIME_WAIT socket is left behind: with fresh connections at a high rate
  // TIME_WAIT sockets use up the ephemeral ports (about 15k requests/s).
  bool abortive_close = false;
  // Look names up with getaddrinfo in the calling thread and connect to the
  // first address, instead of libcurl's resolver, which starts a thread for
  // every lookup.  IP literals and localhost need no lookup anyway.
  bool resolve_in_calling_thread = false;
};

}  // namespace velmic::net
