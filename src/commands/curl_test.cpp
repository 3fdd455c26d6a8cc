#include "commands/curl.h"

#include <gtest/gtest.h>

#include "support/har_builder.h"

namespace velmic::commands {
namespace {

using testing::C;
using testing::MakeEntry;

TEST(Curl, CommandLines) {
  const std::vector<har::NVP> two = {{"Accept", "text/html", ""}, {"X-A", "1", ""}};
  struct Case {
    const char* name;
    har::Entry entry;
    std::string want;
  } cases[] = {
      {"headers", MakeEntry("GET", "http://u/", two),
       R"(curl -X GET -H "Accept: text/html"  -H "X-A: 1"  "http://u/")"},
      {"HTTP/1.0 adds -0", MakeEntry("GET", "http://u/", two, {}, "", "HTTP/1.0"),
       R"(curl -X GET -0 -H "Accept: text/html"  -H "X-A: 1"  "http://u/")"},
      {"only the exact HTTP/1.0 spelling", MakeEntry("GET", "http://u/", {}, {}, "", "http/1.0"),
       R"(curl -X GET "http://u/")"},
      {"cookies as one Cookie header value", MakeEntry("GET", "http://u/", two, {C("a", "1"), C("b", "x y")}),
       R"(curl -X GET -b "a=1; b=x y"  -H "Accept: text/html"  -H "X-A: 1"  "http://u/")"},
      {"cookie bytes shell-escaped, not query-escaped",
       MakeEntry("GET", "http://u/", {}, {C("n", "a\"$b&c=%")}),
       R"(curl -X GET -b "n=a\"\$b&c=%"  "http://u/")"},
      {"post body", MakeEntry("POST", "http://u/", {{"X-A", "1", ""}}, {}, "a=1"),
       R"(curl -X POST -H "X-A: 1"  -d "a=1" "http://u/")"},
      {"post body without headers", MakeEntry("POST", "http://u/", {}, {}, "a=1"),
       R"(curl -X POST -d "a=1" "http://u/")"},
      {"body starting with @ is sent raw", MakeEntry("POST", "http://u/", {}, {}, "@/etc/passwd"),
       R"(curl -X POST --data-raw "@/etc/passwd" "http://u/")"},
      {"empty post body", MakeEntry("POST", "http://u/", {}, {}, ""), R"(curl -X POST "http://u/")"},
      {"put never gets a body", MakeEntry("PUT", "http://u/", {}, {}, "x"),
       R"(curl -X PUT "http://u/")"},
      {"lower-case post gets no body", MakeEntry("post", "http://u/", {}, {}, "x"),
       R"(curl -X post "http://u/")"},
      {"entity tag quotes escaped", MakeEntry("GET", "http://u/", {{"If-None-Match", "\"abc\"", ""}}),
       R"(curl -X GET -H "If-None-Match: \"abc\""  "http://u/")"},
      {"the four shell characters", MakeEntry("GET", "http://u/$x`y\\z\"", {{"A\\", "$`\"", ""}}),
       R"(curl -X GET -H "A\\: \$\`\""  "http://u/\$x\`y\\z\"")"},
      {"method with a blank is quoted", MakeEntry("GE T", "http://u/"), R"(curl -X "GE T" "http://u/")"},
      {"empty method and url", MakeEntry("", ""), R"(curl -X "" "")"},
      {"method with a dollar", MakeEntry("G$T", "u"), R"(curl -X "G\$T" "u")"},
      {"line break kept", MakeEntry("GET", "u", {{"X", "a\nb", ""}}), "curl -X GET -H \"X: a\nb\"  \"u\""},
  };
  for (const auto& c : cases) {
    auto [line, err] = fromEntry(c.entry);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(line, c.want) << c.name;
  }
}

TEST(Curl, ToCurlJoinsWithEmptyLines) {
  MemoryReader r(R"({"log":{"entries":[{"request":{"method":"GET","url":"a"}},
                                        {"request":{"method":"GET","url":"b"}},
                                        {"request":{"method":"GET","url":"c"}}]}} trailing)");
  auto [text, err] = ToCurl(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "curl -X GET \"a\"\n\ncurl -X GET \"b\"\n\ncurl -X GET \"c\"\n\n");

  MemoryReader empty(R"({"log":{"entries":[]}})");
  EXPECT_EQ(ToCurl(empty).first, "");
  MemoryReader broken("{ x");
  EXPECT_EQ(ToCurl(broken).first, "");
}

}  // namespace
}  // namespace velmic::commands
