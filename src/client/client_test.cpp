#include "client/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/har_builder.h"

namespace velmic::net {
namespace {

using testing::C;
using testing::MakeEntry;

// Answers from a script and records every hop it was given.  An empty script
// answers 200.
class ScriptedTransport : public Transport {
 public:
  struct Hop {
    WireRequest req;
    BodyMode mode;
  };

  Result<WireResponse> RoundTrip(const WireRequest& req, BodyMode mode, BodyWriter*) override {
    hops.push_back({req, mode});
    if (script.empty()) return {Ok(200), Error()};
    Result<WireResponse> next = script.front();
    script.pop_front();
    return next;
  }

  static WireResponse Ok(int status, HeaderLines headers = {}) {
    WireResponse r;
    r.status = status;
    r.proto = "HTTP/1.1";
    r.headers = std::move(headers);
    return r;
  }
  void Answer(int status, HeaderLines headers = {}) {
    script.push_back({Ok(status, std::move(headers)), Error()});
  }
  void Fail(std::string cause) { script.push_back({{}, Error(std::move(cause))}); }

  std::vector<Hop> hops;
  std::deque<Result<WireResponse>> script;
};

// A hop as HTTP/1.1 would carry it.
std::string Render(const WireRequest& w) {
  std::string out = w.method + " " + w.target + " HTTP/1.1\r\nHost: " + w.host + "\r\n";
  for (const auto& [name, value] : w.headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// Sends an entry the way run does, over `t`.
Result<Response> Replay(const har::Entry& e, ScriptedTransport& t, bool unchecked = false) {
  Result<Request> req = unchecked ? EntryToRequestUnchecked(e) : EntryToRequest(e);
  EXPECT_TRUE(req.ok()) << req.error.message();
  Client client = NewReplayClient(req.value, &t);
  return Do(client, req.value, BodyMode::kClose);
}

const char kUA[] = "User-Agent: velmic/0.1.0-dev\r\n";
const char kGzip[] = "Accept-Encoding: gzip\r\n";

TEST(Client, FirstHopOnTheWire) {
  struct Case {
    const char* name;
    har::Entry entry;
    std::string want;
    bool decode_gzip = true;
  } cases[] = {
      {"archived cookie header and list: the header once",
       MakeEntry("GET", "http://h.localhost/", {{"Cookie", "b=2; a=1", ""}},
                 {C("a", "1"), C("b", "2")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: b=2; a=1\r\n" +
           kGzip + "\r\n"},
      {"header bytes kept, the list's other spelling unused",
       MakeEntry("GET", "http://h.localhost/", {{"cookie", "a=\"q\";b=2", ""}},
                 {C("a", "q"), C("b", "2"), C("c", "3")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: a=\"q\";b=2\r\n" +
           kGzip + "\r\n"},
      {"a header line per cookie joined into one",
       MakeEntry("GET", "http://h.localhost/", {{"cookie", "a=1", ""}, {"cookie", "b=2", ""}},
                 {C("a", "1"), C("b", "2")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: a=1; b=2\r\n" +
           kGzip + "\r\n"},
      {"blank archived header: the list once",
       MakeEntry("GET", "http://h.localhost/", {{"Cookie", " ", ""}}, {C("a", "1")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: a=1\r\n" + kGzip +
           "\r\n"},
      {"cookies without a header, once",
       MakeEntry("GET", "http://h.localhost/", {}, {C("a", "1"), C("b", "2")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: a=1; b=2\r\n" +
           kGzip + "\r\n"},
      {"same name twice: both as recorded",
       MakeEntry("GET", "http://h.localhost/", {}, {C("a", "1"), C("a", "2")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: a=1; a=2\r\n" +
           kGzip + "\r\n"},
      {"value ending in a blank is quoted",
       MakeEntry("GET", "http://h.localhost/", {}, {C("a", "x ")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: a=\"x \"\r\n" +
           kGzip + "\r\n"},
      {"semicolon dropped", MakeEntry("GET", "http://h.localhost/", {}, {C("a", "x;y")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: a=xy\r\n" + kGzip +
           "\r\n"},
      {"empty name is sent", MakeEntry("GET", "http://h.localhost/", {}, {C("", "v")}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: =v\r\n" + kGzip +
           "\r\n"},
      {"cookie on a deeper path, once",
       MakeEntry("GET", "http://h.localhost/a/b?q=1", {}, {C("a", "1")}),
       std::string("GET /a/b?q=1 HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Cookie: a=1\r\n" +
           kGzip + "\r\n"},
      {"failing headers left out, empty and utf-8 values kept",
       MakeEntry("GET", "http://h.localhost/",
                 {{":authority", "h.localhost", ""},
                  {"", "x", ""},
                  {"X-Lf", "a\nb", ""},
                  {"X-Empty", "", ""},
                  {"X-Utf8", "\xc3\xa9", ""}}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "X-Empty: \r\n" +
           "X-Utf8: \xc3\xa9\r\n" + kGzip + "\r\n"},
      {"names canonical and sorted, values trimmed, archived Host not sent",
       MakeEntry("get", "http://h.localhost:8080/p",
                 {{"x-b", " \t2\t ", ""},
                  {"accept", "*/*", ""},
                  {"Host", "evil.localhost", ""},
                  {"X-A", "1", ""},
                  {"x-a", "0", ""},
                  {"Content-Length", "12", ""},
                  {"Transfer-Encoding", "chunked", ""},
                  {"Trailer", "X", ""},
                  {"a-b", "3", ""}}),
       std::string("GET /p HTTP/1.1\r\nHost: h.localhost:8080\r\n") + kUA +
           "A-B: 3\r\nAccept: */*\r\nX-A: 1\r\nX-A: 0\r\nX-B: 2\r\n" + kGzip + "\r\n"},
      {"archived User-Agent is used in its place",
       MakeEntry("GET", "http://h.localhost/", {{"X-Z", "z", ""}, {"user-agent", " UA/1 ", ""}}),
       "GET / HTTP/1.1\r\nHost: h.localhost\r\nUser-Agent: UA/1\r\nX-Z: z\r\n" +
           std::string(kGzip) + "\r\n"},
      {"only the first archived User-Agent counts",
       MakeEntry("GET", "http://h.localhost/",
                 {{"User-Agent", "UA/1", ""}, {"User-Agent", "UA/2", ""}}),
       "GET / HTTP/1.1\r\nHost: h.localhost\r\nUser-Agent: UA/1\r\n" + std::string(kGzip) + "\r\n"},
      {"empty archived User-Agent: no line at all",
       MakeEntry("GET", "http://h.localhost/", {{"User-Agent", "", ""}}),
       "GET / HTTP/1.1\r\nHost: h.localhost\r\n" + std::string(kGzip) + "\r\n"},
      {"empty method is GET", MakeEntry("", "http://h.localhost"),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + kGzip + "\r\n"},
      {"POST gets a zero length and no body",
       MakeEntry("POST", "http://h.localhost/f", {{"Content-Type", "text/plain", ""}}),
       std::string("POST /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Content-Length: 0\r\nContent-Type: text/plain\r\n" + kGzip + "\r\n"},
      {"PUT gets a zero length", MakeEntry("PUT", "http://h.localhost/f"),
       std::string("PUT /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Content-Length: 0\r\n" +
           kGzip + "\r\n"},
      {"DELETE gets no length", MakeEntry("DELETE", "http://h.localhost/f"),
       std::string("DELETE /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + kGzip + "\r\n"},
      {"PATCH gets no length over HTTP/1.1", MakeEntry("PATCH", "http://h.localhost/f"),
       std::string("PATCH /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + kGzip + "\r\n"},
      {"Basic from user info, sorted among the others",
       MakeEntry("GET", "http://us%20er:p%40ss@h.localhost/",
                 {{"Accept", "*/*", ""}, {"X-A", "1", ""}}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Accept: */*\r\nAuthorization: Basic dXMgZXI6cEBzcw==\r\nX-A: 1\r\n" + kGzip + "\r\n"},
      {"user name only", MakeEntry("GET", "http://u@h.localhost/"),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Authorization: Basic dTo=\r\n" + kGzip + "\r\n"},
      {"own Authorization wins over user info",
       MakeEntry("GET", "http://u:p@h.localhost/", {{"authorization", "Bearer t", ""}}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Authorization: Bearer t\r\n" + kGzip + "\r\n"},
      {"empty own Authorization replaced by user info, in its place",
       MakeEntry("GET", "http://u:p@h.localhost/",
                 {{"X-A", "1", ""}, {"Authorization", "", ""}, {"Accept", "*/*", ""}}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Accept: */*\r\nAuthorization: Basic dTpw\r\nX-A: 1\r\n" + kGzip + "\r\n"},
      {"archived Accept-Encoding sent as it is",
       MakeEntry("GET", "http://h.localhost/", {{"Accept-Encoding", "gzip, br", ""}}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Accept-Encoding: gzip, br\r\n\r\n",
       false},
      {"Range asks for no gzip",
       MakeEntry("GET", "http://h.localhost/", {{"Range", "bytes=0-1", ""}}),
       std::string("GET / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Range: bytes=0-1\r\n\r\n",
       false},
      {"HEAD asks for no gzip", MakeEntry("HEAD", "http://h.localhost/"),
       std::string("HEAD / HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "\r\n", false},
      {"colon without port", MakeEntry("GET", "http://127.0.0.1:/x"),
       std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n") + kUA + kGzip + "\r\n"},
      {"archive escaping kept, user info never in the target",
       MakeEntry("GET", "http://u:p@h.localhost/a%2Fb/%7e?x=%20&y"),
       std::string("GET /a%2Fb/%7e?x=%20&y HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Authorization: Basic dTpw\r\n" + kGzip + "\r\n"},
      {"fragment never sent", MakeEntry("GET", "http://h.localhost/p#frag"),
       std::string("GET /p HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + kGzip + "\r\n"},
      {"ipv6 zone left out of Host", MakeEntry("GET", "http://[fe80::1%25eth0]:8080/"),
       std::string("GET / HTTP/1.1\r\nHost: [fe80::1]:8080\r\n") + kUA + kGzip + "\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    ::testing::internal::CaptureStderr();
    Result<Response> r = Replay(c.entry, t);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    ASSERT_EQ(t.hops.size(), 1u) << c.name;
    EXPECT_EQ(Render(t.hops[0].req), c.want) << c.name;
    EXPECT_EQ(t.hops[0].req.decode_gzip, c.decode_gzip) << c.name;
    EXPECT_FALSE(t.hops[0].req.target_from_hook) << c.name;
    EXPECT_EQ(t.hops[0].mode, BodyMode::kClose) << c.name;
  }
}

// The recorded body goes out with its length, for any method that carries
// one; the Content-Type is the archived one, else the post data's type.
TEST(Client, RecordedBodyOnTheWire) {
  auto entry = [](std::string method, std::vector<har::NVP> headers, std::string text,
                  std::string mime) {
    har::Entry e = MakeEntry(std::move(method), "http://h.localhost/f", std::move(headers), {},
                             std::move(text));
    e.Request.PostData.MimeType = std::move(mime);
    return e;
  };
  static constexpr char kNulAndUtf8[] = "a\0b \xc3\xa9\xe2\x82\xac";
  const std::string nul_and_utf8(kNulAndUtf8, sizeof kNulAndUtf8 - 1);
  struct Case {
    const char* name;
    har::Entry entry;
    std::string want_head;
    std::string want_body;
  } cases[] = {
      {"POST: its length, the type of the post data",
       entry("POST", {}, "{\"a\":1}", "application/json"),
       std::string("POST /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Content-Length: 7\r\nContent-Type: application/json\r\n" + kGzip + "\r\n",
       "{\"a\":1}"},
      {"the archived Content-Type wins, its length replaced",
       entry("PUT", {{"content-type", "text/x-a", ""}, {"Content-Length", "99", ""}}, "abc",
             "text/plain"),
       std::string("PUT /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Content-Length: 3\r\nContent-Type: text/x-a\r\n" + kGzip + "\r\n",
       "abc"},
      {"DELETE and PATCH carry theirs", entry("DELETE", {}, "x", ""),
       std::string("DELETE /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Content-Length: 1\r\n" +
           kGzip + "\r\n",
       "x"},
      {"PATCH", entry("PATCH", {}, "yz", "text/plain"),
       std::string("PATCH /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Content-Length: 2\r\nContent-Type: text/plain\r\n" + kGzip + "\r\n",
       "yz"},
      {"NUL and non-ASCII bytes exactly", entry("POST", {}, nul_and_utf8, "text/plain"),
       std::string("POST /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
           "Content-Length: 9\r\nContent-Type: text/plain\r\n" + kGzip + "\r\n",
       nul_and_utf8},
      {"an empty text is no body: POST keeps its zero length",
       entry("POST", {}, "", "application/json"),
       std::string("POST /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "Content-Length: 0\r\n" +
           kGzip + "\r\n",
       ""},
      {"HEAD carries none", entry("HEAD", {}, "x", "text/plain"),
       std::string("HEAD /f HTTP/1.1\r\nHost: h.localhost\r\n") + kUA + "\r\n", ""},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    Result<Response> r = Replay(c.entry, t);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    ASSERT_EQ(t.hops.size(), 1u) << c.name;
    EXPECT_EQ(Render(t.hops[0].req), c.want_head) << c.name;
    EXPECT_EQ(t.hops[0].req.body, c.want_body) << c.name;
  }
}

// 307 and 308 send the same request again, body and its type included; the
// other redirects turn a POST into a GET without either.
TEST(Client, RedirectsRepeatTheBodyOnlyFor307And308) {
  struct Case {
    int status;
    std::string method;
    std::string body;
    bool content_type;
  } cases[] = {
      {307, "POST", "{\"a\":1}", true},
      {308, "POST", "{\"a\":1}", true},
      {303, "GET", "", false},
      {302, "GET", "", false},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    t.Answer(c.status, {{"Location", "/next"}});
    har::Entry e = MakeEntry("POST", "http://h.localhost/f", {{"X-A", "1", ""}}, {}, "{\"a\":1}");
    e.Request.PostData.MimeType = "application/json";
    Result<Response> r = Replay(e, t);
    ASSERT_TRUE(r.ok()) << c.status << ": " << r.error.message();
    ASSERT_EQ(t.hops.size(), 2u) << c.status;
    const WireRequest& hop = t.hops[1].req;
    EXPECT_EQ(hop.method, c.method) << c.status;
    EXPECT_EQ(hop.target, "/next") << c.status;
    EXPECT_EQ(hop.body, c.body) << c.status;
    std::string type, length;
    bool archived = false;
    for (const auto& [name, value] : hop.headers) {
      if (name == "Content-Type") type = value;
      if (name == "Content-Length") length = value;
      if (name == "X-A") archived = true;
    }
    EXPECT_EQ(type, c.content_type ? "application/json" : "") << c.status;
    EXPECT_EQ(length, c.body.empty() ? "" : std::to_string(c.body.size())) << c.status;
    EXPECT_FALSE(archived) << c.status;
  }
}

// A Location naming a server the requests were taken away from is followed
// to where they went; other origins are followed as they stand.
TEST(Client, RedirectsToARetargetedOriginFollowTheTarget) {
  Result<Retarget> rule = ParseRetarget("https://shop.localhost=http://127.0.0.1:8080");
  ASSERT_TRUE(rule.ok()) << rule.error.message();
  const Retargets rules = {rule.value};
  ScriptedTransport t;
  t.Answer(302, {{"Location", "https://shop.localhost:443/a%2Fb?q=1"}});
  t.Answer(302, {{"Location", "https://other.localhost/c"}});
  Result<Request> req = EntryToRequest(MakeEntry("GET", "http://127.0.0.1:8080/"));
  ASSERT_TRUE(req.ok());
  Client client = NewReplayClient(req.value, &t);
  client.Targets = &rules;
  Result<Response> r = Do(client, req.value);
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(t.hops.size(), 3u);
  EXPECT_EQ(t.hops[1].req.url.Scheme, "http");
  EXPECT_EQ(t.hops[1].req.host, "127.0.0.1:8080");
  EXPECT_EQ(t.hops[1].req.target, "/a%2Fb?q=1");
  EXPECT_EQ(t.hops[2].req.url.Scheme, "https");
  EXPECT_EQ(t.hops[2].req.host, "other.localhost");
}

TEST(Client, RefusesBeforeSending) {
  struct Case {
    const char* name;
    har::Entry entry;
    bool unchecked;
    std::string want;
  } cases[] = {
      {"ftp", MakeEntry("GET", "ftp://h.localhost/f", {}, {C("a", "1")}), false,
       "Get \"ftp://h.localhost/f\": unsupported protocol scheme \"ftp\""},
      {"no scheme", MakeEntry("GET", "/just/a/path"), false,
       "Get \"/just/a/path\": unsupported protocol scheme \"\""},
      {"no host", MakeEntry("POST", "http:///x"), false,
       "Post \"http:///x\": http: no Host in request URL"},
      {"pseudo header without the tests",
       MakeEntry("GET", "http://h.localhost/", {{":authority", "h", ""}}), true,
       "Get \"http://h.localhost/\": net/http: invalid header field name \":authority\""},
      {"empty name without the tests", MakeEntry("DELETE", "http://h.localhost/", {{"", "x", ""}}),
       true, "Delete \"http://h.localhost/\": net/http: invalid header field name \"\""},
      {"line feed without the tests, value not shown",
       MakeEntry("head", "https://h.localhost/", {{"x-secret", "s\r\nX-Injected: 1", ""}}), true,
       "Head \"https://h.localhost/\": net/http: invalid header field value for \"X-Secret\""},
      {"password hidden in the error", MakeEntry("GET", "ftp://u:secret@h.localhost/"), false,
       "Get \"ftp://u:xxxxx@h.localhost/\": unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    Result<Response> r = Replay(c.entry, t, c.unchecked);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error.message(), c.want) << c.name;
    EXPECT_TRUE(t.hops.empty()) << c.name;
  }
}

TEST(Client, FtpEntryStoresNoCookieInTheJar) {
  Result<Request> req = EntryToRequest(MakeEntry("GET", "ftp://h.localhost/f", {}, {C("a", "1")}));
  ASSERT_TRUE(req.ok());
  EXPECT_TRUE(SeedCookieJar(req.value)->Entries().empty());
  Result<Request> http =
      EntryToRequest(MakeEntry("GET", "http://h.localhost/f", {}, {C("a", "1")}));
  ASSERT_TRUE(http.ok());
  EXPECT_EQ(SeedCookieJar(http.value)->Entries().size(), 1u);
}

TEST(Client, ReplayClientSettings) {
  Result<Request> req = EntryToRequest(MakeEntry("GET", "http://h.localhost/", {}, {C("a", "1")}));
  ASSERT_TRUE(req.ok());
  Client c = NewReplayClient(req.value);
  EXPECT_EQ(c.Transport, nullptr);
  EXPECT_EQ(c.CheckRedirect, &AcceptRedirect);
  ASSERT_NE(c.Jar, nullptr);
  EXPECT_EQ(c.Jar->Entries().size(), 1u);
  EXPECT_EQ(c.Timeout, 0);
}

TEST(Client, TransportErrorNamesMethodAndURL) {
  ScriptedTransport t;
  t.Fail("connection refused");
  Result<Response> r = Replay(MakeEntry("POST", "http://127.0.0.1:1/"), t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.message(), "Post \"http://127.0.0.1:1/\": connection refused");
}

TEST(Client, RedirectTargetKeepsTheServersEscaping) {
  struct Case {
    const char* name;
    std::string url, location;
    std::string want_target, want_host;
  } cases[] = {
      {"escaped blank and ampersand", "http://h.localhost/", "/My%20File.txt?a=%26b",
       "/My%20File.txt?a=%26b", "h.localhost"},
      {"escaped question mark, hash and slash", "http://h.localhost/", "/a%3Fb%23c%2Fd",
       "/a%3Fb%23c%2Fd", "h.localhost"},
      {"needless and lower-case escapes", "http://h.localhost/", "/%7e%41", "/%7e%41",
       "h.localhost"},
      {"escaped line break stays escaped", "http://h.localhost/", "/a%0D%0AX-Injected:%201",
       "/a%0D%0AX-Injected:%201", "h.localhost"},
      {"raw blank escaped", "http://h.localhost/", "/a b", "/a%20b", "h.localhost"},
      {"raw non-ascii escaped, the escape beside kept", "http://h.localhost/", "/caf\xc3\xa9%2F",
       "/caf%C3%A9%2F", "h.localhost"},
      {"bytes no path holds escaped, the escape beside kept", "http://h.localhost/", "/a%2Fb{c}|\"",
       "/a%2Fb%7Bc%7D%7C%22", "h.localhost"},
      {"sub-delims, colon, at and brackets as written", "http://h.localhost/", "/!$&'()*+,;=:@[]",
       "/!$&'()*+,;=:@[]", "h.localhost"},
      {"query as written, a blank in it escaped", "http://h.localhost/",
       "/p?x=%20&y=a b&z={1}&w=%2F", "/p?x=%20&y=a%20b&z={1}&w=%2F", "h.localhost"},
      {"relative, against the escaped previous path", "http://h.localhost/dir%2Fx/page",
       "next%20one", "/dir%2Fx/next%20one", "h.localhost"},
      {"dot segments removed, escapes kept", "http://h.localhost/", "/a/./../b%2Fc/%2E",
       "/b%2Fc/%2E", "h.localhost"},
      {"query only keeps the previous path", "http://h.localhost/dir/a%20b?x=1", "?page=%32",
       "/dir/a%20b?page=%32", "h.localhost"},
      {"absolute, another host", "http://h.localhost/", "http://o.localhost:8080/x%2Fy?q",
       "/x%2Fy?q", "o.localhost:8080"},
      {"absolute with user info", "http://h.localhost/", "http://u:p@o.localhost/x%20y", "/x%20y",
       "o.localhost"},
      {"network path", "http://h.localhost/", "//o.localhost/x%20y#f%20g", "/x%20y", "o.localhost"},
      {"absolute without a path", "http://h.localhost/a", "http://o.localhost", "/", "o.localhost"},
      {"two slashes after the host stay a path", "http://h.localhost/", "/%2Fx", "/%2Fx",
       "h.localhost"},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    t.Answer(302, {{"Location", c.location}});
    Result<Response> r = Replay(MakeEntry("GET", c.url), t);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    ASSERT_EQ(t.hops.size(), 2u) << c.name;
    EXPECT_EQ(t.hops[1].req.target, c.want_target) << c.name;
    EXPECT_EQ(t.hops[1].req.host, c.want_host) << c.name;
    EXPECT_FALSE(t.hops[1].req.target_from_hook) << c.name;
  }
}

TEST(Client, RedirectedHopsNameTheirWholeURL) {
  ScriptedTransport t;
  t.Answer(302, {{"Location", "/a%20b?x=%20"}});
  t.Answer(301, {{"location", "//h.localhost/c%2Fd"}});
  Result<Response> r = Replay(MakeEntry("GET", "http://h.localhost/start"), t);
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(t.hops.size(), 3u);
  EXPECT_EQ(Render(t.hops[1].req),
            std::string("GET /a%20b?x=%20 HTTP/1.1\r\nHost: h.localhost\r\n") + kUA +
                "Referer: http://h.localhost/start\r\n" + kGzip + "\r\n");
  EXPECT_EQ(Render(t.hops[2].req), std::string("GET /c%2Fd HTTP/1.1\r\nHost: h.localhost\r\n") +
                                       kUA + "Referer: http://h.localhost/a%20b?x=%20\r\n" + kGzip +
                                       "\r\n");
  EXPECT_EQ(r.value.StatusCode, 200);
  EXPECT_EQ(r.value.URL, "http://h.localhost/c%2Fd");
}

TEST(Client, RelativeLocationsResolveAgainstThePreviousHop) {
  ScriptedTransport t;
  t.Answer(302, {{"Location", "/dir/a%20b?x=1"}});
  t.Answer(302, {{"Location", "?page=2"}});
  t.Answer(302, {{"Location", "c"}});
  ASSERT_TRUE(Replay(MakeEntry("GET", "http://h.localhost/"), t).ok());
  ASSERT_EQ(t.hops.size(), 4u);
  EXPECT_EQ(t.hops[2].req.target, "/dir/a%20b?page=2");
  EXPECT_EQ(t.hops[2].req.host, "h.localhost");
  EXPECT_EQ(t.hops[3].req.target, "/dir/c");
}

TEST(Client, RedirectFollowingByMethod) {
  struct Case {
    const char* name;
    std::string method;
    int status;
    std::vector<std::string> want_methods;  // of the hops sent
  } cases[] = {
      {"GET 301", "GET", 301, {"GET", "GET"}},
      {"GET 302", "GET", 302, {"GET", "GET"}},
      {"GET 303", "GET", 303, {"GET", "GET"}},
      {"GET 307 keeps the method", "GET", 307, {"GET", "GET"}},
      {"GET 308 keeps the method", "GET", 308, {"GET", "GET"}},
      {"empty method 301", "", 301, {"GET", "GET"}},
      {"HEAD 307 stays HEAD", "HEAD", 307, {"HEAD", "HEAD"}},
      {"POST 302 becomes GET", "POST", 302, {"POST", "GET"}},
      {"POST 303 becomes GET", "POST", 303, {"POST", "GET"}},
      {"POST 301 not followed", "POST", 301, {"POST"}},
      {"POST 307 repeated", "POST", 307, {"POST", "POST"}},
      {"POST 308 repeated", "POST", 308, {"POST", "POST"}},
      {"PUT 303 becomes GET", "PUT", 303, {"PUT", "GET"}},
      {"DELETE 302 not followed", "DELETE", 302, {"DELETE"}},
      {"DELETE 307 repeated", "DELETE", 307, {"DELETE", "DELETE"}},
      {"PATCH 303 not followed", "PATCH", 303, {"PATCH"}},
      {"PATCH 308 repeated", "PATCH", 308, {"PATCH", "PATCH"}},
      {"OPTIONS 301 not followed", "OPTIONS", 301, {"OPTIONS"}},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    t.Answer(c.status, {{"Location", "/next"}});
    Result<Response> r = Replay(MakeEntry(c.method, "http://h.localhost/"), t);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    std::vector<std::string> methods;
    for (const auto& hop : t.hops) methods.push_back(hop.req.method);
    EXPECT_EQ(methods, c.want_methods) << c.name;
    EXPECT_EQ(r.value.StatusCode, c.want_methods.size() == 1 ? c.status : 200) << c.name;
    // The transport must discard exactly the redirect bodies the client follows.
    std::vector<int> want_follow = {307, 308};
    if (c.method == "" || c.method == "GET" || c.method == "HEAD")
      want_follow = {301, 302, 303, 307, 308};
    if (c.method == "POST" || c.method == "PUT") want_follow = {302, 303, 307, 308};
    EXPECT_EQ(t.hops[0].req.redirect_statuses, want_follow) << c.name;
  }
}

// A client told not to follow redirects answers with the first response,
// whatever the method and status, and hands the transport no redirect
// status, so the body is handled as the caller's mode says.
TEST(Client, NotFollowingRedirectsGivesTheFirstResponse) {
  struct Case {
    const char* name;
    std::string method;
    int status;
  } cases[] = {
      {"GET 301", "GET", 301},   {"GET 302", "GET", 302},       {"GET 307", "GET", 307},
      {"HEAD 303", "HEAD", 303}, {"POST 302", "POST", 302},     {"PUT 303", "PUT", 303},
      {"GET 200", "GET", 200},   {"DELETE 302", "DELETE", 302},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    t.Answer(c.status, {{"Location", "/next"}, {"Set-Cookie", "s=1"}});
    Result<Request> req = EntryToRequest(MakeEntry(c.method, "http://h.localhost/a"));
    ASSERT_TRUE(req.ok()) << c.name;
    Client client = NewReplayClient(req.value, &t);
    client.FollowRedirects = false;
    Result<Response> r = Do(client, req.value, BodyMode::kClose);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    EXPECT_EQ(r.value.StatusCode, c.status) << c.name;
    EXPECT_EQ(r.value.URL, "http://h.localhost/a") << c.name;
    EXPECT_EQ(HeaderGet(r.value.Header, "Location"), "/next") << c.name;
    ASSERT_EQ(t.hops.size(), 1u) << c.name;
    EXPECT_EQ(t.hops[0].mode, BodyMode::kClose) << c.name;
    EXPECT_TRUE(t.hops[0].req.redirect_statuses.empty()) << c.name;
  }
}

TEST(Client, PostRedirectCarriesRefererAndJarCookiesOnly) {
  ScriptedTransport t;
  t.Answer(302, {{"Set-Cookie", "s=1; Path=/"}, {"Location", "http://h.localhost/done"}});
  har::Entry e = MakeEntry("POST", "http://h.localhost/form",
                           {{"Cookie", "h=0", ""}, {"X-Archived", "1", ""}, {"Accept", "*/*", ""}},
                           {C("a", "1")});
  Result<Response> r = Replay(e, t);
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(t.hops.size(), 2u);
  // The archived header wins over the cookie list.
  EXPECT_EQ(Render(t.hops[0].req), std::string("POST /form HTTP/1.1\r\nHost: h.localhost\r\n") +
                                       kUA +
                                       "Content-Length: 0\r\nAccept: */*\r\n"
                                       "Cookie: h=0\r\nX-Archived: 1\r\n" +
                                       kGzip + "\r\n");
  // The seeded cookie h was stored with path "/" (from "/form"), the
  // redirect's own s=1 with "/": both apply, in the order stored.
  EXPECT_EQ(Render(t.hops[1].req), std::string("GET /done HTTP/1.1\r\nHost: h.localhost\r\n") +
                                       kUA +
                                       "Cookie: h=0; s=1\r\n"
                                       "Referer: http://h.localhost/form\r\n" +
                                       kGzip + "\r\n");
}

TEST(Client, JarAddsOnlyCookiesTheHopDoesNotCarry) {
  ScriptedTransport t;
  t.Answer(302, {{"Set-Cookie", "a=new"}, {"Location", "/next"}});
  Result<Request> req = NewRequest("GET", "http://h.localhost/");
  ASSERT_TRUE(req.ok());
  HeaderSet(req.value.Header, "Cookie", "a=1; b=2");
  Client client;
  client.Transport = &t;
  client.Jar = SeedCookieJar(req.value);
  client.Jar->SetCookies(req.value.URL, ReadSetCookies({"z=9"}));
  ASSERT_TRUE(Do(client, req.value).ok());
  ASSERT_EQ(t.hops.size(), 2u);
  std::string first = Render(t.hops[0].req);
  EXPECT_NE(first.find("\r\nCookie: a=1; b=2; z=9\r\n"), std::string::npos) << first;
  // The response replaced a's value in the jar, which alone serves the next
  // hop.
  std::string second = Render(t.hops[1].req);
  EXPECT_NE(second.find("\r\nCookie: a=new; b=2; z=9\r\n"), std::string::npos) << second;
}

TEST(Client, SetCookieOnARedirectReachesTheNextHostOnlyWhenItMatches) {
  ScriptedTransport t;
  t.Answer(302, {{"Set-Cookie", "s=1"}, {"set-cookie", "t=2; Path=/x"}, {"Location", "/x/y"}});
  t.Answer(302, {{"Location", "http://other.localhost/x/y"}});
  ASSERT_TRUE(Replay(MakeEntry("GET", "http://h.localhost/"), t).ok());
  ASSERT_EQ(t.hops.size(), 3u);
  // Longer path first.
  EXPECT_EQ(t.hops[1].req.url.Host, "h.localhost");
  std::string hop1 = Render(t.hops[1].req);
  EXPECT_NE(hop1.find("\r\nCookie: t=2; s=1\r\n"), std::string::npos) << hop1;
  std::string hop2 = Render(t.hops[2].req);
  EXPECT_EQ(hop2.find("Cookie:"), std::string::npos) << hop2;
  EXPECT_NE(hop2.find("\r\nHost: other.localhost\r\n"), std::string::npos) << hop2;
}

TEST(Client, RefererLeftOutFromHttpsToHttpAndWithoutUserInfo) {
  struct Case {
    const char* name;
    std::string url, location;
    std::string want_referer;  // "" for none
  } cases[] = {
      {"https to http", "https://h.localhost/a", "http://h.localhost/b", ""},
      {"http to https", "http://h.localhost/a", "https://h.localhost/b", "http://h.localhost/a"},
      {"https to https", "https://h.localhost/a?q=1", "/b", "https://h.localhost/a?q=1"},
      {"user info removed", "http://u:p@h.localhost/a", "/b", "http://h.localhost/a"},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    t.Answer(302, {{"Location", c.location}});
    ASSERT_TRUE(Replay(MakeEntry("GET", c.url), t).ok()) << c.name;
    ASSERT_EQ(t.hops.size(), 2u) << c.name;
    std::string referer;
    for (const auto& [name, value] : t.hops[1].req.headers) {
      if (name == "Referer") referer = value;
    }
    EXPECT_EQ(referer, c.want_referer) << c.name;
  }
}

TEST(Client, RedirectErrors) {
  struct Case {
    const char* name;
    std::vector<Result<WireResponse>> script;
    size_t want_hops;
    std::string want;
  } cases[] = {
      {"missing Location",
       {{ScriptedTransport::Ok(302), Error()}},
       1,
       "Get \"http://h.localhost/a\": 302 response missing Location header"},
      {"empty Location",
       {{ScriptedTransport::Ok(301, {{"Location", ""}}), Error()}},
       1,
       "Get \"http://h.localhost/a\": 301 response missing Location header"},
      {"Location that does not parse",
       {{ScriptedTransport::Ok(303, {{"Location", "/%zz"}}), Error()}},
       1,
       "Get \"http://h.localhost/a\": failed to parse Location header \"/%zz\": "},
      {"error on the redirected hop names its URL",
       {{ScriptedTransport::Ok(302, {{"Location", "/b%20c"}}), Error()},
        {{}, Error("connection refused")}},
       2,
       "Get \"http://h.localhost/b%20c\": connection refused"},
      {"redirect to ftp",
       {{ScriptedTransport::Ok(302, {{"Location", "ftp://h.localhost/"}}), Error()}},
       1,
       "Get \"ftp://h.localhost/\": unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    ScriptedTransport t;
    t.script.assign(c.script.begin(), c.script.end());
    Result<Response> r = Replay(MakeEntry("GET", "http://h.localhost/a"), t);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error.message().substr(0, c.want.size()), c.want)
        << c.name << ": " << r.error.message();
    EXPECT_EQ(t.hops.size(), c.want_hops) << c.name;
  }
}

TEST(Client, StopsAfterTenRedirects) {
  ScriptedTransport t;
  for (int i = 0; i < 20; ++i) t.Answer(302, {{"Location", "/loop"}});
  Result<Response> r = Replay(MakeEntry("GET", "http://h.localhost/"), t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.message(), "Get \"http://h.localhost/loop\": stopped after 10 redirects");
  EXPECT_EQ(t.hops.size(), 10u);

  // Nine redirects and a final answer are fine.
  ScriptedTransport ok;
  for (int i = 0; i < 9; ++i) ok.Answer(302, {{"Location", "/loop"}});
  Result<Response> fine = Replay(MakeEntry("GET", "http://h.localhost/"), ok);
  ASSERT_TRUE(fine.ok()) << fine.error.message();
  EXPECT_EQ(ok.hops.size(), 10u);
}

TEST(Client, HookSeesTheChainAndItsErrorEndsIt) {
  static std::vector<std::string> seen;
  seen.clear();
  struct Hook {
    static Error Fn(Request& r, const std::vector<const Request*>& via) {
      std::string s = r.URL.String() + " via";
      for (const Request* v : via) s += " " + v->URL.String();
      seen.push_back(s);
      if (via.size() == 2) return Error("no more");
      return Error();
    }
  };
  ScriptedTransport t;
  t.Answer(302, {{"Location", "/b"}});
  t.Answer(302, {{"Location", "/c"}});
  Result<Request> req = NewRequest("GET", "http://h.localhost/a");
  ASSERT_TRUE(req.ok());
  Client client;
  client.Transport = &t;
  client.CheckRedirect = &Hook::Fn;
  Result<Response> r = Do(client, req.value);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.message(), "Get \"http://h.localhost/c\": no more");
  EXPECT_EQ(seen, (std::vector<std::string>{"http://h.localhost/b via http://h.localhost/a",
                                            "http://h.localhost/c via http://h.localhost/a "
                                            "http://h.localhost/b"}));
  // No hook and no jar: the target stays escaped, no cookies are kept.
  EXPECT_FALSE(t.hops[1].req.target_from_hook);
}

TEST(Client, FinalResponse) {
  ScriptedTransport t;
  WireResponse gz = ScriptedTransport::Ok(
      404, {{"content-encoding", "gzip"}, {"Content-Length", "20"}, {"x-a", "1"}, {"X-A", "2"}});
  gz.content_length = -1;
  gz.body_bytes = 5;
  t.script.push_back({gz, Error()});
  Result<Response> r = Replay(MakeEntry("GET", "http://h.localhost/p"), t);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.StatusCode, 404);
  EXPECT_TRUE(r.value.Uncompressed);
  EXPECT_EQ(r.value.ContentLength, -1);
  EXPECT_EQ(r.value.Header, (Header{{"X-A", {"1", "2"}}}));
  EXPECT_EQ(r.value.URL, "http://h.localhost/p");

  // With the archive's own Accept-Encoding the coding is the caller's.
  ScriptedTransport t2;
  WireResponse raw =
      ScriptedTransport::Ok(200, {{"Content-Encoding", "gzip"}, {"Content-Length", "20"}});
  raw.content_length = 20;
  t2.script.push_back({raw, Error()});
  Result<Response> r2 =
      Replay(MakeEntry("GET", "http://h.localhost/p", {{"Accept-Encoding", "gzip", ""}}), t2);
  ASSERT_TRUE(r2.ok());
  EXPECT_FALSE(r2.value.Uncompressed);
  EXPECT_EQ(r2.value.ContentLength, 20);
  EXPECT_EQ(HeaderGet(r2.value.Header, "Content-Encoding"), "gzip");
}

}  // namespace
}  // namespace velmic::net
