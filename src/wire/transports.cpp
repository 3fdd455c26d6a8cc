#include "wire/transports.h"

#include <chrono>
#include <mutex>
#include <string>

#include "wire/curl_transport.h"
#include "wire/socket_transport.h"
#include "wire/tls_client.h"

namespace velmic::net {
namespace {

TransportOptions DefaultOptions() {
  TransportOptions o;
  o.proxy_from_environment = true;
  o.allow_http2 = true;
  o.reuse_connections = true;
  // A server that accepts and then says nothing would hold run and fetch
  // for ever.
  o.idle_timeout = std::chrono::minutes(5);
  return o;
}

}  // namespace

Transport& DefaultTransport() {
  // Never destroyed: tasks still running when the process exits must not
  // meet a pool that is being torn down.
  static Transport* const transport = NewCurlTransport(DefaultOptions()).release();
  return *transport;
}

std::unique_ptr<Transport> NewTransport(const TransportOptions& options) {
  // The load test's exchanges go on sockets of their own; libcurl keeps
  // pooling, proxies, HTTP/2 and the reading of bodies.
  if (!options.reuse_connections && !options.proxy_from_environment && !options.allow_http2) {
    return NewSocketTransport(options, &NewCurlTransport);
  }
  return NewCurlTransport(options);
}

namespace {

std::mutex load_test_groups_mu;

// Under the lock.  Never destroyed: loops may still start workers while the
// process exits.
std::string& LoadTestGroups() {
  static std::string* const groups = new std::string(kBrowserTlsGroups);
  return *groups;
}

}  // namespace

void SetLoadTestTlsGroups(const std::string& groups) {
  std::lock_guard<std::mutex> lock(load_test_groups_mu);
  LoadTestGroups() = groups;
}

TransportOptions LoadTestTransportOptions() {
  TransportOptions o;
  {
    std::lock_guard<std::mutex> lock(load_test_groups_mu);
    o.tls_groups = LoadTestGroups();
  }
  o.proxy_from_environment = false;
  o.allow_http2 = false;
  o.reuse_connections = false;
  o.connect_timeout = std::chrono::seconds(30);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.response_header_timeout = std::chrono::seconds(10);
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.tcp_keepalive = std::chrono::seconds(30);
  // Connections are closed with a reset once the response headers are in:
  // a normal close leaves a TIME_WAIT socket per request on this side, and
  // at fresh-connection rates those use up the local ports (about 15k
  // requests/s on one machine).  No byte of the request changes, and the
  // measurement is taken before the close.
  o.abortive_close = true;
  // libcurl's resolver would start a thread per lookup, and every request
  // looks its name up afresh; the thread that asked can wait for it (the
  // socket transport's loops hand lookups to a pool thread of their own).
  o.resolve_in_calling_thread = true;
  return o;
}

}  // namespace velmic::net
