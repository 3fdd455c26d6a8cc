// The command lines that `velmic curl` prints are real shell commands: run
// them through bash with the real curl program against a loopback server and
// check that what arrives is what the archive holds.
#include <gtest/gtest.h>

#include <string>

#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/process.h"

namespace velmic::testing {
namespace {

TEST(CurlEndToEnd, PrintedCommandsSendWhatTheArchiveHolds) {
  HttpServer server;
  const std::string tricky = R"(a "b" \c $HOME `id` $(id) 'q')";
  const std::string body = "x=\"1\"&y=$PATH&z=`id`\\n\nsecond line";
  const std::string url = server.url("/p?q=$HOME&r=`id`&s=\"x\"");
  const std::string har = R"({"log":{"version":"1.2","entries":[
    {"request":{"method":"GET","url":)" + J(url) + R"(,"httpVersion":"HTTP/1.1",
      "headers":[{"name":"X-Tricky","value":)" + J(tricky) + R"(},{"name":"Accept","value":"text/html"},
                 {"name":"X-Lines","value":"a\nb"}],
      "cookies":[{"name":"a","value":"1"},{"name":"b","value":"x y"},{"name":"c","value":"$v`w`"}]}},
    {"request":{"method":"POST","url":)" + J(server.url("/post")) + R"(,"httpVersion":"HTTP/1.1",
      "headers":[{"name":"Content-Type","value":"text/plain"}],
      "postData":{"mimeType":"text/plain","text":)" + J(body) + R"(}}},
    {"request":{"method":"POST","url":)" + J(server.url("/at")) + R"(,"httpVersion":"HTTP/1.1",
      "postData":{"text":"@/etc/hostname"}}},
    {"request":{"method":"PURGE","url":)" + J(server.url("/old")) + R"(,"httpVersion":"HTTP/1.0"}}
  ]}})";
  std::string dir = MakeTempDir();
  std::string file = WriteFile(dir, "a.har", har);

  ProcessResult listing = RunVelmic({"curl", file});
  ASSERT_EQ(listing.status, 0) << listing.err;

  // -s keeps curl quiet; the commands themselves are run exactly as printed.
  ProcessResult run = RunProcess({"bash", "-c", "curl() { command curl -s -o /dev/null \"$@\"; }\n" + listing.out});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(server.WaitForRequests(4));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);

  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/p?q=$HOME&r=`id`&s=\"x\"");
  EXPECT_EQ(reqs[0].Header("X-Tricky"), tricky);
  EXPECT_EQ(reqs[0].Header("Accept"), "text/html");
  // curl writes the value as it stands, line break included.
  EXPECT_NE(reqs[0].raw.find("\r\nX-Lines: a\nb\r\n"), std::string::npos) << reqs[0].raw;
  EXPECT_EQ(reqs[0].Header("Cookie"), "a=1; b=x y; c=$v`w`");

  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, body);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "text/plain");

  EXPECT_EQ(reqs[2].body, "@/etc/hostname");

  EXPECT_EQ(reqs[3].method, "PURGE");
  EXPECT_EQ(reqs[3].version, "HTTP/1.0");
}

}  // namespace
}  // namespace velmic::testing
