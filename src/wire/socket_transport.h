// The load test's transport: one HTTP/1.1 exchange on a fresh connection of
// its own, plain or TLS, without a proxy and without libcurl.
//
// It connects (a name looked up with getaddrinfo, its first address used:
// in the calling thread, or on a loop by a thread of OffLoop's pool; IP
// literals as they stand; "localhost" and names under ".localhost" on
// loopback, ::1 first and then 127.0.0.1, without a lookup), writes the
// request in one write, reads until the end of the final response's head
// (interim 1xx heads skipped) and closes.  No body is read: a body mode of
// kClose or kDiscardSmall makes no difference on a connection that is closed
// at once.  A request with BodyMode::kRead goes to the libcurl transport
// instead, which reads bodies (and undoes gzip).
//
// Time-outs are the options' connect, TLS handshake, response header and
// expect-continue ones (keep-alive probes are set only when the connection
// may idle long enough to send one).  With `abortive_close` the connection
// ends with a reset.  Errors read as the libcurl transport's do for the same
// failures and carry the same kinds (base/error.h); a socket that cannot be
// made (too many open files, no buffer space, no memory) gives
// "socket: <cause>" with a kind that IsLocalResource tells apart.
//
// The exchange itself is a coroutine (io_loop.h): RoundTrip runs it in the
// calling thread, and the load test runs thousands of them at once on its
// loops, each request checked and turned into bytes once (PrepareRequest).
//
// Thread-safe: RoundTrip keeps no state between calls.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"
#include "wire/io_loop.h"
#include "wire/transport.h"

namespace velmic::net {

// Makes the transport for the requests the socket transport passes on.
using FallbackTransportMaker = std::unique_ptr<Transport> (*)(const TransportOptions& options);

// The options must not reuse connections nor take a proxy from the
// environment (NewTransport only gives it for those).  `fallback` is called
// at most once, for the first request that needs libcurl.
std::unique_ptr<Transport> NewSocketTransport(const TransportOptions& options,
                                              FallbackTransportMaker fallback);

// A request checked as RoundTrip checks it and turned into its bytes, with
// its address when that needs no lookup: ready to be sent any number of
// times.  Immutable, so shared by any number of threads.
struct PreparedRequest;

// Fails as RoundTrip would for the same request, before connecting.
[[nodiscard]] Result<std::shared_ptr<const PreparedRequest>> PrepareRequest(const WireRequest& req);

// One exchange of `req` with the load test's settings `options`, on `loop`
// (null: blocking, in the calling thread); what RoundTrip gives for it with
// BodyMode::kClose.  `*done`, when given, is set to the moment the exchange
// had its answer or its failure, before the connection is closed.
Task<Result<WireResponse>> ExchangeOn(IoLoop* loop, const PreparedRequest& req,
                                      const TransportOptions& options,
                                      std::chrono::steady_clock::time_point* done);

// The connections a run of exchanges keeps between them (a pass of a load
// worker, as one browser tab holds them): at most one per origin (scheme,
// host and port).  Belongs to the coroutine that makes the exchanges, on
// `loop` (null: in the calling thread); not thread-safe.  Clear and the
// destructor close every connection held, with a reset when the options of
// the exchange that opened it said `abortive_close`.
class KeptConnections {
 public:
  explicit KeptConnections(IoLoop* loop);
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  void Clear();

  // How many connections are held now.
  size_t size() const { return held_.size(); }

  // For ExchangeKept: one connection, its socket and its stream.
  struct Connection;
  // Removes and returns the connection held to `req`'s origin; null when
  // there is none.
  std::unique_ptr<Connection> Take(const PreparedRequest& req);
  // Holds `c` for the next exchange with its origin.
  void Keep(std::unique_ptr<Connection> c);
  // Closes and frees `c` (safe while the loop runs: it frees a socket only
  // once a round's events are gathered).
  void Retire(std::unique_ptr<Connection> c);

 private:
  IoLoop* loop_;
  std::vector<std::unique_ptr<Connection>> held_;
};

// One exchange of `req` as ExchangeOn makes it, on `kept`'s connection to
// its origin when it holds one the server has not closed (`*reused` true),
// else on a fresh one (TLS: with its own handshake).  `done` and `reused`
// must not be null.  `*done` is set when
// the answer's head has come (or the failure): the latency ends there.
// Then the body is read to its end (Content-Length, chunked with its
// trailers, or up to the close; none for HEAD, 1xx, 204 and 304) through a
// fixed buffer and dropped, each wait for more of it limited by the
// response header time-out.  The connection goes back to `kept` unless the
// exchange ends it: a failure, a body that could not be read to its end or
// runs to the close, an answer other than HTTP/1.1, "Connection: close" in
// the answer or in the request, bytes after the body.
//
// A request is never sent twice once a byte of it could have reached the
// server: a failure on a reused connection after that (the server closed it
// or reset it before any byte of the answer) is this request's failure, with
// its kind.  A connection that the server closed while it was held is found
// so before the request goes out (the socket has its end or stray bytes
// waiting; looked at once the loop has waited since the connection's last
// answer) and replaced by a fresh one; and when the very first write step
// on a reused connection fails, the kernel took no byte of the request
// (through TLS: no whole record), so it goes out once on a fresh
// connection, which then counts as not reused.
Task<Result<WireResponse>> ExchangeKept(IoLoop* loop, const PreparedRequest& req,
                                        const TransportOptions& options, KeptConnections& kept,
                                        std::chrono::steady_clock::time_point* done, bool* reused);

}  // namespace velmic::net
