#include "http/hostport.h"

#include <gtest/gtest.h>

namespace velmic::net {
namespace {

struct SplitCase {
  const char* name;
  std::string_view in;
  bool ok;  // only for SplitHostPort
  std::string host, port;
};

TEST(HostPort, SplitHostPortWantsExactlyHostColonPort) {
  const SplitCase cases[] = {
      {"name and port", "example.com:8080", true, "example.com", "8080"},
      {"bracketed IPv6", "[::1]:80", true, "::1", "80"},
      {"empty port", "example.com:", true, "example.com", ""},
      {"empty host", ":80", true, "", "80"},
      {"no port", "example.com", false, "", ""},
      {"bare IPv6", "::1", false, "", ""},
      {"brackets without port", "[::1]", false, "", ""},
      {"text after brackets", "[::1]x:80", false, "", ""},
      {"unclosed bracket", "[::1:80", false, "", ""},
      {"two colons", "a:b:80", false, "", ""},
  };
  for (const SplitCase& c : cases) {
    std::string host = "untouched", port = "untouched";
    ASSERT_EQ(SplitHostPort(c.in, &host, &port), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
  }
}

TEST(HostPort, SplitLooseHostPortTakesAHostWithOrWithoutPort) {
  const SplitCase cases[] = {
      {"name", "example.com", true, "example.com", ""},
      {"name and port", "example.com:8080", true, "example.com", "8080"},
      {"bracketed IPv6", "[::1]", true, "::1", ""},
      {"bracketed IPv6 and port", "[::1]:80", true, "::1", "80"},
      {"bare IPv6 is all host", "::1", true, "::1", ""},
      {"two colons is all host", "a:b:80", true, "a:b:80", ""},
      {"text after brackets is dropped", "[::1]x", true, "::1", ""},
      {"unclosed bracket is all host", "[::1", true, "[::1", ""},
  };
  for (const SplitCase& c : cases) {
    std::string host, port = "stale";
    SplitLooseHostPort(c.in, &host, &port);
    EXPECT_EQ(host, c.host) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
  }
}

TEST(HostPort, SplitURLHostPortSplitsAtATrailingNumericPort) {
  const SplitCase cases[] = {
      {"name", "example.com", true, "example.com", ""},
      {"name and port", "example.com:8080", true, "example.com", "8080"},
      {"empty port", "example.com:", true, "example.com", ""},
      {"bracketed IPv6", "[::1]", true, "::1", ""},
      {"bracketed IPv6 and port", "[fe80::1%25en0]:443", true, "fe80::1%25en0", "443"},
      {"colons before the port stay in the host", "a:b:80", true, "a:b", "80"},
      {"a non-numeric tail is not a port", "a:b", true, "a:b", ""},
  };
  for (const SplitCase& c : cases) {
    auto [host, port] = SplitURLHostPort(c.in);
    EXPECT_EQ(host, c.host) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
  }
}

TEST(HostPort, JoinHostPortBracketsOnlyIPv6Literals) {
  struct Case {
    const char* name;
    std::string host;
    std::string_view port;
    std::string want;
  } cases[] = {
      {"name", "example.com", "80", "example.com:80"},
      {"IPv4", "127.0.0.1", "8086", "127.0.0.1:8086"},
      {"IPv6", "::1", "443", "[::1]:443"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinHostPort(c.host, c.port), c.want) << c.name;
}

TEST(HostPort, IsIPLiteralTakesAddressesWithoutBracketsOrZones) {
  struct Case {
    const char* name;
    std::string_view host;
    bool want;
  } cases[] = {
      {"IPv4", "127.0.0.1", true},
      {"IPv6 loopback", "::1", true},
      {"IPv6 full", "2001:db8:0:0:0:0:0:1", true},
      {"IPv4-mapped IPv6", "::ffff:127.0.0.1", true},
      {"name", "localhost", false},
      {"name of digits and dots", "1.2.3", false},
      {"octet too large", "127.0.0.256", false},
      {"three digits and one", "1234.1.1.1", false},
      {"five parts", "1.2.3.4.5", false},
      {"trailing dot", "1.2.3.4.", false},
      {"empty part", "1..3.4", false},
      {"leading zero", "127.0.0.01", false},
      {"bracketed IPv6", "[::1]", false},
      {"IPv6 with a zone", "fe80::1%eth0", false},
      {"address and port", "127.0.0.1:80", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPLiteral(c.host), c.want) << c.name;
    const bool v4 = c.want && c.host.find(':') == std::string_view::npos;
    EXPECT_EQ(IsIPv4Literal(c.host), v4) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net
