#include "wire/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/wire_request.h"

namespace velmic::net {
namespace {

using ::testing::HasSubstr;
using velmic::testing::Env;

TEST(ProxyForRequest, FollowsTheEnvironmentRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* want;  // "" for direct
  };
  const Case cases[] = {
      {"nothing set", {}, "http", "example.com", ""},
      {"upper case",
       {{"HTTP_PROXY", "http://p.localhost:3128"}},
       "http",
       "example.com",
       "http://p.localhost:3128"},
      {"lower case",
       {{"http_proxy", "http://p.localhost:3128"}},
       "http",
       "example.com",
       "http://p.localhost:3128"},
      {"upper case wins",
       {{"HTTP_PROXY", "http://up.localhost:1"}, {"http_proxy", "http://low.localhost:2"}},
       "http",
       "example.com",
       "http://up.localhost:1"},
      {"https uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://s.localhost:1"}, {"HTTP_PROXY", "http://h.localhost:2"}},
       "https",
       "example.com",
       "http://s.localhost:1"},
      {"https falls back to HTTP_PROXY",
       {{"HTTP_PROXY", "http://h.localhost:2"}},
       "https",
       "example.com",
       "http://h.localhost:2"},
      {"http ignores HTTPS_PROXY",
       {{"https_proxy", "http://s.localhost:1"}},
       "http",
       "example.com",
       ""},
      {"no scheme means http",
       {{"HTTP_PROXY", "p.localhost:3128"}},
       "http",
       "example.com",
       "http://p.localhost:3128"},
      {"IP and port only",
       {{"HTTP_PROXY", "127.0.0.1:3128"}},
       "http",
       "example.com",
       "http://127.0.0.1:3128"},
      {"default http port",
       {{"HTTP_PROXY", "http://p.localhost"}},
       "http",
       "example.com",
       "http://p.localhost:80"},
      {"default https port",
       {{"HTTP_PROXY", "https://p.localhost/"}},
       "http",
       "example.com",
       "https://p.localhost:443"},
      {"socks5 resolves remotely",
       {{"HTTP_PROXY", "socks5://p.localhost"}},
       "http",
       "example.com",
       "socks5h://p.localhost:1080"},
      {"user info kept",
       {{"HTTP_PROXY", "http://u:p%40ss@p.localhost:8"}},
       "http",
       "example.com",
       "http://u:p%40ss@p.localhost:8"},
      {"localhost never", {{"HTTP_PROXY", "p.localhost:1"}}, "http", "localhost:8080", ""},
      {"LOCALHOST never", {{"HTTP_PROXY", "p.localhost:1"}}, "http", "LOCALHOST", ""},
      {"loopback v4 never", {{"HTTP_PROXY", "p.localhost:1"}}, "http", "127.3.2.1:80", ""},
      {"loopback v6 never", {{"HTTP_PROXY", "p.localhost:1"}}, "http", "[::1]:80", ""},
      {"names under localhost are proxied",
       {{"HTTP_PROXY", "p.localhost:1"}},
       "http",
       "origin.localhost:80",
       "http://p.localhost:1"},
      {"no_proxy star",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "*"}},
       "http",
       "example.com",
       ""},
      {"lower no_proxy",
       {{"HTTP_PROXY", "p.localhost:1"}, {"no_proxy", "example.com"}},
       "http",
       "example.com",
       ""},
      {"domain matches itself",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "other.org, Example.COM"}},
       "http",
       "example.com:8080",
       ""},
      {"domain matches subdomain",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "example.com"}},
       "http",
       "a.b.example.com",
       ""},
      {"domain is not a mere suffix",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "example.com"}},
       "http",
       "notexample.com",
       "http://p.localhost:1"},
      {"leading dot: subdomains only",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", ".example.com"}},
       "http",
       "example.com",
       "http://p.localhost:1"},
      {"leading dot matches subdomain",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", ".example.com"}},
       "http",
       "a.example.com",
       ""},
      {"star dot",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "*.example.com"}},
       "http",
       "a.example.com",
       ""},
      {"host:port other port",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "example.com:8080"}},
       "http",
       "example.com",
       "http://p.localhost:1"},
      {"host:port same port",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "example.com:80"}},
       "http",
       "example.com",
       ""},
      {"IP",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "10.1.2.3"}},
       "http",
       "10.1.2.3:80",
       ""},
      {"IP with other port",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "10.1.2.3:81"}},
       "http",
       "10.1.2.3:80",
       "http://p.localhost:1"},
      {"CIDR inside",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http",
       "10.200.0.1",
       ""},
      {"CIDR outside",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http",
       "11.0.0.1",
       "http://p.localhost:1"},
      {"v6 CIDR",
       {{"HTTP_PROXY", "p.localhost:1"}, {"NO_PROXY", "2001:db8::/32"}},
       "http",
       "[2001:db8::5]:80",
       ""},
      {"CGI without proxy", {{"REQUEST_METHOD", "GET"}}, "http", "example.com", ""},
      {"CGI with HTTPS_PROXY for https",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "s.localhost:1"}, {"HTTP_PROXY", "h:2"}},
       "https",
       "example.com",
       "http://s.localhost:1"},
  };
  for (const Case& c : cases) {
    auto got = ProxyForRequest(ProxyConfigFromEnvironment(Env(c.env)), c.scheme, c.host);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error.message();
    EXPECT_EQ(got.value, c.want) << c.name;
  }
}

TEST(ProxyForRequest, RefusesBadProxiesAndCGI) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* want_error;
  };
  const Case cases[] = {
      {"CGI and HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "p.localhost:1"}},
       "http",
       "example.com",
       "REQUEST_METHOD"},
      {"CGI, https falling back",
       {{"REQUEST_METHOD", "POST"}, {"http_proxy", "p.localhost:1"}},
       "https",
       "example.com",
       "refusing to use HTTP_PROXY"},
      // The variable is not the user's: no host makes it safe.
      {"CGI even for localhost",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "p.localhost:1"}},
       "http",
       "localhost",
       "refusing"},
      {"unknown scheme",
       {{"HTTP_PROXY", "ftp://p.localhost"}},
       "http",
       "example.com",
       "invalid proxy address \"ftp://p.localhost\""},
      // Control characters from the environment never reach the log raw.
      {"controls in the address quoted",
       {{"HTTP_PROXY", "ftp://p.localhost/\xc2\x9b\a"}},
       "http",
       "example.com",
       "invalid proxy address \"ftp://p.localhost/\\u009b\\a\""},
      {"bad port",
       {{"HTTP_PROXY", "http://p.localhost:99999"}},
       "http",
       "example.com",
       "invalid port"},
      {"no host", {{"HTTP_PROXY", "http://"}}, "http", "example.com", "no host"},
  };
  for (const Case& c : cases) {
    auto got = ProxyForRequest(ProxyConfigFromEnvironment(Env(c.env)), c.scheme, c.host);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error.message(), HasSubstr(c.want_error)) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net
