#include "http/retarget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/har_builder.h"

namespace velmic::net {
namespace {

Retargets Rules(const std::vector<std::string>& texts) {
  Retargets out;
  for (const std::string& t : texts) {
    Result<Retarget> r = ParseRetarget(t);
    EXPECT_TRUE(r.ok()) << t << ": " << r.error.message();
    out.push_back(r.value);
  }
  return out;
}

TEST(ParseRetarget, RefusesWhatIsNotAnOrigin) {
  struct Case {
    std::string text;
    std::string error;  // "" when accepted
  } cases[] = {
      {"http://localhost:8080", ""},
      {"HTTPS://Shop.example", ""},
      {"https://shop.example=http://127.0.0.1:8080", ""},
      {"http://[::1]:9000", ""},
      {"http://a_b.localhost", ""},
      {"http://localhost/", "not an origin: \"http://localhost/\""},
      {"localhost:8080", "not an origin: \"localhost:8080\""},
      {"ftp://h", "not an origin: \"ftp://h\""},
      {"http://", "not an origin: \"http://\""},
      {"http://h:0", "not an origin: \"http://h:0\""},
      {"http://h:65536", "not an origin: \"http://h:65536\""},
      {"http://h:", "not an origin: \"http://h:\""},
      {"http://u@h", "not an origin: \"http://u@h\""},
      {"http://h?q", "not an origin: \"http://h?q\""},
      {"http://[zz]", "not an origin: \"http://[zz]\""},
      {"x=http://h", "not an origin: \"x\""},
      {"http://h=", "not an origin: \"\""},
      {"http://h=http://a b", "not an origin: \"http://a b\""},
  };
  for (const Case& c : cases) {
    Result<Retarget> r = ParseRetarget(c.text);
    EXPECT_EQ(r.error.message(), c.error) << c.text;
  }
}

TEST(RetargetURLText, SplicesTheNewOriginAndKeepsTheRestByteForByte) {
  const Retargets rules = Rules({"https://shop.example=http://127.0.0.1:8080",
                                 "http://a.example:81=https://[::1]:8443", "http://localhost:9"});
  struct Case {
    std::string url;
    std::string want;  // "" when left as it is
  } cases[] = {
      {"https://shop.example/a%2Fb/%7e?x=%20&y#f", "http://127.0.0.1:8080/a%2Fb/%7e?x=%20&y#f"},
      {"HTTPS://SHOP.example:443?q", "http://127.0.0.1:8080?q"},
      {"https://u:p@shop.example/x", "http://u:p@127.0.0.1:8080/x"},
      {"http://a.example:81/z", "https://[::1]:8443/z"},
      // Not the port of the first two rules: the bare one takes it.
      {"http://a.example/z", "http://localhost:9/z"},
      {"https://shop.example:8443/", "http://localhost:9/"},
      {"ws://shop.example/s", ""},
      {"data:text/plain,x", ""},
      {"/relative", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = RetargetURLText(rules, c.url);
    EXPECT_EQ(got.value_or(""), c.want) << c.url;
  }
  EXPECT_FALSE(RetargetURLText({}, "http://a.example/").has_value());
}

TEST(RetargetEntry, HostOriginAndRefererFollowTheURL) {
  const Retargets rules = Rules({"https://shop.example=http://127.0.0.1:8080"});
  har::Entry e = testing::MakeEntry("POST", "https://shop.example/api?x=1",
                                    {{"Host", "shop.example", ""},
                                     {"origin", "https://shop.example", ""},
                                     {"Referer", "https://shop.example/cart?id=2", ""},
                                     {"X-Other", "https://shop.example/", ""}});
  EXPECT_TRUE(RetargetEntry(rules, e));
  EXPECT_EQ(e.Request.URL, "http://127.0.0.1:8080/api?x=1");
  EXPECT_EQ(e.Request.Headers[0].Value, "127.0.0.1:8080");
  EXPECT_EQ(e.Request.Headers[1].Value, "http://127.0.0.1:8080");
  EXPECT_EQ(e.Request.Headers[2].Value, "http://127.0.0.1:8080/cart?id=2");
  EXPECT_EQ(e.Request.Headers[3].Value, "https://shop.example/");

  // A third-party entry keeps its URL and Host; its Referer names the shop.
  har::Entry other = testing::MakeEntry("GET", "https://cdn.example/f.js",
                                        {{"Host", "cdn.example", ""},
                                         {"Referer", "https://shop.example/", ""},
                                         {"Origin", "null", ""}});
  EXPECT_FALSE(RetargetEntry(rules, other));
  EXPECT_EQ(other.Request.URL, "https://cdn.example/f.js");
  EXPECT_EQ(other.Request.Headers[0].Value, "cdn.example");
  EXPECT_EQ(other.Request.Headers[1].Value, "http://127.0.0.1:8080/");
  EXPECT_EQ(other.Request.Headers[2].Value, "null");
}

TEST(RetargetURL, MapsAParsedURL) {
  const Retargets rules = Rules({"http://[::1]:81=http://b.localhost"});
  Result<URL> u = Parse("http://[::1]:81/p?q");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(RetargetURL(rules, u.value));
  EXPECT_EQ(u.value.String(), "http://b.localhost/p?q");
  Result<URL> other = Parse("http://[::1]/p");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(RetargetURL(rules, other.value));
}

}  // namespace
}  // namespace velmic::net
