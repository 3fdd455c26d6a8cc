// Which transport a request goes on: the libcurl one (curl_transport.h) or
// the load test's own sockets (socket_transport.h), and the settings of the
// shared transport and of the load test's.
#pragma once

#include <memory>
#include <string>

#include "wire/transport.h"

namespace velmic::net {

// The process's shared transport of run and fetch: proxies from the
// environment, HTTP/2 over TLS when offered, connection reuse, the default
// time-outs and a 5-minute idle time-out, certificates checked against the
// system's roots (or SSL_CERT_FILE / SSL_CERT_DIR when set).  Thread-safe;
// never destroyed.
Transport& DefaultTransport();

// A transport with its own settings.  reuse_connections true: the libcurl
// transport's pool (NewCurlTransport says how it works).  Without reuse,
// proxy and HTTP/2: the socket transport, which passes the requests whose
// body it must read to a fresh-connection libcurl transport.  Otherwise a
// fresh-connection libcurl transport.  Creating one without reuse only
// copies the options (the load test makes one per request).  Thread-safe.
std::unique_ptr<Transport> NewTransport(const TransportOptions& options);

// The settings of the load test's per-request transport, its one home:
// fresh connection, no proxy, HTTP/1.1 only, 10 s response-header time-out,
// abortive close, names looked up in the calling thread, over TLS the
// key-exchange groups SetLoadTestTlsGroups set last (kBrowserTlsGroups
// before that).  Thread-safe.
TransportOptions LoadTestTransportOptions();

// The groups the load test offers from now on (as TlsSession::Start takes
// them; "": the OpenSSL configuration's), for the whole process: set before
// the test's loops start.  Thread-safe.
void SetLoadTestTlsGroups(const std::string& groups);

}  // namespace velmic::net
