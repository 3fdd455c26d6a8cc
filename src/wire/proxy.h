// Proxy choice: which proxy, if any, a request goes through, from the
// HTTPS_PROXY, HTTP_PROXY, NO_PROXY and REQUEST_METHOD variables.  Only the
// libcurl transport takes proxies; the rules are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/transport.h"

namespace velmic::net {

// The variables, each read in upper case first and then in lower case (the
// first non-empty value counts); `cgi` is true when REQUEST_METHOD is set.
struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;
};
// Reads the configuration; an empty `getenv` reads the process environment.
ProxyConfig ProxyConfigFromEnvironment(const Getenv& getenv = {});

// The proxy for a request to `scheme`://`host` (`host` as in URL::Host, with
// or without port): "" for a direct connection, else the proxy's URL in the
// form "scheme://[userinfo@]host:port" (a value without scheme, such as
// "proxy:3128", means http://; the port defaults to the scheme's).
//  - https uses https_proxy, falling back to http_proxy when that is empty;
//    other schemes use http_proxy.
//  - Falling back on http_proxy while `cgi` is set is an error: a CGI
//    program's HTTP_PROXY may come from the client's "Proxy:" header.
//  - "localhost" and loopback addresses never go through a proxy, nor do the
//    hosts no_proxy lists: comma-separated entries, "*" for all, "example.com"
//    for it and its subdomains, ".example.com" for its subdomains only,
//    "host:port" for one port, IP addresses and CIDR ranges.
//  - A proxy value that is not a usable URL is an error naming it.
[[nodiscard]] Result<std::string> ProxyForRequest(const ProxyConfig& config,
                                                  std::string_view scheme, std::string_view host);

}  // namespace velmic::net
