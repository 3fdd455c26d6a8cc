#include "wire/wire_checks.h"

#include <cstring>

#include "base/ascii.h"
#include "base/quote.h"
#include "http/header.h"
#include "http/hostport.h"

namespace velmic::net {

// memchr scans many bytes at a time; find_first_of would call it once per
// byte of `s`.
bool HasLineBreakOrNul(std::string_view s) {
  return std::memchr(s.data(), '\r', s.size()) != nullptr ||
         std::memchr(s.data(), '\n', s.size()) != nullptr ||
         std::memchr(s.data(), '\0', s.size()) != nullptr;
}

Error CheckWireTarget(const WireRequest& req, std::string_view method, WireTarget* t) {
  if (req.url.Scheme != "http" && req.url.Scheme != "https") {
    return Error(ErrorKind::kInvalidRequest, "unsupported protocol scheme " + Quote(req.url.Scheme));
  }
  if (req.url.Host.empty()) return Error(ErrorKind::kInvalidRequest, "http: no Host in request URL");
  if (HasLineBreakOrNul(method) || method.find(' ') != std::string_view::npos) {
    return Error(ErrorKind::kInvalidRequest, "net/http: invalid method " + Quote(method));
  }
  if (HasLineBreakOrNul(req.target)) {
    return Error(ErrorKind::kInvalidRequest, "net/http: can't write control character in the request target");
  }
  if (HasLineBreakOrNul(req.host)) return Error(ErrorKind::kInvalidRequest, "http: invalid Host header");
  SplitLooseHostPort(req.url.Host, &t->host, &t->port);
  // These would change what a URL parser takes for user, path or query.
  if (t->host.empty() || HasLineBreakOrNul(req.url.Host) ||
      t->host.find_first_of("/?#@\\ \t") != std::string::npos) {
    return Error(ErrorKind::kInvalidRequest, "invalid host " + Quote(req.url.Host) + " in request URL");
  }
  int64_t port = 0;
  if (t->port.empty()) {
    t->port = DefaultPort(req.url.Scheme);
  } else if (!ParseDecimal(t->port, &port) || port > 65535) {
    return Error(ErrorKind::kInvalidRequest, "invalid port " + Quote(t->port) + " in request URL");
  }
  return Error();
}

Error CheckHeaderLines(const HeaderLines& headers) {
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderFieldName(name)) {
      return Error(ErrorKind::kInvalidRequest, "net/http: invalid header field name " + Quote(name));
    }
    if (HasLineBreakOrNul(value)) {
      return Error(ErrorKind::kInvalidRequest, "net/http: invalid header field value for " + Quote(name));
    }
  }
  return Error();
}

}  // namespace velmic::net
