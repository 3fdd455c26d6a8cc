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

}  // namespace velmic::net
