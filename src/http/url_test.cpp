#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmic::net {
namespace {

struct ParseCase {
  const char* name;
  const char* raw;
  const char* scheme;
  const char* opaque;
  std::optional<Userinfo> user;
  const char* host;
  const char* path;
  const char* raw_path;
  bool force_query;
  const char* raw_query;
  const char* fragment;
  const char* string;  // String() of the result; nullptr: same as raw
};

std::optional<Userinfo> User(const char* name) { return Userinfo{name, "", false}; }
std::optional<Userinfo> User(const char* name, const char* pass) {
  return Userinfo{name, pass, true};
}

TEST(URLParse, SplitsEveryPart) {
  const std::vector<ParseCase> cases = {
      {"plain", "http://www.example.com/", "http", "", {}, "www.example.com", "/", "", false, "",
       "", nullptr},
      {"no path", "http://www.example.com", "http", "", {}, "www.example.com", "", "", false, "",
       "", nullptr},
      {"scheme lower-cased", "HTTP://www.Example.com/A", "http", "", {}, "www.Example.com", "/A",
       "", false, "", "", "http://www.Example.com/A"},
      {"port and query", "https://a.example:8443/p/q?x=1&y=%20", "https", "", {},
       "a.example:8443", "/p/q", "", false, "x=1&y=%20", "", nullptr},
      {"force query", "http://a/b?", "http", "", {}, "a", "/b", "", true, "", "", nullptr},
      {"second ? stays in query", "http://a/b??", "http", "", {}, "a", "/b", "", false, "?", "",
       nullptr},
      {"user and password", "http://us%3Aer:p%40ss@h/", "http", "", User("us:er", "p@ss"), "h",
       "/", "", false, "", "", nullptr},
      {"empty password set", "http://user:@h/", "http", "", User("user", ""), "h", "/", "",
       false, "", "", nullptr},
      {"user without password", "ftp://anon@h/f", "ftp", "", User("anon"), "h", "/f", "", false,
       "", "", nullptr},
      {"last @ ends user info", "http://a@b@c/", "http", "", User("a@b"), "c", "/", "", false, "",
       "", "http://a%40b@c/"},
      {"ipv6 with port", "http://[::1]:8080/x", "http", "", {}, "[::1]:8080", "/x", "", false, "",
       "", nullptr},
      {"ipv6 zone", "http://[fe80::1%25en0]/", "http", "", {}, "[fe80::1%en0]", "/", "", false, "",
       "", nullptr},
      {"colon without port", "http://h:/p", "http", "", {}, "h:", "/p", "", false, "", "",
       nullptr},
      {"escaped non-ASCII host", "http://%C3%A9.fr/", "http", "", {}, "\xC3\xA9.fr", "/", "",
       false, "", "", nullptr},
      {"raw non-ASCII host", "http://\xC3\xA9.fr/", "http", "", {}, "\xC3\xA9.fr", "/", "", false,
       "", "", "http://%C3%A9.fr/"},
      {"escaped slash keeps raw path", "http://h/a%2Fb/c", "http", "", {}, "h", "/a/b/c",
       "/a%2Fb/c", false, "", "", nullptr},
      {"lower-case escape kept", "http://h/%e2%82%ac", "http", "", {}, "h", "/\xE2\x82\xAC",
       "/%e2%82%ac", false, "", "", nullptr},
      {"canonical escape not kept", "http://h/a%20b", "http", "", {}, "h", "/a b", "", false, "",
       "", nullptr},
      {"blank in path accepted, raw dropped", "http://h/a b", "http", "", {}, "h", "/a b", "",
       false, "", "", "http://h/a%20b"},
      {"fragment decoded", "http://h/p#sec%20one", "http", "", {}, "h", "/p", "", false, "",
       "sec one", nullptr},
      {"fragment with #", "http://h/#a#b", "http", "", {}, "h", "/", "", false, "", "a#b",
       "http://h/#a%23b"},
      {"opaque", "mailto:joe@example.com", "mailto", "joe@example.com", {}, "", "", "", false, "",
       "", nullptr},
      {"opaque with query", "urn:isbn:123?x", "urn", "isbn:123", {}, "", "", "", false, "x", "",
       nullptr},
      {"scheme with single slash", "http:/p", "http", "", {}, "", "/p", "", false, "", "",
       nullptr},
      {"scheme with empty authority", "file:///etc/hosts", "file", "", {}, "", "/etc/hosts", "",
       false, "", "", nullptr},
      {"network path", "//h/p", "", "", {}, "h", "/p", "", false, "", "", nullptr},
      {"triple slash relative is a path", "///p", "", "", {}, "", "///p", "", false, "", "",
       nullptr},
      {"relative path", "a/b?c", "", "", {}, "", "a/b", "", false, "c", "", nullptr},
      {"colon after first segment", "a/b:c", "", "", {}, "", "a/b:c", "", false, "", "",
       nullptr},
      {"query only", "?q=1", "", "", {}, "", "", "", false, "q=1", "", nullptr},
      {"empty", "", "", "", {}, "", "", "", false, "", "", nullptr},
      {"asterisk", "*", "", "", {}, "", "*", "", false, "", "", nullptr},
  };
  for (const ParseCase& c : cases) {
    Result<URL> r = Parse(c.raw);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    const URL& u = r.value;
    EXPECT_EQ(u.Scheme, c.scheme) << c.name;
    EXPECT_EQ(u.Opaque, c.opaque) << c.name;
    ASSERT_EQ(u.User.has_value(), c.user.has_value()) << c.name;
    if (c.user) {
      EXPECT_EQ(u.User->Username, c.user->Username) << c.name;
      EXPECT_EQ(u.User->Password, c.user->Password) << c.name;
      EXPECT_EQ(u.User->PasswordSet, c.user->PasswordSet) << c.name;
    }
    EXPECT_EQ(u.Host, c.host) << c.name;
    EXPECT_EQ(u.Path, c.path) << c.name;
    EXPECT_EQ(u.RawPath, c.raw_path) << c.name;
    EXPECT_EQ(u.ForceQuery, c.force_query) << c.name;
    EXPECT_EQ(u.RawQuery, c.raw_query) << c.name;
    EXPECT_EQ(u.Fragment, c.fragment) << c.name;
    std::string want = c.string ? c.string : c.raw;
    EXPECT_EQ(u.String(), want) << c.name;
  }
}

TEST(URLParse, RejectsMalformedInputNamingTheURL) {
  struct Case {
    const char* name;
    std::string raw;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"blank in host", "http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"bad escape in path", "http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"truncated escape", "http://h/a%4", "parse \"http://h/a%4\": invalid URL escape \"%4\""},
      {"percent at end", "/a%", "parse \"/a%\": invalid URL escape \"%\""},
      {"ASCII escape in host", "http://%41.com/", "parse \"http://%41.com/\": invalid URL escape \"%41\""},
      {"control byte", std::string("http://h/a\x01"),
       "parse \"http://h/a\\x01\": net/url: invalid control character in URL"},
      {"line feed", "http://h/a\nb", "parse \"http://h/a\\nb\": net/url: invalid control character in URL"},
      {"DEL", "http://h/\x7f", "parse \"http://h/\\x7f\": net/url: invalid control character in URL"},
      {"NUL", std::string("http://h/\0", 10), "parse \"http://h/\\x00\": net/url: invalid control character in URL"},
      {"port not digits", "http://h:8o/", "parse \"http://h:8o/\": invalid port \":8o\" after host"},
      {"junk after ipv6", "http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"unclosed ipv6", "http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"missing scheme", ":foo", "parse \":foo\": missing protocol scheme"},
      {"colon in first segment", "a:b/c", nullptr},  // a scheme: fine, see below
      {"colon in first relative segment", "./x", nullptr},
      {"bad user info", "http://a[b@h/", "parse \"http://a[b@h/\": net/url: invalid userinfo"},
      {"bad escape in fragment", "http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
      {"zone escape of a host delimiter", "http://[fe80::1%25%2F]/",
       "parse \"http://[fe80::1%25%2F]/\": invalid URL escape \"%2F\""},
  };
  for (const Case& c : cases) {
    Result<URL> r = Parse(c.raw);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error.message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error.message(), c.error) << c.name;
  }
  // A relative reference cannot start with a segment holding a colon once
  // that colon cannot open a scheme.
  Result<URL> r = Parse("1a:b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.message(), "parse \"1a:b\": first path segment in URL cannot contain colon");
}

TEST(URLParse, OddBytesAcceptedComeBackEscaped) {
  // A zone holding non-ASCII bytes written out comes back escaped, and that
  // escaped form parses to the same host.
  Result<URL> zone = Parse("http://[fe80::1%25\xC3\xA9]/");
  ASSERT_TRUE(zone.ok()) << zone.error.message();
  EXPECT_EQ(zone.value.String(), "http://[fe80::1%25%C3%A9]/");
  Result<URL> zone_again = Parse(zone.value.String());
  ASSERT_TRUE(zone_again.ok()) << zone_again.error.message();
  EXPECT_EQ(zone_again.value.Host, zone.value.Host);

  Result<URL> r = Parse("http://h/p#a\tb");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.Fragment, "a\tb");
  EXPECT_EQ(r.value.String(), "http://h/p#a%09b");
}

TEST(URL, EscapedPathKeepsOnlyValidWrittenEscapings) {
  struct Case {
    const char* name;
    const char* raw;
    const char* escaped;
  };
  const std::vector<Case> cases = {
      {"canonical", "http://h/a/b", "/a/b"},
      {"escaped slash kept", "http://h/a%2fb", "/a%2fb"},
      {"needless escape kept", "http://h/%41", "/%41"},
      {"sub-delims kept", "http://h/a;b,c=d!$'()*+&", "/a;b,c=d!$'()*+&"},
      {"brackets kept", "http://h/[x]", "/[x]"},
      {"blank re-escaped", "http://h/a b", "/a%20b"},
      {"quote and non-ASCII re-escaped", "http://h/\"\xC3\xA9", "/%22%C3%A9"},
      {"empty", "http://h", ""},
  };
  for (const Case& c : cases) {
    Result<URL> r = Parse(c.raw);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    EXPECT_EQ(r.value.EscapedPath(), c.escaped) << c.name;
  }

  // A RawPath that no longer matches Path (the path was changed) is ignored.
  URL u = Parse("http://h/a%2Fb").value;
  u.Path = "/c d";
  EXPECT_EQ(u.EscapedPath(), "/c%20d");
  // An invalid RawPath set by hand is ignored too.
  u.Path = "/a b";
  u.RawPath = "/a b";
  EXPECT_EQ(u.EscapedPath(), "/a%20b");
}

TEST(URL, StringOfParsedURLParsesToTheSameURL) {
  const std::vector<const char*> cases = {
      "http://u:p@h:1/a%2Fb/c%20d?q=%20&r#f%20g",
      "https://[::1]:443/?",
      "http:/only/path",
      "//net/path",
      "mailto:x@y?subject=hi",
      "./a:b",
      "rel/a%3Fb",
      "http://h/%25",
      "http://us%40er@h/",
      "?",
      "#frag",
  };
  for (const char* raw : cases) {
    Result<URL> first = Parse(raw);
    ASSERT_TRUE(first.ok()) << raw << ": " << first.error.message();
    std::string text = first.value.String();
    Result<URL> again = Parse(text);
    ASSERT_TRUE(again.ok()) << raw << " -> " << text << ": " << again.error.message();
    EXPECT_EQ(again.value.String(), text) << raw;
    EXPECT_EQ(again.value.Path, first.value.Path) << raw;
    EXPECT_EQ(again.value.Host, first.value.Host) << raw;
    EXPECT_EQ(again.value.RawQuery, first.value.RawQuery) << raw;
    EXPECT_EQ(again.value.Fragment, first.value.Fragment) << raw;
  }
}

TEST(URL, StringKeepsPathsFromReadingAsSchemeOrAuthority) {
  URL u;
  u.Path = "a:b/c";
  EXPECT_EQ(u.String(), "./a:b/c");
  // A path without a leading slash after a host gets one.
  URL v;
  v.Scheme = "http";
  v.Host = "h";
  v.Path = "x";
  EXPECT_EQ(v.String(), "http://h/x");
  // A decoded path beginning with "//" and no authority: "/." in front, or
  // the text would name a host.
  for (const char* raw : {"/%2F>", "http:/%2F>", "http:/%2F%2F>"}) {
    URL w = Parse(raw).value;
    std::string text = w.String();
    EXPECT_NE(text.find("/.//"), std::string::npos) << raw << " -> " << text;
    Result<URL> again = Parse(text);
    ASSERT_TRUE(again.ok()) << raw << " -> " << text << ": " << again.error.message();
    EXPECT_TRUE(again.value.Host.empty()) << raw;
    EXPECT_EQ(again.value.String(), text) << raw;
  }
}

TEST(URL, RedactedHidesOnlyThePassword) {
  struct Case {
    const char* raw;
    const char* redacted;
  };
  const std::vector<Case> cases = {
      {"http://admin:s3cret@influx:8086/velmic?x=1", "http://admin:xxxxx@influx:8086/velmic?x=1"},
      {"http://admin:@influx/", "http://admin:xxxxx@influx/"},
      {"http://admin@influx/", "http://admin@influx/"},
      {"http://influx/", "http://influx/"},
  };
  for (const Case& c : cases) {
    URL u = Parse(c.raw).value;
    EXPECT_EQ(u.Redacted(), c.redacted) << c.raw;
    EXPECT_EQ(u.Redacted().find("s3cret"), std::string::npos) << c.raw;
  }
}

TEST(URL, HostnamePortAndRequestURI) {
  struct Case {
    const char* raw;
    const char* hostname;
    const char* port;
    const char* request_uri;
  };
  const std::vector<Case> cases = {
      {"http://h:8080/a%20b?x=1", "h", "8080", "/a%20b?x=1"},
      {"http://h:/", "h", "", "/"},
      {"http://[::1]:80", "::1", "80", "/"},
      {"http://[::1]", "::1", "", "/"},
      {"http://h/p?", "h", "", "/p?"},
      {"http://h/a%2Fb", "h", "", "/a%2Fb"},
      {"mailto:x@y?s", "", "", "x@y?s"},
  };
  for (const Case& c : cases) {
    URL u = Parse(c.raw).value;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u.Port(), c.port) << c.raw;
    EXPECT_EQ(u.RequestURI(), c.request_uri) << c.raw;
  }
  // The redirect hook's form: the decoded path as opaque target.
  URL hook = Parse("http://h/a%20b?q").value;
  hook.Opaque = hook.Path;
  EXPECT_EQ(hook.RequestURI(), "/a b?q");
  EXPECT_EQ(hook.String(), "http:/a b?q");
  hook.Opaque = "//x";
  EXPECT_EQ(hook.RequestURI(), "http://x?q");
}

TEST(URL, ResolveReferenceRFC3986Examples) {
  struct Case {
    const char* ref;
    const char* want;
  };
  // RFC 3986 section 5.4, base http://a/b/c/d;p?q.
  const std::vector<Case> cases = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // strict parsers: an opaque reference
  };
  URL base = Parse("http://a/b/c/d;p?q").value;
  for (const Case& c : cases) {
    Result<URL> ref = Parse(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref << ": " << ref.error.message();
    EXPECT_EQ(base.ResolveReference(ref.value).String(), c.want) << c.ref;
  }
}

TEST(URL, ResolveReferenceRedirectLocations) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"http://u:p@h:81/a/b?x", "/c%20d", "http://u:p@h:81/c%20d"},
      {"http://h/a/b", "https://o/x/../y", "https://o/y"},
      {"https://h/a", "//o:8080/p", "https://o:8080/p"},
      {"http://h", "p", "http://h/p"},
      {"http://h/a%2Fb/c", "d", "http://h/a%2Fb/d"},
      // An empty reference (a Location without a fragment) keeps the base's.
      {"http://h/a/b?x#f", "", "http://h/a/b?x#f"},
      {"http://h/a?x#f", "#g", "http://h/a?x#g"},
      {"mailto:a@b", "", "mailto:a@b"},
  };
  for (const Case& c : cases) {
    URL base = Parse(c.base).value;
    Result<URL> ref = Parse(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    URL got = base.ResolveReference(ref.value);
    EXPECT_EQ(got.String(), c.want) << c.base << " + " << c.ref;
  }
}

TEST(Query, EscapeAndUnescape) {
  struct Case {
    const char* plain;
    const char* escaped;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b&c", "a+b%26c"},
      {"\xC3\xA9", "%C3%A9"},
      {"=+%\"/?#;:@", "%3D%2B%25%22%2F%3F%23%3B%3A%40"},
      {"\x01\x7f\xff", "%01%7F%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.plain), c.escaped) << c.plain;
    Result<std::string> back = QueryUnescape(c.escaped);
    ASSERT_TRUE(back.ok()) << c.escaped;
    EXPECT_EQ(back.value, c.plain) << c.escaped;
  }
  EXPECT_EQ(QueryUnescape("a%2bb+c%2Bd").value, "a+b c+d");

  for (const char* bad : {"%", "%a", "%zz", "a%g0"}) {
    Result<std::string> r = QueryUnescape(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error.message().rfind("invalid URL escape \"%", 0), 0u) << bad;
  }
}

TEST(Query, PathUnescapeKeepsPlus) {
  EXPECT_EQ(PathUnescape("a%20b+c%2Fd").value, "a b+c/d");
  EXPECT_FALSE(PathUnescape("a%zz").ok());
}

TEST(Query, ParseQueryKeepsValuesInOrderAndSkipsBadPieces) {
  Result<Values> r = ParseQuery("b=2&a=1&b=x+y&&c&d=%C3%A9&e=%zz&f=1");
  EXPECT_EQ(r.error.message(), "invalid URL escape \"%zz\"");
  Values want = {{"a", {"1"}}, {"b", {"2", "x y"}}, {"c", {""}}, {"d", {"\xC3\xA9"}}, {"f", {"1"}}};
  EXPECT_EQ(r.value, want);

  Result<Values> semi = ParseQuery("a=1;b=2&c=3");
  EXPECT_EQ(semi.error.message(), "invalid semicolon separator in query");
  EXPECT_EQ(semi.value, (Values{{"c", {"3"}}}));

  EXPECT_TRUE(ParseQuery("").ok());
}

TEST(Query, EncodeSortsByNameAndEscapes) {
  Values v = {{"q", {"CREATE DATABASE \"velmic\""}}, {"db", {"velmic"}}, {"B", {"1", "2"}},
              {"a b", {""}}, {"\xC3\xA9", {"&="}}};
  EXPECT_EQ(Encode(v),
            "B=1&B=2&a+b=&db=velmic&q=CREATE+DATABASE+%22velmic%22&%C3%A9=%26%3D");
  EXPECT_EQ(Encode({}), "");

  // The sink's form: the URL's own parameters with some replaced.
  URL u = Parse("http://h:8086/velmic?db=old&u=me&p=x%20y").value;
  Values params = ParseQuery(u.RawQuery).value;
  params["db"] = {"velmic"};
  params["q"] = {"SHOW"};
  EXPECT_EQ(Encode(params), "db=velmic&p=x+y&q=SHOW&u=me");
}

}  // namespace
}  // namespace velmic::net
