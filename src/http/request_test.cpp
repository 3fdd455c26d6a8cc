#include "http/request.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/har_builder.h"

namespace velmic::net {
namespace {

using testing::C;
using testing::MakeEntry;

using Values = std::vector<std::string>;

TEST(NewRequest, Builds) {
  struct Case {
    const char* name;
    std::string method, url;
    std::string want_method, want_host, want_scheme;
  } cases[] = {
      {"empty method is GET", "", "http://h.localhost/", "GET", "h.localhost", "http"},
      {"standard method in upper case", "delete", "http://h.localhost/", "DELETE", "h.localhost",
       "http"},
      {"other method kept as written", "purge", "http://h.localhost/", "purge", "h.localhost",
       "http"},
      {"colon without port dropped", "GET", "http://127.0.0.1:/x", "GET", "127.0.0.1", "http"},
      {"ipv6 colon without port", "GET", "http://[::1]:/x", "GET", "[::1]", "http"},
      {"port kept", "GET", "http://127.0.0.1:8080/x", "GET", "127.0.0.1:8080", "http"},
      {"other scheme is built", "GET", "ftp://h.localhost/f", "GET", "h.localhost", "ftp"},
      {"relative is built", "GET", "/only/a/path", "GET", "", ""},
  };
  for (const Case& c : cases) {
    Result<Request> r = NewRequest(c.method, c.url);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    EXPECT_EQ(r.value.Method, c.want_method) << c.name;
    EXPECT_EQ(r.value.URL.Host, c.want_host) << c.name;
    EXPECT_EQ(r.value.Host, c.want_host) << c.name;
    EXPECT_EQ(r.value.URL.Scheme, c.want_scheme) << c.name;
    EXPECT_EQ(r.value.Proto, "HTTP/1.1") << c.name;
    EXPECT_EQ(r.value.Body, nullptr) << c.name;
    EXPECT_EQ(r.value.ContentLength, 0) << c.name;
    EXPECT_TRUE(r.value.Header.empty()) << c.name;
  }
}

TEST(NewRequest, Refuses) {
  struct Case {
    const char* name;
    std::string method, url;
    std::string want_in_error;
  } cases[] = {
      {"blank in method", "GE T", "http://h.localhost/", "net/http: invalid method \"GE T\""},
      {"colon in method", "GET:", "http://h.localhost/", "net/http: invalid method \"GET:\""},
      {"non-ascii method", "G\xc3\xa9T", "http://h.localhost/", "invalid method \"G\xc3\xa9T\""},
      {"bad escape", "GET", "http://h.localhost/%zz", "http://h.localhost/%zz"},
      {"missing scheme", "GET", ":nothing", ":nothing"},
  };
  for (const Case& c : cases) {
    Result<Request> r = NewRequest(c.method, c.url);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error.message().find(c.want_in_error), std::string::npos)
        << c.name << ": " << r.error.message();
  }
}

TEST(StandardMethodCase, UpperCasesOnlyTheNineStandardMethods) {
  struct Case {
    const char* name;
    std::string method, want;
  } cases[] = {
      {"get", "get", "GET"},
      {"head", "head", "HEAD"},
      {"post", "post", "POST"},
      {"put", "put", "PUT"},
      {"delete", "delete", "DELETE"},
      {"options", "options", "OPTIONS"},
      {"patch", "patch", "PATCH"},
      {"trace", "trace", "TRACE"},
      {"connect", "connect", "CONNECT"},
      {"mixed case", "pAtCh", "PATCH"},
      {"already upper case", "OPTIONS", "OPTIONS"},
      {"other method in lower case kept", "purge", "purge"},
      {"other method in mixed case kept", "PropFind", "PropFind"},
      {"a standard method's prefix kept", "ge", "ge"},
      {"longer than a standard method kept", "gets", "gets"},
      {"standard method with a blank kept", "get ", "get "},
      // Only ASCII letters fold: a dotless i is not the I of OPTIONS.
      {"non-ASCII look-alike kept", "optıons", "optıons"},
      {"empty kept", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StandardMethodCase(c.method), c.want) << c.name;
  }
}

TEST(EntryToRequest, SendsStandardMethodsInUpperCase) {
  for (bool unchecked : {false, true}) {
    for (const auto& [archived, sent] : std::vector<std::pair<std::string, std::string>>{
             {"get", "GET"}, {"Post", "POST"}, {"mkcol", "mkcol"}}) {
      har::Entry e = MakeEntry(archived, "http://h.localhost/");
      Result<Request> r = unchecked ? EntryToRequestUnchecked(e) : EntryToRequest(e);
      ASSERT_TRUE(r.ok()) << archived;
      EXPECT_EQ(r.value.Method, sent) << archived << (unchecked ? " unchecked" : "");
    }
  }
}

TEST(EntryToRequest, KeepsOnlyHeadersThatPassBothTests) {
  har::Entry e = MakeEntry("GET", "http://h.localhost/",
                           {{"accept", "text/html", ""},
                            {":authority", "h.localhost", ""},
                            {"", "no name", ""},
                            {"X-Lf", "a\nb", ""},
                            {"X-Nul", std::string("a\0b", 3), ""},
                            {"X-Empty", "", ""},
                            {"X-Utf8", "\xc3\xa9", ""},
                            {"X-Tab", "a\tb", ""},
                            {"x-multi", "1", ""},
                            {"X-MULTI", "2", ""},
                            {"bad name", "v", ""},
                            {"Host", "other.localhost", ""}});
  Result<Request> r = EntryToRequest(e);
  ASSERT_TRUE(r.ok()) << r.error.message();
  Header want = {{"Accept", {"text/html"}}, {"X-Empty", {""}},       {"X-Utf8", {"\xc3\xa9"}},
                 {"X-Tab", {"a\tb"}},       {"X-Multi", {"1", "2"}}, {"Host", {"other.localhost"}}};
  EXPECT_EQ(r.value.Header, want);
  EXPECT_EQ(r.value.Host, "h.localhost");
}

TEST(EntryToRequest, UncheckedVariantAddsEveryHeader) {
  har::Entry e = MakeEntry("GET", "http://h.localhost/",
                           {{":authority", "h.localhost", ""},
                            {"x-lf", "a\nb", ""},
                            {"", "v", ""},
                            {"accept", "*/*", ""}},
                           {C("a", "1")});
  Result<Request> r = EntryToRequestUnchecked(e);
  ASSERT_TRUE(r.ok()) << r.error.message();
  Header want = {{":authority", {"h.localhost"}},
                 {"X-Lf", {"a\nb"}},
                 {"", {"v"}},
                 {"Accept", {"*/*"}},
                 {"Cookie", {"a=1"}}};
  EXPECT_EQ(r.value.Header, want);
}

TEST(EntryToRequest, CreationErrorTouchesNothing) {
  for (bool unchecked : {false, true}) {
    har::Entry e = MakeEntry("GE T", "http://h.localhost/", {{"Accept", "*/*", ""}}, {C("a", "1")});
    Result<Request> r = unchecked ? EntryToRequestUnchecked(e) : EntryToRequest(e);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.message(), "net/http: invalid method \"GE T\"");
    EXPECT_TRUE(r.value.Header.empty());
  }
}

TEST(EntryToRequest, EachCookieOnceTheArchivedHeaderFirst) {
  struct Case {
    const char* name;
    std::vector<har::NVP> headers;
    std::vector<har::Cookie> cookies;
    Values want;  // the Cookie header's values
    bool want_warning = false;
  } cases[] = {
      {"header and cookies: the header",
       {{"Cookie", "b=2;a=1", ""}},
       {C("a", "1"), C("b", "2")},
       {"b=2;a=1"}},
      {"header without a list", {{"Cookie", "x=1", ""}}, {}, {"x=1"}},
      {"cookies only", {}, {C("a", "1"), C("b", "2")}, {"a=1; b=2"}},
      {"archived values joined, the list unused",
       {{"cookie", "x=1", ""}, {"COOKIE", "y=2", ""}},
       {C("a", "1")},
       {"x=1; y=2"}},
      {"blank archived values left out of the join",
       {{"Cookie", "", ""}, {"Cookie", "x=1", ""}, {"Cookie", " \t", ""}, {"Cookie", "y=2", ""}},
       {},
       {"x=1; y=2"}},
      {"empty archived value: the list", {{"Cookie", "", ""}}, {C("a", "1")}, {"a=1"}},
      {"blank archived value and no list: no header", {{"Cookie", " ", ""}}, {}, {}},
      {"header refused by the value test: the list",
       {{"Cookie", "x=1\nX-Injected: 1", ""}},
       {C("a", "1")},
       {"a=1"}},
      {"empty name", {}, {C("", "v")}, {"=v"}},
      {"bad byte in a listed cookie warns", {}, {C("a", "x;y")}, {"a=xy"}, true},
      {"bad byte in an unused list: no warning",
       {{"Cookie", "a=xy", ""}},
       {C("a", "x;y")},
       {"a=xy"}},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    Result<Request> r =
        EntryToRequest(MakeEntry("GET", "http://h.localhost/", c.headers, c.cookies));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << c.name;
    auto it = r.value.Header.find("Cookie");
    EXPECT_EQ(it == r.value.Header.end() ? Values{} : it->second, c.want) << c.name;
    EXPECT_EQ(err.find("in Cookie.Value") != std::string::npos, c.want_warning)
        << c.name << ": " << err;
  }
}

TEST(EntryToRequest, UncheckedVariantKeepsTheArchivedCookieHeaderToo) {
  Result<Request> r = EntryToRequestUnchecked(
      MakeEntry("GET", "http://h.localhost/", {{"Cookie", "x=1", ""}, {"cookie", "y=\x01", ""}},
                {C("a", "1")}));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.Header["Cookie"], Values{"x=1; y=\x01"});
}

TEST(AddCookie, SanitizesAndQuotes) {
  struct Case {
    const char* name;
    std::string cookie_name, value;
    std::string want;
    std::string warned_byte;  // "" when no warning is wanted
  } cases[] = {
      {"plain", "a", "1", "a=1", ""},
      {"blank at end quoted", "a", "x ", "a=\"x \"", ""},
      {"blank at start quoted", "a", " x", "a=\" x\"", ""},
      {"comma at end quoted", "a", "x,", "a=\"x,\"", ""},
      {"blank inside not quoted", "a", "x y", "a=x y", ""},
      {"empty value", "a", "", "a=", ""},
      {"semicolon dropped", "a", "x;y", "a=xy", "';'"},
      {"double quote dropped", "a", "\"x\"", "a=x", "'\"'"},
      {"backslash dropped", "a", "x\\y", "a=xy", "'\\\\'"},
      {"first bad byte named, all dropped", "a", "x\ty;z", "a=xyz", "'\\t'"},
      {"non-ascii dropped", "a", "caf\xc3\xa9", "a=caf", "'\\xc3'"},
      {"dropping can leave a blank to quote", "a", "x \x01", "a=\"x \"", "'\\x01'"},
      {"line breaks in the name", "a\r\nb", "1", "a--b=1", ""},
  };
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const Case& c : cases) {
    Request req;
    ::testing::internal::CaptureStderr();
    AddCookie(req, c.cookie_name, c.value);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(req.Header["Cookie"], Values{c.want}) << c.name;
    if (c.warned_byte.empty()) {
      EXPECT_EQ(err, "") << c.name;
      continue;
    }
    EXPECT_TRUE(std::regex_search(err, stamp)) << c.name << ": " << err;
    std::string want_tail =
        "velmic: invalid byte " + c.warned_byte + " in Cookie.Value; dropping invalid bytes\n";
    ASSERT_GE(err.size(), want_tail.size()) << c.name;
    EXPECT_EQ(err.substr(20), want_tail) << c.name;
  }
}

TEST(RequestCookies, ReadsEveryCookieValueInOrder) {
  Request req;
  req.Header["Cookie"] = {"a=1; b=2", " c=\"3\" ; ;bad name=4"};
  std::vector<HttpCookie> got = RequestCookies(req);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const HttpCookie& c : got) pairs.emplace_back(c.Name, c.Value);
  EXPECT_EQ(pairs,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_TRUE(RequestCookies(Request{}).empty());
}

}  // namespace
}  // namespace velmic::net

namespace velmic::net {
namespace {

using testing::P;

TEST(EntryToRequest, CarriesTheRecordedBodyAndItsType) {
  auto entry = [](std::string method, std::string mime, std::string text,
                  std::vector<har::PostParam> params, std::vector<har::NVP> headers = {}) {
    har::Entry e = MakeEntry(std::move(method), "http://h.localhost/", std::move(headers), {},
                             std::move(text));
    e.Request.PostData.MimeType = std::move(mime);
    e.Request.PostData.Params = std::move(params);
    return e;
  };
  struct Case {
    const char* name;
    har::Entry entry;
    std::string want_body;  // "" for none
    Values want_type;
  } cases[] = {
      {"text wins over parameters", entry("POST", "text/plain", "t=1", {P("p", "2")}), "t=1",
       {"text/plain"}},
      {"parameters form-encoded",
       entry("POST", "application/x-www-form-urlencoded", "",
             {P("a b", "c&d=\xc3\xa9"), P("x", "")}),
       "a+b=c%26d%3D%C3%A9&x=", {"application/x-www-form-urlencoded"}},
      {"multipart parts framed by the recorded boundary",
       entry("PUT", "multipart/form-data; boundary=XyZ", "",
             {P("f", "v"), P("up", "data", "a\".txt", "text/plain")}),
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a%22.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\ndata\r\n--XyZ--\r\n",
       {"multipart/form-data; boundary=XyZ"}},
      {"multipart without a boundary: no body, no type added",
       entry("POST", "multipart/form-data", "", {P("f", "v")}), "", {}},
      {"the archived type stays the only one",
       entry("POST", "text/plain", "x", {}, {{"content-type", "application/json", ""}}), "x",
       {"application/json"}},
      {"no type at all", entry("DELETE", "", "x", {}), "x", {}},
      {"a type that is no header value is not added", entry("POST", "text/\nplain", "x", {}), "x",
       {}},
      {"HEAD carries none", entry("head", "text/plain", "x", {}), "", {}},
      {"no type without a body", entry("POST", "application/json", "", {}), "", {}},
  };
  for (const Case& c : cases) {
    Result<Request> r = EntryToRequest(c.entry);
    ASSERT_TRUE(r.ok()) << c.name;
    if (c.want_body.empty()) {
      EXPECT_EQ(r.value.Body, nullptr) << c.name;
      EXPECT_EQ(r.value.ContentLength, 0) << c.name;
    } else {
      ASSERT_NE(r.value.Body, nullptr) << c.name;
      EXPECT_EQ(*r.value.Body, c.want_body) << c.name;
      EXPECT_EQ(r.value.ContentLength, static_cast<int64_t>(c.want_body.size())) << c.name;
    }
    auto type = r.value.Header.find("Content-Type");
    EXPECT_EQ(type == r.value.Header.end() ? Values{} : type->second, c.want_type) << c.name;
    EXPECT_EQ(RecordedBodyOf(c.entry.Request).bytes(), c.want_body) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net
