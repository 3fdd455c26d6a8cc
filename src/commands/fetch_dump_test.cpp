#include "commands/fetch_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "inspect/inspect.h"

namespace velmic::commands {
namespace {

std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(FetchDump, RequestThroughItsAddressWithRedactedURL) {
  auto made = net::NewRequest("", "http://bob:hunter2@127.0.0.1:8080/a%20b?x=1");
  ASSERT_TRUE(made.ok()) << made.error.message();
  net::Request req = made.value;
  net::HeaderAdd(req.Header, "accept", "*/*");
  net::HeaderAdd(req.Header, "accept", "text/html");

  std::string got = inspect::DumpText(DescribeRequestReference(req));
  std::string cap = std::to_string(req.Header["Accept"].capacity());
  EXPECT_EQ(got, "(*net.Request)(" + Hex(&req) + ")({\n" +
                     " Method: (string) (len=3) \"GET\",\n"
                     " URL: (net.URL) http://bob:xxxxx@127.0.0.1:8080/a%20b?x=1,\n"
                     " Proto: (string) (len=8) \"HTTP/1.1\",\n"
                     " ProtoMajor: (int) 1,\n"
                     " ProtoMinor: (int) 1,\n"
                     " Header: (net.Header) (len=1) {\n"
                     "  (string) (len=6) \"Accept\": ([]string) (len=2 cap=" + cap + ") {\n"
                     "   (string) (len=3) \"*/*\",\n"
                     "   (string) (len=9) \"text/html\"\n"
                     "  }\n"
                     " },\n"
                     " Body: (*string)(<nil>),\n"
                     " ContentLength: (int64) 0,\n"
                     " Host: (string) (len=14) \"127.0.0.1:8080\"\n"
                     "})\n");
  EXPECT_EQ(got.find("hunter2"), std::string::npos);
}

TEST(FetchDump, ClientWithoutJarOrHook) {
  net::Client client;
  EXPECT_EQ(inspect::DumpText(DescribeClient(client)),
            "(net.Client) {\n"
            " Transport: (*net.Transport)(<nil>),\n"
            " CheckRedirect: (net.RedirectHook) <nil>,\n"
            " Jar: (*net.CookieJar)(<nil>),\n"
            " Timeout: (int64) 0\n"
            "}\n");
}

}  // namespace
}  // namespace velmic::commands
