#include "wire/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "http/hostport.h"

namespace velmic::net {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An IP address in 16 bytes; IPv4 addresses in their IPv4-mapped form.
struct IP {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

// ---- proxy choice ----

struct NoProxyRules {
  bool all = false;
  struct IPRule {
    IP ip;
    int prefix = -1;  // bits of a CIDR range (of the 128); -1: the address alone
    std::string port;
  };
  struct DomainRule {
    std::string suffix;       // begins with "."
    bool match_host = false;  // the entry named the host itself too
    std::string port;
  };
  std::vector<IPRule> ips;
  std::vector<DomainRule> domains;
};

NoProxyRules ParseNoProxy(std::string_view list) {
  NoProxyRules rules;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = AsciiLower(TrimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.all = true;
      return rules;
    }
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto ip = ParseIP(std::string_view(entry).substr(0, slash));
      int64_t bits = -1;
      if (ip && ParseDecimal(std::string_view(entry).substr(slash + 1), &bits) &&
          bits <= (ip->v4 ? 32 : 128)) {
        rules.ips.push_back({*ip, static_cast<int>(ip->v4 ? bits + 96 : bits), ""});
      }
      continue;  // a malformed range matches nothing
    }
    std::string host, port;
    if (SplitHostPort(entry, &host, &port)) {
      if (host.empty()) continue;
    } else {
      host = entry;
      port.clear();
    }
    if (auto ip = ParseIP(host)) {
      rules.ips.push_back({*ip, -1, port});
      continue;
    }
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    NoProxyRules::DomainRule rule;
    rule.match_host = host.front() != '.';
    rule.suffix = rule.match_host ? "." + host : host;
    rule.port = port;
    rules.domains.push_back(std::move(rule));
  }
  return rules;
}

bool InPrefix(const IP& net, int bits, const IP& ip) {
  if (net.v4 != ip.v4) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

bool UseProxy(const NoProxyRules& rules, std::string_view raw_host, std::string_view port) {
  std::string host = AsciiLower(raw_host);
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;
  if (rules.all) return false;
  if (ip) {
    for (const auto& r : rules.ips) {
      if (r.prefix >= 0 ? InPrefix(r.ip, r.prefix, *ip)
                        : (r.ip.bytes == ip->bytes && (r.port.empty() || r.port == port))) {
        return false;
      }
    }
  }
  for (const auto& r : rules.domains) {
    if ((EndsWith(host, r.suffix) || (r.match_host && host == r.suffix.substr(1))) &&
        (r.port.empty() || r.port == port)) {
      return false;
    }
  }
  return true;
}

// A proxy value: a URL, or "host:port" meaning http://host:port (proxy
// variables are often set without a scheme).
Result<std::string> NormalizeProxy(const std::string& value) {
  auto invalid = [&](const std::string& why) {
    return Result<std::string>{{}, Error("invalid proxy address " + Quote(value) + ": " + why)};
  };
  std::string scheme = "http";
  std::string_view rest = value;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = AsciiLower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    if (scheme != "http" && scheme != "https" && scheme != "socks5") {
      return invalid("unsupported proxy scheme " + Quote(scheme));
    }
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string userinfo;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at)) + "@";
    authority.remove_prefix(at + 1);
  }
  std::string host, port;
  SplitLooseHostPort(authority, &host, &port);
  if (host.empty()) return invalid("no host");
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      host.find_first_of(" \t@") != std::string::npos) {
    return invalid("invalid host");
  }
  int64_t port_number = 0;
  if (port.empty()) {
    port = DefaultPort(scheme);
  } else if (!ParseDecimal(port, &port_number) || port_number > 65535) {
    return invalid("invalid port " + Quote(port));
  }
  // A SOCKS5 proxy is handed the host name to resolve, not an address looked
  // up here: the names the proxy reaches need not resolve on this machine.
  if (scheme == "socks5") scheme = "socks5h";
  return {scheme + "://" + userinfo + JoinHostPort(host, port), Error()};
}

std::string ReadVar(const Getenv& getenv, const char* name) {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string FirstSet(const Getenv& getenv, const char* upper, const char* lower) {
  std::string v = ReadVar(getenv, upper);
  return v.empty() ? ReadVar(getenv, lower) : v;
}

}  // namespace

ProxyConfig ProxyConfigFromEnvironment(const Getenv& getenv) {
  ProxyConfig c;
  c.http_proxy = FirstSet(getenv, "HTTP_PROXY", "http_proxy");
  c.https_proxy = FirstSet(getenv, "HTTPS_PROXY", "https_proxy");
  c.no_proxy = FirstSet(getenv, "NO_PROXY", "no_proxy");
  c.cgi = !ReadVar(getenv, "REQUEST_METHOD").empty();
  return c;
}

Result<std::string> ProxyForRequest(const ProxyConfig& config, std::string_view scheme,
                                    std::string_view hostport) {
  std::string proxy;
  if (scheme == "https") proxy = config.https_proxy;
  if (proxy.empty()) {
    proxy = config.http_proxy;
    // The check comes before NO_PROXY on purpose: in a CGI program the
    // variable is not the user's, whatever host the request is for.
    if (!proxy.empty() && config.cgi) {
      return {{},
              Error("refusing to use HTTP_PROXY in a CGI program (REQUEST_METHOD is set): its "
                    "value may come from the client's \"Proxy\" request header")};
    }
  }
  if (proxy.empty()) return {"", Error()};
  std::string host, port;
  SplitLooseHostPort(hostport, &host, &port);
  if (port.empty()) port = DefaultPort(scheme);
  if (!UseProxy(ParseNoProxy(config.no_proxy), host, port)) return {"", Error()};
  return NormalizeProxy(proxy);
}

}  // namespace velmic::net
