// The wire: one HTTP exchange at a time over libcurl.
//
// The client (client.h) decides every byte of a request (method, target,
// header lines in order) and hands it to a Transport as a WireRequest; the
// transport connects (directly or through a proxy), writes exactly that, and
// reads the response.  Redirects, cookies and header rules live in the client,
// never here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/url.h"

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
  // A body to send (only the result sink sends one); its Content-Length line
  // must be among `headers`.
  std::string body;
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
  // on a reused connection, so it can never go out twice.
  [[nodiscard]] virtual Result<WireResponse> RoundTrip(const WireRequest& req, BodyMode mode,
                                                       BodyWriter* body) = 0;
};

struct TransportOptions {
  bool proxy_from_environment = false;  // HTTPS_PROXY, HTTP_PROXY, NO_PROXY, REQUEST_METHOD
  bool allow_http2 = false;             // offer h2 by ALPN over TLS
  bool reuse_connections = true;        // false: a fresh connection, closed after use
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::milliseconds response_header_timeout{0};  // 0: none
  std::chrono::milliseconds expect_continue_timeout{1000};
  std::chrono::seconds tcp_keepalive{30};
  std::chrono::seconds idle_connection_timeout{90};
  int max_idle_connections = 100;
};

// The process's shared transport of run and fetch: proxies from the
// environment, HTTP/2 over TLS when offered, connection reuse, the default
// time-outs.  Thread-safe.
Transport& DefaultTransport();

// A transport with its own settings.  Thread-safe when reuse_connections is
// true (a pool); otherwise meant for one request on one thread and cheap to
// create.
std::unique_ptr<Transport> NewTransport(const TransportOptions& options);

// The settings of the load test's per-request transport: fresh connection,
// no proxy, HTTP/1.1 only, 10 s response-header time-out.
TransportOptions LoadTestTransportOptions();

}  // namespace velmic::net
