/*
 * Tests the strict HAR check by feeding it small documents and comparing the reported lines, their
 * wording and their order with what is expected. Table cases start from one valid archive, which
 * Changed edits in a single place, and RunCases passes the result to CheckAll. CheckAll runs the
 * check on the whole text and again on text that arrives in small pieces, so a case also covers
 * values split between reads. Documents that cannot be read as JSON go straight to CheckStrict,
 * because CheckAll expects no error. The date and URL predicates are tested on plain strings. The
 * tests share only constants, so they can run in any order.
 */
#include "har/strict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "har/json_reader.h"

namespace velmic::har {
namespace {

// A small archive that breaks no rule; cases below change one part of it.
const char kValid[] =
    R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},)"
    R"("pages":[{"startedDateTime":"2026-12-01T10:00:00.000Z","id":"p1","title":"T",)"
    R"("pageTimings":{"onContentLoad":1.5,"onLoad":-1}}],)"
    R"("entries":[{"pageref":"p1","startedDateTime":"2026-12-01T10:00:00.123+01:00","time":5,)"
    R"("request":{"method":"GET","url":"http://127.0.0.1/a?b=1","httpVersion":"HTTP/1.1",)"
    R"("cookies":[{"name":"c","value":"1","expires":"2027-01-01T00:00:00Z","httpOnly":true}],)"
    R"("headers":[{"name":"Host","value":"127.0.0.1"}],"queryString":[{"name":"b","value":"1"}],)"
    R"("headersSize":-1,"bodySize":0},)"
    R"("response":{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],)"
    R"("headers":[{"name":"Content-Type","value":"text/plain"}],)"
    R"("content":{"size":2,"compression":0,"mimeType":"text/plain","text":"hi"},)"
    R"("redirectURL":"","headersSize":-1,"bodySize":2},)"
    R"("cache":{},"timings":{"blocked":-1,"dns":-1,"connect":-1,"send":0,"wait":4,"receive":1,"ssl":-1}}]}})";

// kValid with `from` (which must occur once) replaced by `to`.
std::string Changed(const std::string& from, const std::string& to) {
  std::string doc = kValid;
  size_t at = doc.find(from);
  // A pattern that is absent fails the test but does not stop it. Without this check, a case whose
  // pattern no longer matches kValid would silently test the unchanged archive.
  EXPECT_NE(at, std::string::npos) << from;
  // The pattern must be unique, or the edit could land in the wrong object. That is why some
  // patterns carry extra text: "bodySize":2} keeps its brace, and "value":"1","expires" tells the
  // cookie's value from the query parameter's. If `at` is npos, `at + 1` wraps to 0 and the search
  // merely fails again.
  EXPECT_EQ(doc.find(from, at + 1), std::string::npos) << from << " occurs twice";
  // The guard is needed because the expectations above do not return, and std::string::replace
  // throws std::out_of_range when its position is npos.
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// Checks `doc` in one read, and in reads of a few bytes through a 64-byte
// block (so values and keys are cut by refills); both must agree.
StrictReport CheckAll(const std::string& doc, const std::string& name, size_t max_listed = 1000) {
  MemoryReader whole(doc);
  // This run gives the reference report: the runs below are compared with it, and it is what the
  // caller gets. The error is expected to be empty, so a document passed here must be well-formed
  // JSON, however many format rules it breaks.
  auto [report, err] = CheckStrict(whole, max_listed);
  EXPECT_FALSE(err) << name << ": " << err.message();
  // The piece sizes are odd and smaller than the 64-byte block, so the cuts fall at different
  // places in keys, numbers and escapes on each run. A reader is used up by one check, so each run
  // builds its own.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}}) {
    MemoryReader r(doc, chunk);
    JsonReader in(r, 64);
    auto [other, other_err] = CheckStrictValue(in, max_listed);
    EXPECT_FALSE(other_err) << name << " chunk " << chunk;
    // Comparing the full list catches a path or a quoted value that was damaged at a refill, which
    // comparing only the number of lines would miss.
    EXPECT_EQ(other.lines, report.lines) << name << " chunk " << chunk;
    EXPECT_EQ(other.more, report.more) << name << " chunk " << chunk;
  }
  return report;
}

// One row of a table: a document and the complete report it must give. The name appears in failure
// messages, so it should tell the rows of a table apart.
struct Case {
  const char* name;
  std::string doc;
  // The exact lines in document order; empty means the document keeps the format. An additional
  // line fails the case just as a missing one does.
  std::vector<std::string> lines;
};

// Uses expectations that do not stop the test, so one failing row does not hide the results of the
// rows after it.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    StrictReport r = CheckAll(c.doc, c.name);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    // With the default limit of 1000 no line may go uncounted here. A nonzero count would mean
    // that the list compared above was cut short.
    EXPECT_EQ(r.more, 0) << c.name;
  }
}

// Path prefix shared by the expected lines about the single entry of kValid.
const char kE[] = "log.entries[0].";

TEST(Strict, ArchivesThatKeepTheFormat) {
  RunCases({
      {"the base archive", kValid, {}},
      {"custom and unknown members are passed over",
       Changed(R"("time":5,)", R"("_x":{"time":"no"},"sameSite":"Lax","time":5,)"), {}},
      {"a key written with an escape", Changed(R"("time":5)", R"("ti\u006de":5)"), {}},
      {"no pages and no pageref", Changed(R"("pageref":"p1",)", ""), {}},
      {"cache entries null", Changed(R"("cache":{})", R"("cache":{"beforeRequest":null,"afterRequest":null})"), {}},
      {"a full cache entry",
       Changed(R"("cache":{})",
               R"("cache":{"afterRequest":{"expires":"x","lastAccess":"y","eTag":"","hitCount":0}})"),
       {}},
      {"status 0: no response", Changed(R"("status":200)", R"("status":0)"), {}},
      {"whole numbers written with a fraction or exponent",
       Changed(R"("bodySize":2})", R"("bodySize":2.0e0})"), {}},
      {"postData with params only",
       Changed(R"("bodySize":0},)", R"("bodySize":0,"postData":{"mimeType":"a/b","params":[{"name":"q"}]}},)"),
       {}},
      {"postData with both text and params",
       Changed(R"("bodySize":0},)",
               R"("bodySize":0,"postData":{"mimeType":"a/b","text":"q=1","params":[{"name":"q","value":"1"}]}},)"),
       {}},
      {"pages after the entries",
       R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[],)"
       R"("pages":[{"startedDateTime":"2026-12-01T10:00:00Z","id":"p","title":"","pageTimings":{}}]}})",
       {}},
  });
}

// Expected lines show the order of reporting: wrong values come as they are met, and missing
// members follow when their object ends, so hitCount precedes lastAccess and eTag. A value of the
// wrong type gives one line and nothing about its contents. A repeated member is reported and its
// second value is still checked. 1e19 is above the 64-bit maximum of about 9.2e18, and 1e999 is
// beyond a double; both give the same wording. A quoted value of 70 characters is cut to 60 and
// followed by dots.
TEST(Strict, EachViolationHasItsLine) {
  // A std::string is needed because the rows join it to literals with +, which two character
  // arrays do not support.
  const std::string e = kE;
  RunCases({
      {"version 1.1", Changed(R"("version":"1.2")", R"("version":"1.1")"),
       {R"(log.version: "1.1" is not "1.2")"}},
      {"version missing", Changed(R"("version":"1.2",)", ""), {"log.version: missing"}},
      {"creator without version", Changed(R"("name":"t","version":"1")", R"("name":"t")"),
       {"log.creator.version: missing"}},
      {"creator an array", Changed(R"({"name":"t","version":"1"})", "[]"),
       {"log.creator: an array, not an object"}},
      {"negative time", Changed(R"("time":5)", R"("time":-5)"), {e + "time: -5 is negative"}},
      {"time as a string", Changed(R"("time":5)", R"("time":"5")"),
       {e + R"(time: the string "5", not a number)"}},
      {"required timing -1", Changed(R"("send":0)", R"("send":-1)"),
       {e + "timings.send: -1 is negative"}},
      {"optional timing below -1", Changed(R"("dns":-1)", R"("dns":-2)"),
       {e + "timings.dns: -2 is negative and not -1"}},
      {"timings without wait", Changed(R"("wait":4,)", ""), {e + "timings.wait: missing"}},
      {"page timing below -1", Changed(R"("onLoad":-1)", R"("onLoad":-3)"),
       {"log.pages[0].pageTimings.onLoad: -3 is negative and not -1"}},
      {"header without value", Changed(R"({"name":"Host","value":"127.0.0.1"})", R"({"name":"Host"})"),
       {e + "request.headers[0].value: missing"}},
      {"header value null", Changed(R"("value":"127.0.0.1")", R"("value":null)"),
       {e + "request.headers[0].value: null, not a string"}},
      {"header not an object", Changed(R"([{"name":"Host","value":"127.0.0.1"}])", "[5]"),
       {e + "request.headers[0]: the number 5, not an object"}},
      {"headers an object", Changed(R"([{"name":"Host","value":"127.0.0.1"}])", "{}"),
       {e + "request.headers: an object, not an array"}},
      {"compression empty string", Changed(R"("compression":0)", R"("compression":"")"),
       {e + R"(response.content.compression: the string "", not a number)"}},
      {"content without mimeType", Changed(R"("mimeType":"text/plain",)", ""),
       {e + "response.content.mimeType: missing"}},
      {"content size below -1", Changed(R"("size":2)", R"("size":-7)"),
       {e + "response.content.size: -7 is negative and not -1"}},
      {"size not whole", Changed(R"("bodySize":2})", R"("bodySize":2.5})"),
       {e + "response.bodySize: 2.5 is not a whole number"}},
      {"size beyond 64 bits", Changed(R"("bodySize":2})", R"("bodySize":1e19})"),
       {e + "response.bodySize: 1e19 is out of range"}},
      {"size beyond a double", Changed(R"("bodySize":2})", R"("bodySize":1e999})"),
       {e + "response.bodySize: 1e999 is out of range"}},
      {"status 1000", Changed(R"("status":200)", R"("status":1000)"),
       {e + "response.status: 1000 is not an HTTP status (0, or 100 to 599)"}},
      {"status -1", Changed(R"("status":200)", R"("status":-1)"),
       {e + "response.status: -1 is not an HTTP status (0, or 100 to 599)"}},
      {"status as a string", Changed(R"("status":200)", R"("status":"200")"),
       {e + R"(response.status: the string "200", not a number)"}},
      {"date with a blank", Changed("2026-12-01T10:00:00.123+01:00", "2026-12-01 10:00:00"),
       {e + R"(startedDateTime: "2026-12-01 10:00:00" is not an ISO 8601 date and time with a time zone)"}},
      {"date without zone", Changed("2026-12-01T10:00:00.123+01:00", "2026-12-01T10:00:00"),
       {e + R"(startedDateTime: "2026-12-01T10:00:00" is not an ISO 8601 date and time with a time zone)"}},
      {"page date", Changed("2026-12-01T10:00:00.000Z", "yesterday"),
       {R"(log.pages[0].startedDateTime: "yesterday" is not an ISO 8601 date and time with a time zone)"}},
      {"cookie expires", Changed("2027-01-01T00:00:00Z", "Fri, 01 Jan 2027 00:00:00 GMT"),
       {e + R"(request.cookies[0].expires: "Fri, 01 Jan 2027 00:00:00 GMT" is not an ISO 8601 date and time with a time zone)"}},
      {"cookie httpOnly as a string", Changed(R"("httpOnly":true)", R"("httpOnly":"true")"),
       {e + R"(request.cookies[0].httpOnly: the string "true", not true or false)"}},
      {"cookie without value", Changed(R"("value":"1","expires")", R"("expires")"),
       {e + "request.cookies[0].value: missing"}},
      {"relative URL", Changed(R"("url":"http://127.0.0.1/a?b=1")", R"("url":"/a?b=1")"),
       {e + R"(request.url: "/a?b=1" is not an absolute URL)"}},
      {"method with a blank", Changed(R"("method":"GET")", R"("method":"GE T")"),
       {e + R"(request.method: "GE T" is not an HTTP method name)"}},
      {"postData with neither text nor params",
       Changed(R"("bodySize":0},)", R"("bodySize":0,"postData":{"mimeType":"a/b"}},)"),
       {e + "request.postData: has neither text nor params"}},
      {"postData without mimeType",
       Changed(R"("bodySize":0},)", R"("bodySize":0,"postData":{"text":""}},)"),
       {e + "request.postData.mimeType: missing"}},
      {"param without name",
       Changed(R"("bodySize":0},)", R"("bodySize":0,"postData":{"mimeType":"a/b","params":[{"value":"1"}]}},)"),
       {e + "request.postData.params[0].name: missing"}},
      {"cache entry true", Changed(R"("cache":{})", R"("cache":{"beforeRequest":true})"),
       {e + "cache.beforeRequest: true, not an object or null"}},
      {"cache entry incomplete", Changed(R"("cache":{})", R"("cache":{"afterRequest":{"hitCount":-1}})"),
       {e + "cache.afterRequest.hitCount: -1 is negative", e + "cache.afterRequest.lastAccess: missing",
        e + "cache.afterRequest.eTag: missing"}},
      {"pageref naming no page", Changed(R"("pageref":"p1")", R"("pageref":"p2")"),
       {e + R"(pageref: "p2" is not the id of any page)"}},
      {"two pages with one id",
       Changed(R"("pageTimings":{"onContentLoad":1.5,"onLoad":-1}}])",
               R"("pageTimings":{"onContentLoad":1.5,"onLoad":-1}},)"
               R"({"startedDateTime":"2026-12-01T10:00:00Z","id":"p1","title":"","pageTimings":{}}])"),
       {R"(log.pages[1].id: "p1" is the id of an earlier page)"}},
      {"a member given twice", Changed(R"("time":5)", R"("time":5,"time":-6)"),
       {e + "time: given twice", e + "time: -6 is negative"}},
      {"long values are cut", Changed(R"("version":"1.2")", "\"version\":\"" + std::string(70, 'x') + "\""),
       {"log.version: \"" + std::string(60, 'x') + "\"... is not \"1.2\""}},
      {"control bytes are quoted", Changed(R"("version":"1.2")", R"("version":"1.2\n")"),
       {R"(log.version: "1.2\n" is not "1.2")"}},
      {"entries missing", Changed(R"("entries":[)", R"("_entries":[)"), {"log.entries: missing"}},
      {"entry missing everything", Changed(R"("entries":[{)", R"("entries":[{},{)"),
       {"log.entries[0].startedDateTime: missing", "log.entries[0].time: missing",
        "log.entries[0].request: missing", "log.entries[0].response: missing",
        "log.entries[0].cache: missing", "log.entries[0].timings: missing"}},
      {"empty object", "{}", {"log: missing"}},
      {"log null", R"({"log":null})", {"log: null, not an object"}},
      {"top-level array", "[1,2]", {"(document): an array, not an object"}},
      {"top-level string", R"("log")", {R"((document): the string "log", not an object)"}},
      {"white space after the value", std::string(kValid) + " \n\t\r\n", {}},
      {"text after the value", std::string(kValid) + "\n x", {"(document): more text after the JSON value"}},
      {"a second value", std::string(kValid) + "{}", {"(document): more text after the JSON value"}},
      {"a stray brace after a broken value", "[]}",
       {"(document): an array, not an object", "(document): more text after the JSON value"}},
  });
}

// Lines come in the order of the document, also for a pageref that could
// only be judged once log.pages had been read after it.
TEST(Strict, LinesInDocumentOrder) {
  // The entries stand before the pages, so neither pageref can be judged when it is read. "nope"
  // matches no page and must be reported at its own place, ahead of the bad date that follows it.
  // "p" matches the later page and must give no line. The wrong comment at the end shows that
  // lines found after the pages still come last.
  const std::string doc =
      R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)"
      R"({"pageref":"nope","startedDateTime":"x"},{"pageref":"p"}],)"
      R"("pages":[{"startedDateTime":"2026-12-01T10:00:00Z","id":"p","title":"","pageTimings":{}}],)"
      R"("comment":5}})";
  StrictReport r = CheckAll(doc, "pages last");
  std::vector<std::string> want = {
      R"(log.entries[0].pageref: "nope" is not the id of any page)",
      R"(log.entries[0].startedDateTime: "x" is not an ISO 8601 date and time with a time zone)",
  };
  // startedDateTime is not in this list, since entry 0 has the member and only its value is wrong.
  // Entry 1 lacks it as well, so its line is added separately before the second loop.
  for (const char* m : {"time", "request", "response", "cache", "timings"}) {
    want.push_back(std::string("log.entries[0].") + m + ": missing");
  }
  want.push_back("log.entries[1].startedDateTime: missing");
  for (const char* m : {"time", "request", "response", "cache", "timings"}) {
    want.push_back(std::string("log.entries[1].") + m + ": missing");
  }
  want.push_back("log.comment: the number 5, not a string");
  EXPECT_EQ(r.lines, want);
}

TEST(Strict, ListsAtMostTheLimitAndCountsTheRest) {
  // One run with a given limit: `lines` must be the first `max` lines of the unlimited report, and
  // `more` the number left over.
  struct Limit {
    const char* name;
    std::string doc;
    size_t max;
    std::vector<std::string> lines;
    int64_t more;
  };
  // Three entries whose time is negative and whose pageref names no page
  // (judged at the end, as there are no pages).
  std::string entries;
  for (int i = 0; i < 3; ++i) {
    // JSON allows no trailing comma, so the separator goes before every entry but the first.
    if (i) entries += ',';
    entries += R"({"pageref":"x","time":-1,"startedDateTime":"2026-12-01T10:00:00Z","request":{},)"
               R"("response":{},"cache":{},"timings":{}})";
  }
  const std::string doc = std::string(R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},)") +
                          R"("entries":[)" + entries + "]}}";
  // The unlimited report supplies the expected values for the limited runs, so the cases test only
  // how lines are cut and counted, not their wording.
  StrictReport all = CheckAll(doc, "all", 1000);
  // Stops the test here if the report is too short, because the table below reads elements 0 to 2
  // and needs lines left over at a limit of 3.
  ASSERT_GT(all.lines.size(), 6u);
  // In document order the first line concerns the pageref of entry 0, which is judged last. With a
  // limit of 1 it must still win the only place, although other violations were met earlier. The
  // sizes are cast to int64_t because a braced list rejects the narrowing from size_t.
  const std::vector<Limit> cases = {
      {"one", doc, 1, {all.lines[0]}, static_cast<int64_t>(all.lines.size()) - 1},
      {"three", doc, 3, {all.lines[0], all.lines[1], all.lines[2]},
       static_cast<int64_t>(all.lines.size()) - 3},
      {"none", doc, 0, {}, static_cast<int64_t>(all.lines.size())},
  };
  for (const Limit& c : cases) {
    StrictReport r = CheckAll(c.doc, c.name, c.max);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_EQ(r.more, c.more) << c.name;
    // Matters for the limit of 0: the list is empty there, so only the count of further violations
    // can show that the document failed.
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

// Broken JSON must end in the reader's own error even where the check has no interest in the
// value: inside an unknown member, or in a literal that would have the wrong type anyway. In the
// row cut inside the value, the text {"log":{"version":"1.2" is 23 bytes long, which is the count
// in the message. The last row has a complete value, yet must fail, since the check reads on to
// the end of the input.
TEST(Strict, ReadErrorsAreTheReaders) {
  struct Bad {
    const char* name;
    std::string doc;
    ErrorKind kind;
    std::string message;
    bool fail_at_end = false;  // the input fails once its bytes are read
  };
  const std::vector<Bad> cases = {
      {"empty", "", ErrorKind::kOther, "end of input: there is no JSON value"},
      {"cut inside", R"({"log":{"version":"1.2")", ErrorKind::kOther,
       "unexpected end of input after 23 bytes: the JSON value is cut off"},
      {"syntax in a skipped member", R"({"log":{"_x":[1,}]}})", ErrorKind::kSyntax,
       "invalid character '}' looking for beginning of value"},
      {"syntax in a checked string", R"({"log":{"version":"1.)" "\x01" R"("}})", ErrorKind::kSyntax,
       "invalid character '\\x01' in string literal"},
      {"syntax after a wrong type", R"({"log":{"version":tru}})", ErrorKind::kSyntax,
       "invalid character '}' in literal true (expecting 'e')"},
      {"input failing after the value", R"({"log":{}} )", ErrorKind::kOther,
       "read memory: read past the end", true},
  };
  for (const Bad& c : cases) {
    // The largest size_t sets no practical bound on a read, so the document can arrive in one
    // piece. It is passed only to reach the third argument.
    MemoryReader r(c.doc, static_cast<size_t>(-1), c.fail_at_end);
    // The report is not examined, as it means nothing once an error is returned.
    auto [report, err] = CheckStrict(r);
    EXPECT_EQ(err.kind(), c.kind) << c.name << ": " << err.message();
    EXPECT_EQ(err.message(), c.message) << c.name;
  }
}

TEST(Strict, DateForms) {
  // Covers the edges of the accepted range: fractions of one to six digits, 29 February in the
  // leap year 2024, second 60 as in a leap second, year 1, and a zone offset of up to 23:59.
  for (const char* ok : {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00.1Z", "2026-12-01T10:00:00.123456+00:00",
                         "2024-02-29T23:59:60-12:30", "0001-01-01T00:00:00+23:59"}) {
    EXPECT_TRUE(IsIsoDateTime(ok)) << ok;
  }
  // Several strings sit one step past an accepted one: 29 February in 2026, which is no leap year,
  // hour 24, second 61, offset 24:00. Others break the form: a point without digits, an offset
  // without its colon, lower-case letters, or text after the zone.
  for (const char* bad : {"", "2026-12-01", "2026-12-01T10:00Z", "2026-12-01T10:00:00", "2026-13-01T10:00:00Z",
                          "2026-02-29T10:00:00Z", "2026-04-31T10:00:00Z", "2026-12-01T24:00:00Z",
                          "2026-12-01T10:60:00Z", "2026-12-01T10:00:61Z", "2026-12-01T10:00:00.Z",
                          "2026-12-01T10:00:00+0100", "2026-12-01T10:00:00+24:00", "2026-12-01T10:00:00Zx",
                          "2026-12-01t10:00:00z", "20261201T100000Z", "2026-12-01T10:00:00 Z",
                          "Tue, 01 Dec 2026 10:00:00 GMT"}) {
    EXPECT_FALSE(IsIsoDateTime(bad)) << bad;
  }
}

TEST(Strict, UrlForms) {
  // The scheme may be in upper case, and a host may be a bracketed IPv6 address or follow user
  // information. Schemes such as data and about need no "//". Bytes above 0x7F are accepted
  // unescaped.
  for (const char* ok : {"http://127.0.0.1/", "https://a.localhost", "HTTPS://u:p@a.localhost:8443/x?y#z",
                         "ws://[::1]:80/chat", "data:text/plain,hi", "about:blank", "blob:https://a/1",
                         "chrome-extension://abc/x.js", "http://h/caf\xC3\xA9"}) {
    EXPECT_TRUE(IsAbsoluteURL(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "a/b", "//a.localhost/", ":x", "1http://a/", "http:/a", "http://",
                          "http:///x", "http://u@/x", "http://:80/", "https://a b/", "http://a/\x7f",
                          "http://a/\tb", "about:", "ws://[]/"}) {
    EXPECT_FALSE(IsAbsoluteURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmic::har
