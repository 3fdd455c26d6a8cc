// The transport over libcurl: pooled connections, proxies from the
// environment, HTTP/2 over TLS, bodies read whole or in part, gzip undone.
// run, fetch and the result sink use it (through transports.h); the load
// test's socket transport passes it the requests whose bodies it reads.
#pragma once

#include <memory>

#include "wire/transport.h"

namespace velmic::net {

// The libcurl transport whatever the options (NewTransport gives the socket
// transport for fresh connections without proxy): for comparing the two,
// and as the socket transport's fall-back.
// reuse_connections true: a pool, thread-safe.  Each pooled connection
// belongs to one pair of libcurl handles (libcurl cannot share a connection
// cache between threads running at once); a request takes the most recently
// used pair that holds a connection to its origin (and proxy), or a new one,
// under a mutex held only for that choice.  The pool must outlive every call.
// reuse_connections false: every request opens a fresh connection and closes
// it afterwards; the libcurl handles are the calling thread's own, reset for
// each request, so creating such a transport only copies the options.
// Thread-safe as well.
std::unique_ptr<Transport> NewCurlTransport(const TransportOptions& options);

}  // namespace velmic::net
