#include "http/retarget.h"

#include <utility>

#include "base/ascii.h"
#include "base/quote.h"
#include "http/hostport.h"

namespace velmic::net {

namespace {

bool isHostNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isIPv6Byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int64_t n = 0;
  for (unsigned char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

// The parts of an absolute URL text that an origin is made of, as views
// into it.
struct Parts {
  std::string_view scheme;    // as written
  size_t authority_at = 0;    // just past "//"
  size_t host_at = 0;         // past the user info and its "@"
  size_t authority_end = 0;   // the first "/", "?" or "#" after it, or the end
  std::string_view host;      // with the brackets of an IPv6 literal
  std::string_view port;      // "" when none is written
};

// Splits `url` as "scheme://[userinfo@]host[:port]rest"; false when it has
// no such form.
bool splitURL(std::string_view url, Parts* p) {
  const size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  p->scheme = url.substr(0, colon);
  if (url.substr(colon + 1, 2) != "//") return false;
  p->authority_at = colon + 3;
  p->authority_end = url.find_first_of("/?#", p->authority_at);
  if (p->authority_end == std::string_view::npos) p->authority_end = url.size();
  std::string_view authority = url.substr(p->authority_at, p->authority_end - p->authority_at);
  const size_t at = authority.rfind('@');
  p->host_at = p->authority_at + (at == std::string_view::npos ? 0 : at + 1);
  std::string_view host_port = url.substr(p->host_at, p->authority_end - p->host_at);
  p->host = host_port;
  p->port = {};
  const size_t port_colon = host_port.rfind(':');
  if (port_colon != std::string_view::npos &&
      (host_port.front() != '[' || host_port.rfind(']') < port_colon)) {
    p->host = host_port.substr(0, port_colon);
    p->port = host_port.substr(port_colon + 1);
  }
  return !p->host.empty();
}

std::string schemeOf(std::string_view written) { return AsciiLower(written); }

bool isHTTP(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Whether a URL of this scheme, host and port (as written, "" for none) has
// the origin `o`.
bool sameOrigin(const Origin& o, std::string_view scheme, std::string_view host,
                std::string_view port) {
  if (scheme != o.scheme || !EqualsIgnoringCase(host, o.host)) return false;
  const std::string effective = port.empty() ? DefaultPort(scheme) : std::string(port);
  return effective == o.EffectivePort();
}

// The first rule that maps a URL of this scheme, host and port; null when
// none does.
const Retarget* firstMatch(const Retargets& rules, std::string_view scheme, std::string_view host,
                           std::string_view port) {
  if (!isHTTP(scheme) || host.empty()) return nullptr;
  for (const Retarget& r : rules) {
    if (!r.from || sameOrigin(*r.from, scheme, host, port)) return &r;
  }
  return nullptr;
}

Result<Origin> parseOrigin(std::string_view text) {
  const Error bad("not an origin: " + Quote(text));
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return {{}, bad};
  Origin o;
  o.scheme = schemeOf(text.substr(0, sep));
  if (!isHTTP(o.scheme)) return {{}, bad};
  const std::string_view authority = text.substr(sep + 3);
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close < 2) return {{}, bad};
    for (unsigned char c : host.substr(1, close - 1)) {
      if (!isIPv6Byte(c)) return {{}, bad};
    }
    std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {{}, bad};
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      has_port = true;
    }
    if (host.empty()) return {{}, bad};
    for (unsigned char c : host) {
      if (!isHostNameByte(c)) return {{}, bad};
    }
  }
  if (has_port && !validPort(port)) return {{}, bad};
  o.host = std::string(host);
  o.port = std::string(port);
  o.authority = o.host;
  if (has_port) o.authority += ":" + o.port;
  return {std::move(o), Error()};
}

}  // namespace

std::string Origin::EffectivePort() const { return port.empty() ? DefaultPort(scheme) : port; }

Result<Retarget> ParseRetarget(std::string_view text) {
  Retarget r;
  const size_t eq = text.find('=');
  if (eq != std::string_view::npos) {
    Result<Origin> from = parseOrigin(text.substr(0, eq));
    if (!from.ok()) return {{}, from.error};
    r.from = std::move(from.value);
    text.remove_prefix(eq + 1);
  }
  Result<Origin> to = parseOrigin(text);
  if (!to.ok()) return {{}, to.error};
  r.to = std::move(to.value);
  return {std::move(r), Error()};
}

namespace {

// RetargetURLText, telling which rule it applied in `*used`.
std::optional<std::string> retargetText(const Retargets& rules, std::string_view url,
                                        const Retarget** used) {
  if (rules.empty()) return std::nullopt;
  Parts p;
  if (!splitURL(url, &p)) return std::nullopt;
  const Retarget* rule = firstMatch(rules, schemeOf(p.scheme), p.host, p.port);
  if (rule == nullptr) return std::nullopt;
  std::string out;
  out.reserve(url.size() + rule->to.authority.size());
  out += rule->to.scheme;
  out += "://";
  out += url.substr(p.authority_at, p.host_at - p.authority_at);  // user info
  out += rule->to.authority;
  out += url.substr(p.authority_end);
  *used = rule;
  return out;
}

}  // namespace

std::optional<std::string> RetargetURLText(const Retargets& rules, std::string_view url) {
  const Retarget* used = nullptr;
  return retargetText(rules, url, &used);
}

bool RetargetURL(const Retargets& rules, URL& url) {
  const Retarget* rule = firstMatch(rules, url.Scheme, BracketHost(url.Hostname()), url.Port());
  if (rule == nullptr) return false;
  url.Scheme = rule->to.scheme;
  url.Host = rule->to.authority;
  return true;
}

bool RetargetEntry(const Retargets& rules, har::Entry& entry) {
  if (rules.empty()) return false;
  har::Request& req = entry.Request;
  const Retarget* used = nullptr;
  std::optional<std::string> url = retargetText(rules, req.URL, &used);
  // A URL that does not parse is left as it is, for its error to name it.
  if (url && (!Parse(req.URL).ok() || !Parse(*url).ok())) url.reset();
  if (url) req.URL = *url;
  for (har::NVP& h : req.Headers) {
    if (EqualsIgnoringCase(h.Name, "Host")) {
      if (url) h.Value = used->to.authority;
    } else if (EqualsIgnoringCase(h.Name, "Origin") || EqualsIgnoringCase(h.Name, "Referer")) {
      if (std::optional<std::string> v = RetargetURLText(rules, h.Value)) h.Value = *v;
    }
  }
  return url.has_value();
}

}  // namespace velmic::net
