/*
 * Tests the cookie parsers and CookieJar with GoogleTest. The parser tests feed literal header
 * text and compare single fields or a joined string of name=value pairs. The jar tests mostly go
 * through JarFixture, which parses a URL and Set-Cookie lines, hands both to the jar, and returns
 * what the jar would send as one string, so order counts as well as content. Time is a number in
 * the fixture that a test moves by hand, so expiry is checked to the nanosecond without waiting.
 */
#include "http/cookie_jar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmic::net {
namespace {

// The jar's clock and the times in Entry count nanoseconds, while HttpCookie::Expires counts
// seconds.
constexpr int64_t kSecond = 1'000'000'000;
// 2026-01-01T00:00:00Z.
constexpr int64_t kStart = int64_t{1767225600} * kSecond;

// A failed parse is only recorded, since the ASSERT macros cannot be used in a function that
// returns a value. The test then runs on with whatever r.value holds.
URL MustParse(const char* raw) {
  Result<URL> r = Parse(raw);
  EXPECT_TRUE(r.ok()) << raw << ": " << r.error.message();
  return r.value;
}

// "a=1 b=2": the cookies in the order given.
std::string Pairs(const std::vector<HttpCookie>& cookies) {
  std::string out;
  for (const HttpCookie& c : cookies) {
    if (!out.empty()) out += ' ';
    out += c.Name + "=" + c.Value;
  }
  return out;
}

// A jar on a clock the test moves.
struct JarFixture {
  int64_t now = kStart;
  // The clock reads now through this, so a copied fixture would have a jar still bound to the
  // first object's time.
  CookieJar jar{[this] { return now; }};

  void Set(const char* url, const std::vector<std::string>& lines) {
    jar.SetCookies(MustParse(url), ReadSetCookies(lines));
  }
  // Cookies also removes expired entries and moves LastAccess, so a Get can change what Entries
  // shows afterwards.
  std::string Get(const char* url) { return Pairs(jar.Cookies(MustParse(url))); }
};

// Each want starts with only Name and Value set, so the other fields must keep their defaults
// unless the case changes them: a stray Path or flag fails too.
TEST(ReadSetCookies, NameValueAndAttributes) {
  struct Case {
    const char* name;
    const char* line;
    HttpCookie want;
  };
  auto cookie = [](const char* n, const char* v) {
    HttpCookie c;
    c.Name = n;
    c.Value = v;
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", "id=42", cookie("id", "42")});
  cases.push_back({"quoted value", "id=\"a b\"", cookie("id", "a b")});
  cases.push_back({"empty value", "id=", cookie("id", "")});
  cases.push_back({"blanks trimmed", "  id = 42 ; Path = /x  ", [&] {
                     HttpCookie c = cookie("id", "42");
                     c.Path = "/x";
                     return c;
                   }()});
  cases.push_back({"all attributes", "s=v; Domain=.Example.com; Path=/a; Secure; HttpOnly; SameSite=Lax; Max-Age=60", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.Domain = ".Example.com";
                     c.Path = "/a";
                     c.Secure = true;
                     c.HttpOnly = true;
                     c.SameSite = SameSiteMode::kLax;
                     c.MaxAge = 60;
                     return c;
                   }()});
  cases.push_back({"attribute names any case", "s=v; SECURE; httponly; samesite=STRICT", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.Secure = true;
                     c.HttpOnly = true;
                     c.SameSite = SameSiteMode::kStrict;
                     return c;
                   }()});
  // An unknown value gives kDefault, not kUnset, and is not put in Unparsed, unlike a bad Path,
  // Expires or Max-Age.
  cases.push_back({"unknown samesite", "s=v; SameSite=bogus", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.SameSite = SameSiteMode::kDefault;
                     return c;
                   }()});
  // This is 293 days, 7 hours and 28 minutes into 2026: 1767225600 + 25315200 + 26880 =
  // 1792567680.
  cases.push_back({"expires RFC 1123", "s=v; Expires=Wed, 21 Oct 2026 07:28:00 GMT", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.HasExpires = true;
                     c.Expires = 1792567680;
                     c.RawExpires = "Wed, 21 Oct 2026 07:28:00 GMT";
                     return c;
                   }()});
  cases.push_back({"expires with dashes", "s=v; expires=Thu, 01-Jan-1970 00:00:01 GMT", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.HasExpires = true;
                     c.Expires = 1;
                     c.RawExpires = "Thu, 01-Jan-1970 00:00:01 GMT";
                     return c;
                   }()});
  cases.push_back({"expires leap day", "s=v; Expires=Thu, 29 Feb 2024 23:59:59 UTC", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.HasExpires = true;
                     c.Expires = 1709251199;
                     c.RawExpires = "Thu, 29 Feb 2024 23:59:59 UTC";
                     return c;
                   }()});
  // RawExpires gets the value alone, Unparsed the whole attribute. HasExpires stays false, which
  // keeps Expires = 0 from being read as a date in 1970.
  cases.push_back({"expires not a date", "s=v; Expires=tomorrow", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.RawExpires = "tomorrow";
                     c.Unparsed = {"Expires=tomorrow"};
                     return c;
                   }()});
  // The form is right but the day does not exist; it must be refused, not rolled over to 2 March.
  cases.push_back({"expires 30 February", "s=v; Expires=Mon, 30 Feb 2026 00:00:00 GMT", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.RawExpires = "Mon, 30 Feb 2026 00:00:00 GMT";
                     c.Unparsed = {"Expires=Mon, 30 Feb 2026 00:00:00 GMT"};
                     return c;
                   }()});
  // MaxAge 0 already means that no Max-Age was given, so a written 0 has to become -1; kept as 0
  // it would no longer delete the cookie.
  cases.push_back({"max-age zero deletes", "s=v; Max-Age=0", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.MaxAge = -1;
                     return c;
                   }()});
  cases.push_back({"max-age negative deletes", "s=v; Max-Age=-5", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.MaxAge = -1;
                     return c;
                   }()});
  cases.push_back({"max-age leading zero ignored", "s=v; Max-Age=05", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.Unparsed = {"Max-Age=05"};
                     return c;
                   }()});
  // Twenty digits go past the int64_t limit of 9223372036854775807, so the attribute counts as
  // invalid and MaxAge stays 0; it is neither clamped nor wrapped.
  cases.push_back({"max-age overflow ignored", "s=v; Max-Age=99999999999999999999", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.Unparsed = {"Max-Age=99999999999999999999"};
                     return c;
                   }()});
  // The literal holds a single backslash, which a path may not contain. Only this attribute is
  // lost: the Domain after it is still read.
  cases.push_back({"attribute with bad value ignored", "s=v; Path=/a\\b; Domain=x.com", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.Domain = "x.com";
                     c.Unparsed = {"Path=/a\\b"};
                     return c;
                   }()});
  cases.push_back({"empty attributes skipped", "s=v;;  ; Secure", [&] {
                     HttpCookie c = cookie("s", "v");
                     c.Secure = true;
                     return c;
                   }()});
  for (Case& c : cases) {
    std::vector<HttpCookie> got = ReadSetCookies({c.line});
    ASSERT_EQ(got.size(), 1u) << c.name;
    const HttpCookie& g = got[0];
    const HttpCookie& w = c.want;
    EXPECT_EQ(g.Name, w.Name) << c.name;
    EXPECT_EQ(g.Value, w.Value) << c.name;
    EXPECT_EQ(g.Path, w.Path) << c.name;
    EXPECT_EQ(g.Domain, w.Domain) << c.name;
    EXPECT_EQ(g.HasExpires, w.HasExpires) << c.name;
    EXPECT_EQ(g.Expires, w.Expires) << c.name;
    EXPECT_EQ(g.RawExpires, w.RawExpires) << c.name;
    EXPECT_EQ(g.MaxAge, w.MaxAge) << c.name;
    EXPECT_EQ(g.Secure, w.Secure) << c.name;
    EXPECT_EQ(g.HttpOnly, w.HttpOnly) << c.name;
    EXPECT_EQ(g.SameSite, w.SameSite) << c.name;
    EXPECT_EQ(g.Unparsed, w.Unparsed) << c.name;
    // Raw is the line as passed in: the "blanks trimmed" case still has its outer blanks here.
    EXPECT_EQ(g.Raw, c.line) << c.name;
  }
}

// A bad line is dropped by itself, so k and k6 survive. In k=a;b the b is an attribute, not part
// of the value. In k5 the quote has no partner, so it stays in the value and makes it invalid.
TEST(ReadSetCookies, SkipsMalformedLinesKeepsOthersInOrder) {
  std::vector<std::string> lines = {
      "",                     // blank
      "novalue",              // no "="
      "=v",                   // empty name
      "a b=1",                // blank in name
      "a:b=1",                // separator in name
      "\xC3\xA9=1",           // non-ASCII name
      "k=a;b",                // fine: the value ends at ";"
      "k2=a\"b",              // quote inside the value
      "k3=a\\b",              // backslash
      "k4=\xC3\xA9",          // non-ASCII value
      "k5=\"unterminated",    // a lone quote is not a pair
      "k6=x",
  };
  EXPECT_EQ(Pairs(ReadSetCookies(lines)), "k=a k6=x");
}

// Quotes are removed once: c="""" loses its outer pair, and the two quotes left are invalid bytes,
// so the piece is skipped, while b="" becomes an empty value and stays. The name is checked
// untrimmed, so "a =1" fails on its blank; ReadSetCookies would trim it.
TEST(ReadCookies, PiecesOfTheCookieHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"two pairs", {"a=1; b=2"}, "a=1 b=2"},
      {"several values in order", {"b=2", " a=1 ;c=3 "}, "b=2 a=1 c=3"},
      {"no equals gives empty value", {"flag; a=1"}, "flag= a=1"},
      {"empty pieces skipped", {";; a=1 ;;"}, "a=1"},
      {"quotes removed once", {"a=\"x\"; b=\"\"; c=\"\"\"\""}, "a=x b="},
      {"lone quote kept invalid", {"a=\"; b=2"}, "b=2"},
      {"value keeps later equals", {"a=x=y"}, "a=x=y"},
      {"empty name skipped", {"=1; a=2"}, "a=2"},
      {"name is not trimmed", {"a =1; b=2"}, "b=2"},
      {"bad value bytes skipped", {"a=x\\y; b=\xC3\xA9; c=\x7f; d=ok"}, "d=ok"},
      {"blanks inside value kept", {"a=x y"}, "a=x y"},
      {"same name twice kept", {"a=1; a=2"}, "a=1 a=2"},
      {"empty header", {""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pairs(ReadCookies(c.values)), c.want) << c.name;
  }
}

// Labels are converted one by one: in the last case only the middle one gets the prefix. The
// literal for the second case is split after \xBC because a hex escape takes in all hex digits
// that follow, and the c of "cher" is one.
TEST(ToASCIIHost, PunycodeLabels) {
  struct Case {
    const char* host;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"www.example.com", "www.example.com"},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"m\xC3\xBC" "nchen.de", "xn--mnchen-3ya.de"},
      // RFC 3492 section 7.1, samples (A) and (B).
      {"\xD9\x84\xD9\x8A\xD9\x87\xD9\x85\xD8\xA7\xD8\xA8\xD8\xAA\xD9\x83\xD9\x84\xD9\x85\xD9\x88"
       "\xD8\xB4\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\x9F",
       "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D\xE8\xAF\xB4\xE4"
       "\xB8\xAD\xE6\x96\x87",
       "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"a.\xE2\x98\x83.b", "a.xn--n3h.b"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ToASCIIHost(c.host);
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(r.value, c.want);
  }
}

// The default path of /p is /, so a request for / gets these cookies. Storing a=2 a second later
// must change the entry with sequence 0 and keep its creation time; a new entry would sort after
// b.
TEST(CookieJar, LaterValueReplacesEarlierKeepingItsPlace) {
  JarFixture f;
  URL u = MustParse("http://h.example/p");
  f.jar.SetCookies(u, ReadCookies({"a=1; b=1"}));
  f.now += kSecond;
  f.jar.SetCookies(u, ReadCookies({"a=2"}));
  EXPECT_EQ(f.Get("http://h.example/"), "a=2 b=1");
  ASSERT_EQ(f.jar.Entries().size(), 2u);
  const CookieJar::Entry& a = f.jar.Entries()[0];
  EXPECT_EQ(a.Name, "a");
  EXPECT_EQ(a.Creation, kStart);
  EXPECT_EQ(a.SeqNum, 0u);
  EXPECT_EQ(a.LastAccess, kStart + kSecond);

  // Seeding from a request that carries the same name twice.
  JarFixture seeded;
  // Both pairs arrive in one call, so the second must find the entry the first has just made.
  seeded.jar.SetCookies(u, ReadCookies({"a=1; a=2"}));
  EXPECT_EQ(seeded.Get("http://h.example/"), "a=2");
  EXPECT_EQ(seeded.jar.Entries().size(), 1u);
}

// Sort keys in turn: deep has the longest path, /a/b. mid and mid2 share /a, and mid is a second
// older. root1 and root0 share /, and root1 keeps its creation time when replaced, so it stays
// ahead.
TEST(CookieJar, OrderLongerPathFirstThenFirstStored) {
  JarFixture f;
  f.Set("http://h.example/", {"root1=1", "deep=1; Path=/a/b", "mid=1; Path=/a"});
  f.now += kSecond;
  f.Set("http://h.example/", {"root0=1; Path=/", "mid2=1; Path=/a"});
  // Replacing root1 later must not move it behind root0.
  f.now += kSecond;
  f.Set("http://h.example/", {"root1=2"});
  EXPECT_EQ(f.Get("http://h.example/a/b/c"), "deep=1 mid=1 mid2=1 root1=2 root0=1");
  // The dump lists first-stored order.
  std::vector<std::string> names;
  for (const auto& e : f.jar.Entries()) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"root1", "deep", "mid", "root0", "mid2"}));
}

// The default path /dir matches /dir and /dir/page but not /dirt, where no slash follows the
// prefix. The cookie named slash has the longer /dir/, so it comes first but is not sent to /dir.
// All five are stored at the same time, so equal path lengths fall back to the order of the lines.
TEST(CookieJar, DomainAndPathMatching) {
  JarFixture f;
  f.Set("http://www.example.com/dir/page", {
                                              "host=1",                             // host-only, path /dir
                                              "dom=1; Domain=example.com; Path=/",  // domain cookie
                                              "dot=1; Domain=.EXAMPLE.com; Path=/",
                                              "slash=1; Path=/dir/",
                                              "nopath=1; Path=relative",  // default path /dir
                                          });
  struct Case {
    const char* url;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"http://www.example.com/dir/page", "slash=1 host=1 nopath=1 dom=1 dot=1"},
      {"http://www.example.com/dir", "host=1 nopath=1 dom=1 dot=1"},
      {"http://www.example.com/dirt", "dom=1 dot=1"},
      {"http://www.example.com", "dom=1 dot=1"},
      {"http://WWW.EXAMPLE.COM.:8080/dir/", "slash=1 host=1 nopath=1 dom=1 dot=1"},
      {"https://www.example.com/dir/x", "slash=1 host=1 nopath=1 dom=1 dot=1"},
      {"http://example.com/dir/x", "dom=1 dot=1"},
      {"http://a.b.example.com/dir/x", "dom=1 dot=1"},
      {"http://badexample.com/", ""},
      {"http://www.example.org/dir/x", ""},
      {"ftp://www.example.com/dir/x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Get(c.url), c.want) << c.url;

  // Stored domains are in lower case without the leading dot, so .EXAMPLE.com is kept as
  // example.com. HostOnly records whether other hosts below the domain are shut out.
  for (const auto& e : f.jar.Entries()) {
    if (e.Name == "host" || e.Name == "slash" || e.Name == "nopath") {
      EXPECT_TRUE(e.HostOnly) << e.Name;
      EXPECT_EQ(e.Domain, "www.example.com") << e.Name;
    } else {
      EXPECT_FALSE(e.HostOnly) << e.Name;
      EXPECT_EQ(e.Domain, "example.com") << e.Name;
    }
  }
}

TEST(CookieJar, RejectsDomainsTheHostMayNotSet) {
  struct Case {
    const char* name;
    const char* url;
    const char* line;
    bool stored;
    bool host_only;
  };
  const std::vector<Case> cases = {
      {"other site", "http://www.example.com/", "a=1; Domain=example.org", false, false},
      {"suffix without dot", "http://badexample.com/", "a=1; Domain=example.com", false, false},
      {"subdomain of host", "http://example.com/", "a=1; Domain=www.example.com", false, false},
      {"top-level label", "http://www.example.com/", "a=1; Domain=com", false, false},
      {"single label equal to host", "http://localhost/", "a=1; Domain=localhost", true, true},
      {"only a dot", "http://www.example.com/", "a=1; Domain=.", false, false},
      {"two dots", "http://www.example.com/", "a=1; Domain=..example.com", false, false},
      {"trailing dot", "http://www.example.com/", "a=1; Domain=example.com.", false, false},
      {"host itself", "http://www.example.com/", "a=1; Domain=www.example.com", true, false},
      {"IP equal", "http://127.0.0.1:8080/", "a=1; Domain=127.0.0.1", true, true},
      {"IP with dot", "http://127.0.0.1/", "a=1; Domain=.127.0.0.1", false, false},
      {"IP suffix", "http://10.0.0.1/", "a=1; Domain=0.0.1", false, false},
      {"IPv6 other", "http://[::1]/", "a=1; Domain=example.com", false, false},
      {"IPv6 host-only", "http://[::1]:81/", "a=1", true, true},
      {"no host", "http:///p", "a=1", false, false},
      {"not http", "ftp://www.example.com/", "a=1", false, false},
      {"scheme-less", "//www.example.com/", "a=1", false, false},
  };
  for (const Case& c : cases) {
    JarFixture f;
    f.Set(c.url, {c.line});
    ASSERT_EQ(f.jar.Entries().size(), c.stored ? 1u : 0u) << c.name;
    if (c.stored) {
      EXPECT_EQ(f.jar.Entries()[0].HostOnly, c.host_only) << c.name;
    }
  }
}

// Storing and fetching must reduce a host to the same text, or a cookie would be lost between two
// spellings of one host. The escaped name is decoded first and then put in its xn-- form. Port and
// scheme do not separate cookies: one set over http on port 9 is sent over https without a port.
TEST(CookieJar, HostIsCanonicalized) {
  struct Case {
    const char* set_url;
    const char* get_url;
    const char* domain;
  };
  const std::vector<Case> cases = {
      {"http://WWW.Example.COM.:8080/", "http://www.example.com/", "www.example.com"},
      {"http://[::1]/", "http://[::1]:8080/", "::1"},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://10.1.2.3:9/", "https://10.1.2.3/", "10.1.2.3"},
  };
  for (const Case& c : cases) {
    JarFixture f;
    f.Set(c.set_url, {"a=1"});
    ASSERT_EQ(f.jar.Entries().size(), 1u) << c.set_url;
    EXPECT_EQ(f.jar.Entries()[0].Domain, c.domain) << c.set_url;
    EXPECT_EQ(f.Get(c.get_url), "a=1") << c.set_url;
  }
  // IP addresses are not domains: no subdomain matching.
  JarFixture ip;
  ip.Set("http://1.2.3.4/", {"a=1"});
  EXPECT_EQ(ip.Get("http://5.1.2.3.4/"), "");
}

// The path is cut just before its last slash: /a/b/ gives /a/b, while /file has only the leading
// slash and gives /. Slashes in the query do not count, so /a/b?x=/y/z gives /a.
TEST(CookieJar, DefaultPath) {
  struct Case {
    const char* url;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"http://h.example", "/"},
      {"http://h.example/", "/"},
      {"http://h.example/file", "/"},
      {"http://h.example/a/b", "/a"},
      {"http://h.example/a/b/", "/a/b"},
      {"http://h.example/a%2Fb/c", "/a/b"},  // the decoded path
      {"http://h.example/a/b?x=/y/z", "/a"},
  };
  for (const Case& c : cases) {
    JarFixture f;
    f.Set(c.url, {"a=1"});
    ASSERT_EQ(f.jar.Entries().size(), 1u) << c.url;
    EXPECT_EQ(f.jar.Entries()[0].Path, c.path) << c.url;
  }
}

TEST(CookieJar, ExpiryOnTheJarsClock) {
  JarFixture f;
  f.Set("http://h.example/", {"short=1; Max-Age=10", "session=1",
                              "dated=1; Expires=Fri, 02 Jan 2026 00:00:00 GMT",
                              "both=1; Max-Age=5; Expires=Fri, 01 Jan 2100 00:00:00 GMT",
                              "past=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  // past is absent because a date not after now deletes instead of storing. The other four share
  // path and creation time, so they come in line order.
  EXPECT_EQ(f.Get("http://h.example/"), "short=1 session=1 dated=1 both=1");
  for (const auto& e : f.jar.Entries()) {
    EXPECT_EQ(e.Persistent, e.Name != "session") << e.Name;
  }
  f.now = kStart + 5 * kSecond;  // Max-Age wins over Expires
  EXPECT_EQ(f.Get("http://h.example/"), "short=1 session=1 dated=1");
  // One nanosecond before its end short is still sent; at exactly kStart + 10 s it is gone, so the
  // expiry time itself lies outside the lifetime.
  f.now = kStart + 10 * kSecond - 1;
  EXPECT_EQ(f.Get("http://h.example/"), "short=1 session=1 dated=1");
  f.now = kStart + 10 * kSecond;
  EXPECT_EQ(f.Get("http://h.example/"), "session=1 dated=1");
  // kStart is midnight on 1 January 2026, so 86400 seconds later is exactly the date given for
  // dated.
  f.now = kStart + 86400 * kSecond;
  EXPECT_EQ(f.Get("http://h.example/"), "session=1");
  EXPECT_EQ(f.jar.Entries().size(), 1u);  // expired ones are gone

  // Deleting: Max-Age=0, a negative one, or a past date remove the stored
  // cookie of the same name, domain and path only.
  f.Set("http://h.example/", {"x=1", "y=1", "z=1", "keep=1; Path=/a"});
  // The line for keep has no Path, so it names a cookie at / and leaves the stored one at /a
  // alone.
  f.Set("http://h.example/", {"x=; Max-Age=0", "y=; Max-Age=-1",
                              "z=; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "keep=; Max-Age=0"});
  EXPECT_EQ(f.Get("http://h.example/a"), "keep=1 session=1");

  // Huge lifetimes saturate instead of wrapping into the past.
  f.Set("http://h.example/", {"forever=1; Max-Age=9223372036854775807",
                              "far=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"});
  // An int64_t count of nanoseconds ends in the year 2262, so turning either lifetime into
  // nanoseconds would overflow without the limit. keep is absent because / does not lie under /a.
  EXPECT_EQ(f.Get("http://h.example/"), "session=1 forever=1 far=1");
}

TEST(CookieJar, SecureCookiesOnlyOverHTTPS) {
  JarFixture f;
  f.Set("https://h.example/", {"s=1; Secure", "p=1"});
  // A secure cookie set over plain http is kept too (as the usual jars do);
  // it is still only sent over https.
  f.Set("http://h.example/", {"s2=1; Secure; HttpOnly"});
  EXPECT_EQ(f.Get("https://h.example/"), "s=1 p=1 s2=1");
  EXPECT_EQ(f.Get("http://h.example/"), "p=1");
  // Entries are in first-stored order, so index 2 is s2, the one set over http.
  EXPECT_TRUE(f.jar.Entries()[2].HttpOnly);
}

TEST(CookieJar, NothingStoredForEmptyList) {
  JarFixture f;
  f.jar.SetCookies(MustParse("http://h.example/"), {});
  EXPECT_TRUE(f.jar.Entries().empty());
  EXPECT_EQ(f.Get("http://h.example/"), "");
}

}  // namespace
}  // namespace velmic::net
