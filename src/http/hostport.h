// Splitting and joining "host:port" texts: the Host of a URL, a proxy's
// address, a NO_PROXY entry, the authority of a CONNECT request.
//
// The forms differ in how much they accept, so there are three splits, each
// for the texts named with it.  IPv6 literals are written in brackets in
// these texts ("[::1]:8080"), because their own colons would otherwise read
// as the port's; every split returns the host without its brackets.
//
// Header-only so that the loopback test servers can use it too.  All
// functions are pure and thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"

namespace velmic::net {

// The port a scheme's URLs and proxy addresses mean when they name none.
inline std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
}

// "localhost" or a name under ".localhost": the machine itself, whatever a
// resolver would say, so such names are never looked up.
constexpr bool IsLocalhostName(std::string_view host) {
  return EqualsIgnoringCase(host, "localhost") ||
         (host.size() > 10 && EqualsIgnoringCase(host.substr(host.size() - 10), ".localhost"));
}

// Whether `host` is an IP address as written in a URL's host without its
// brackets: IPv4 in dotted decimal ("127.0.0.1") or IPv6 ("::1"), with no
// zone.  Such a host is never looked up, and names no certificate's DNS name.
inline bool IsIPLiteral(std::string_view host) {
  const std::string s(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The IPv4 half of IsIPLiteral: four decimal numbers of 0 to 255 without
// leading zeros, joined by dots.
inline bool IsIPv4Literal(std::string_view host) {
  const std::string s(host);
  unsigned char buf[sizeof(in_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

// ":" followed by digits only, or nothing: the port part a URL's host may end
// in.
constexpr bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The Host of a parsed URL, split at a trailing ":digits" (the port, "" when
// none is written).  Everything before the last such colon is the host, so a
// host the parser let through with colons of its own keeps them.
inline std::pair<std::string, std::string> SplitURLHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

// A host that may or may not carry a port, as written by a user (a proxy's
// address, "example.com", "example.com:8080", "[::1]:80", "[::1]"): the port
// is what follows a bracketed host's "]:" or the one colon of an unbracketed
// host; with more than one colon and no brackets the whole text is the host
// (an IPv6 literal written bare) and the port is "".
inline void SplitLooseHostPort(std::string_view hostport, std::string* host, std::string* port) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) {
      *host = std::string(hostport.substr(1, close - 1));
      std::string_view rest = hostport.substr(close + 1);
      *port = (!rest.empty() && rest.front() == ':') ? std::string(rest.substr(1)) : "";
      return;
    }
  }
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    *host = std::string(hostport.substr(0, colon));
    *port = std::string(hostport.substr(colon + 1));
  } else {
    *host = std::string(hostport);
    port->clear();
  }
}

// Exactly "host:port" or "[v6]:port" (either part may be empty); false for
// anything else: no colon, a bare IPv6 literal, text after the brackets that
// is not ":port".  For texts where a port must be written.
inline bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = std::string(s.substr(1, close - 1));
    *port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

// `host` as it is written before a ":port": in brackets when it has colons of
// its own (an IPv6 literal), as it is otherwise.
inline std::string BracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// "host:port", the host in brackets when it is an IPv6 literal.
inline std::string JoinHostPort(const std::string& host, std::string_view port) {
  std::string out = BracketHost(host);
  out += ':';
  out += port;
  return out;
}

}  // namespace velmic::net
