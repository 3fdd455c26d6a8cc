#include "commands/curl.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/har_builder.h"

namespace velmic::commands {
namespace {

using testing::C;
using testing::MakeEntry;
using testing::P;

// A POST entry whose post data holds only parameters.
har::Entry WithParams(std::string mime, std::vector<har::PostParam> params,
                      std::vector<har::NVP> headers = {}) {
  // MakeEntry gets no body text here, because text in the post data wins over parameters. The
  // headers matter to the multipart cases, where the type or the boundary may come from a
  // Content-Type header instead of `mime`.
  har::Entry e = MakeEntry("POST", "http://u/", std::move(headers));
  e.Request.PostData.MimeType = std::move(mime);
  e.Request.PostData.Params = std::move(params);
  return e;
}

// The method option comes first with -0 directly after it, cookies precede headers, the body
// follows them and the URL is last. A -b or -H value is followed by two spaces, a -d value by one.
// Interactive bash expands ! inside double quotes, so x!!y! must become "x"'!''!'"y"'!'. A caret
// is moved out of the double quotes just when it follows a line feed: in ^a, ^b^c, an empty line
// and ^, the first caret and the one before c stay inside.
TEST(Curl, CommandLines) {
  const std::vector<har::NVP> two = {{"Accept", "text/html", ""}, {"X-A", "1", ""}};
  // Several cases guard against curl giving a value a meaning of its own. A -d value starting with
  // @ names a file to read, hence --data-raw. A URL starting with a dash would be parsed as an
  // option, hence --url. Brackets and braces in a URL are expanded as patterns, hence -g. A header
  // written as `X-E:` is removed, while `X-E;` is sent empty. HEAD uses -I because -X HEAD alone
  // would leave curl waiting for a body.
  struct Case {
    const char* name;
    // For an entry with parameters alone, the type decides the body. Form pairs are query-escaped,
    // so the name "a b" with the value "c&d=é" gives a+b=c%26d%3D%C3%A9. Multipart values go
    // between boundary lines and are just shell-quoted, while a double quote in a parameter name
    // becomes %22. A multipart type with no boundary in either place yields no -d, since the parts
    // could not be framed.
    har::Entry entry;
    // Control bytes are expected as separate $'...' pieces between double-quoted ones, but a line
    // feed stays inside the double quotes, so a CR LF pair is $'\r' followed by a real line break.
    // A NUL cannot be part of a command argument: the body a, NUL, b gives "ab". Headers and
    // cookies are stricter than bodies: a control byte drops the whole header, tab excepted, or
    // that one cookie, and -b disappears when no cookie is left.
    std::string want;
  } cases[] = {
      {"headers", MakeEntry("GET", "http://u/", two),
       R"(curl -X GET -H "Accept: text/html"  -H "X-A: 1"  "http://u/")"},
      {"HTTP/1.0 adds -0", MakeEntry("GET", "http://u/", two, {}, "", "HTTP/1.0"),
       R"(curl -X GET -0 -H "Accept: text/html"  -H "X-A: 1"  "http://u/")"},
      {"only the exact HTTP/1.0 spelling", MakeEntry("GET", "http://u/", {}, {}, "", "http/1.0"),
       R"(curl -X GET "http://u/")"},
      {"cookies as one Cookie header value",
       MakeEntry("GET", "http://u/", two, {C("a", "1"), C("b", "x y")}),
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
      {"empty post body", MakeEntry("POST", "http://u/", {}, {}, ""),
       R"(curl -X POST "http://u/")"},
      {"put gets its body", MakeEntry("PUT", "http://u/", {}, {}, "x"),
       R"(curl -X PUT -d "x" "http://u/")"},
      {"patch gets its body", MakeEntry("PATCH", "http://u/", {}, {}, "x"),
       R"(curl -X PATCH -d "x" "http://u/")"},
      {"delete gets its body", MakeEntry("DELETE", "http://u/", {}, {}, "x"),
       R"(curl -X DELETE -d "x" "http://u/")"},
      {"get with a recorded body gets it", MakeEntry("GET", "http://u/", {}, {}, "x"),
       R"(curl -X GET -d "x" "http://u/")"},
      {"other method gets its body", MakeEntry("REPORT", "http://u/", {}, {}, "<x/>"),
       R"(curl -X REPORT -d "<x/>" "http://u/")"},
      {"lower-case post in upper case with its body", MakeEntry("post", "http://u/", {}, {}, "x"),
       R"(curl -X POST -d "x" "http://u/")"},
      {"mixed-case options in upper case", MakeEntry("Options", "http://u/"),
       R"(curl -X OPTIONS "http://u/")"},
      {"other method in lower case kept", MakeEntry("purge", "http://u/"),
       R"(curl -X purge "http://u/")"},
      {"HEAD asks for the head alone", MakeEntry("HEAD", "http://u/", two),
       R"(curl -I -H "Accept: text/html"  -H "X-A: 1"  "http://u/")"},
      {"lower-case head too, with -0", MakeEntry("head", "http://u/", {}, {}, "", "HTTP/1.0"),
       R"(curl -I -0 "http://u/")"},
      {"HEAD never gets a body", MakeEntry("HEAD", "http://u/", {}, {}, "x"),
       R"(curl -I "http://u/")"},
      {"Content-Length left to curl in any case",
       MakeEntry("PUT", "http://u/",
                 {{"Content-Length", "999", ""}, {"X-A", "1", ""}, {"content-LENGTH", "1", ""}}, {},
                 "x"),
       R"(curl -X PUT -H "X-A: 1"  -d "x" "http://u/")"},
      {"a header run refuses is left out",
       MakeEntry("GET", "http://u/",
                 {{":authority", "u", ""},
                  {"X-Lf", "a\nb", ""},
                  {"X-Cr", "a\rb", ""},
                  {"X-Nul", std::string("a\0b", 3), ""},
                  {"X-Esc",
                   "a\x1b"
                   "b",
                   ""},
                  {"Bad Name", "v", ""},
                  {"", "no name", ""},
                  {"X-Ok", "a\tb \xc3\xa9", ""}}),
       R"(curl -X GET -H "X-Ok: a"$'\t'"b é"  "http://u/")"},
      {"empty header value sent empty",
       MakeEntry("GET", "http://u/", {{"X-E", "", ""}, {"X-B", " \t", ""}}),
       R"(curl -X GET -H "X-E;"  -H "X-B;"  "http://u/")"},
      {"a cookie with a control byte is left out",
       MakeEntry("GET", "http://u/", {},
                 {C("a", "1"), C("b", "2\r\nX-Evil: 1"), C("c\n", "3"), C("d", "4")}),
       R"(curl -X GET -b "a=1; d=4"  "http://u/")"},
      {"no cookie left: no -b", MakeEntry("GET", "http://u/", {}, {C("b", "\n")}),
       R"(curl -X GET "http://u/")"},
      {"entity tag quotes escaped",
       MakeEntry("GET", "http://u/", {{"If-None-Match", "\"abc\"", ""}}),
       R"(curl -X GET -H "If-None-Match: \"abc\""  "http://u/")"},
      {"the four shell characters", MakeEntry("GET", "http://u/$x`y\\z\"", {{"A$`", "$`\"\\", ""}}),
       R"(curl -X GET -H "A\$\`: \$\`\"\\"  "http://u/\$x\`y\\z\"")"},
      {"exclamation marks outside the double quotes",
       MakeEntry("POST", "http://u/!a", {{"X-B", "hi!there", ""}}, {C("c", "!")}, "x!!y!"),
       R"(curl -X POST -b "c="'!'  -H "X-B: hi"'!'"there"  -d "x"'!''!'"y"'!' "http://u/"'!'"a")"},
      {"exclamation mark in a method", MakeEntry("M!", "u"), R"(curl -X "M"'!' "u")"},
      {"caret starting a line outside the double quotes",
       MakeEntry("PUT", "u", {}, {}, "^a\n^b^c\n\n^"),
       "curl -X PUT -d \"^a\n\"'^'\"b^c\n\n\"'^' \"u\""},
      {"caret after a line feed and a NUL",
       MakeEntry("PUT", "u", {}, {}, std::string("a\n\0^b", 5)),
       "curl -X PUT -d \"a\n\"'^'\"b\" \"u\""},
      {"control bytes written with dollar quotes",
       MakeEntry("PUT", "u", {}, {}, "a\tb\r\n\x1b[2J\x7f"),
       "curl -X PUT -d \"a\"$'\\t'\"b\"$'\\r'\"\n\"$'\\x1b'\"[2J\"$'\\x7f' \"u\""},
      {"a NUL cannot be passed", MakeEntry("PUT", "u", {}, {}, std::string("a\0b", 3)),
       R"(curl -X PUT -d "ab" "u")"},
      {"only NULs: an empty body", MakeEntry("PUT", "u", {}, {}, std::string("\0", 1)),
       R"(curl -X PUT -d "" "u")"},
      {"line break kept", MakeEntry("PUT", "u", {}, {}, "a\nb"), "curl -X PUT -d \"a\nb\" \"u\""},
      {"url starting with a dash after --url", MakeEntry("GET", "-K-"),
       R"(curl -X GET --url "-K-")"},
      {"url with glob characters after -g", MakeEntry("GET", "http://u/?r=[1-9]"),
       R"(curl -X GET -g "http://u/?r=[1-9]")"},
      {"each glob character counts", MakeEntry("GET", "http://u/{"),
       R"(curl -X GET -g "http://u/{")"},
      {"closing brace alone", MakeEntry("GET", "http://u/}"), R"(curl -X GET -g "http://u/}")"},
      {"closing bracket alone", MakeEntry("GET", "http://[::1]/"),
       R"(curl -X GET -g "http://[::1]/")"},
      {"dash and glob", MakeEntry("GET", "-[x]"), R"(curl -X GET -g --url "-[x]")"},
      {"dash inside the url stays", MakeEntry("GET", "http://u/-x"),
       R"(curl -X GET "http://u/-x")"},
      {"method with a dollar", MakeEntry("G$T", "u"), R"(curl -X "G\$T" "u")"},
      {"empty method sent as GET, empty url", MakeEntry("", ""), R"(curl -X GET "")"},
      {"form parameters encoded",
       WithParams("application/x-www-form-urlencoded", {P("a b", "c&d=\xc3\xa9"), P("x", "@y")}),
       R"(curl -X POST -d "a+b=c%26d%3D%C3%A9&x=%40y" "http://u/")"},
      {"form type with a charset",
       WithParams("application/x-www-form-urlencoded; charset=UTF-8", {P("a", "1")}),
       R"(curl -X POST -d "a=1" "http://u/")"},
      {"parameters of any other type as form pairs",
       WithParams("text/plain", {P("a", "1"), P("b", "")}),
       R"(curl -X POST -d "a=1&b=" "http://u/")"},
      {"text wins over parameters",
       [] {
         // WithParams has no argument for the body text, so the lambda sets it afterwards and is
         // called on the spot. The differing values 1 and 2 show which source was used.
         har::Entry e = WithParams("application/x-www-form-urlencoded", {P("a", "1")});
         e.Request.PostData.Text = "a=2";
         return e;
       }(),
       R"(curl -X POST -d "a=2" "http://u/")"},
      {"multipart parameters framed by the recorded boundary",
       WithParams("multipart/form-data; boundary=XyZ",
                  {P("f", "v!"), P("up\"load", "hello", "a.txt", "text/plain")}),
       "curl -X POST -d \"--XyZ\"$'\\r'\"\nContent-Disposition: form-data; "
       "name=\\\"f\\\"\"$'\\r'\"\n\"$'\\r'"
       "\"\nv\"'!'$'\\r'\"\n--XyZ\"$'\\r'\"\nContent-Disposition: form-data; "
       "name=\\\"up%22load\\\"; "
       "filename=\\\"a.txt\\\"\"$'\\r'\"\nContent-Type: "
       "text/plain\"$'\\r'\"\n\"$'\\r'\"\nhello\"$'\\r'"
       "\"\n--XyZ--\"$'\\r'\"\n\" \"http://u/\""},
      {"multipart boundary from the Content-Type header, quoted",
       WithParams("multipart/form-data", {P("f", "v")},
                  {{"content-type", "Multipart/Form-Data; charset=x; BOUNDARY=\"b c\"", ""}}),
       "curl -X POST -H \"content-type: Multipart/Form-Data; charset=x; BOUNDARY=\\\"b c\\\"\"  -d "
       "\"--b c\"$'\\r'\"\nContent-Disposition: form-data; "
       "name=\\\"f\\\"\"$'\\r'\"\n\"$'\\r'\"\nv\"$'\\r'"
       "\"\n--b c--\"$'\\r'\"\n\" \"http://u/\""},
      {"multipart type from the header when the post data has none",
       WithParams("", {P("f", "v")}, {{"Content-Type", "multipart/form-data; boundary=B", ""}}),
       "curl -X POST -H \"Content-Type: multipart/form-data; boundary=B\"  -d \"--B\"$'\\r'\"\n"
       "Content-Disposition: form-data; "
       "name=\\\"f\\\"\"$'\\r'\"\n\"$'\\r'\"\nv\"$'\\r'\"\n--B--\"$'\\r'\"\n\""
       " \"http://u/\""},
      {"multipart without a boundary: no body", WithParams("multipart/form-data", {P("f", "v")}),
       R"(curl -X POST "http://u/")"},
  };
  for (const auto& c : cases) {
    auto [line, err] = fromEntry(c.entry);
    // Leaving out a header, a cookie or a multipart body is not an error, so even those cases must
    // come back with an empty one.
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(line, c.want) << c.name;
  }
}

// Counterpart of the M! and G$T cases above: those characters are allowed in an HTTP method and
// need just quoting, whereas a blank, a line break, a double quote or a non-ASCII byte makes the
// method invalid and no command is given.
TEST(Curl, MethodRunRefusesGivesNoLine) {
  struct Case {
    const char* name;
    std::string method;
    // The message shows the method in escaped form: CR LF appears as the four characters \r\n and
    // a quote as \", while the UTF-8 bytes of é are kept as they are.
    std::string want_error;
  } cases[] = {
      {"blank", "GE T", "net/http: invalid method \"GE T\""},
      {"line break", "GET\r\nX-Evil: 1", "net/http: invalid method \"GET\\r\\nX-Evil: 1\""},
      {"quote", "G\"T", "net/http: invalid method \"G\\\"T\""},
      {"non-ascii", "G\xc3\xa9T", "net/http: invalid method \"G\xc3\xa9T\""},
  };
  for (const auto& c : cases) {
    // The entry has a valid URL and header, so an empty line proves that nothing half-built is
    // returned with the error.
    auto [line, err] = fromEntry(MakeEntry(c.method, "http://u/", {{"X-A", "1", ""}}));
    EXPECT_EQ(line, "") << c.name;
    EXPECT_EQ(err.message(), c.want_error) << c.name;
  }
}

TEST(Curl, ToCurlJoinsWithEmptyLines) {
  // The word after the closing brace checks that text following the first complete JSON value
  // neither fails the read nor changes the result.
  MemoryReader r(R"({"log":{"entries":[{"request":{"method":"GET","url":"a"}},
                                        {"request":{"method":"GET","url":"b"}},
                                        {"request":{"method":"GET","url":"c"}}]}} trailing)");
  auto [text, err] = ToCurl(r);
  EXPECT_FALSE(err);
  // The blank line ends each command instead of separating two, so it follows the last one too.
  EXPECT_EQ(text, "curl -X GET \"a\"\n\ncurl -X GET \"b\"\n\ncurl -X GET \"c\"\n\n");

  MemoryReader empty(R"({"log":{"entries":[]}})");
  EXPECT_EQ(ToCurl(empty).first, "");
  MemoryReader broken("{ x");
  EXPECT_EQ(ToCurl(broken).first, "");
}

// A refused method costs its own entry, including the two newlines, and the result still carries
// no error. The third entry shows that the listing goes on after it, with get turned into GET.
TEST(Curl, RefusedMethodLeavesOutItsLineOnly) {
  MemoryReader r(R"({"log":{"entries":[{"request":{"method":"GET","url":"a"}},
                                        {"request":{"method":"GE T","url":"b"}},
                                        {"request":{"method":"get","url":"c"}}]}})");
  auto [text, err] = ToCurl(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "curl -X GET \"a\"\n\ncurl -X GET \"c\"\n\n");
}

// Both entry points must report a failed read and agree on the text that survives it.
TEST(Curl, ReadErrorIsReturned) {
  struct Case {
    const char* name;
    std::string archive;
    // How much survives depends on the failure. Broken or truncated JSON yields no text, even when
    // the first entry was already complete, as in "cut short". A value of the wrong type loses
    // just that value: the entry whose headers are a string is still listed, without any -H.
    std::string want_text;
  } cases[] = {
      {"syntax error", "{ x", ""},
      {"cut short", R"({"log":{"entries":[{"request":{"method":"GET","url":"a"}},)", ""},
      {"empty input", "", ""},
      {"value of the wrong type, the rest listed",
       R"({"log":{"entries":[{"request":{"method":"GET","url":"a","headers":"x"}}]}})",
       "curl -X GET \"a\"\n\n"},
  };
  for (const auto& c : cases) {
    MemoryReader for_text(c.archive);
    auto [text, err] = ToCurl(for_text);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(text, c.want_text) << c.name;
    // A second reader over the same bytes, because the first has been consumed by ToCurl.
    MemoryReader for_write(c.archive);
    std::ostringstream out;
    EXPECT_TRUE(WriteCurl(for_write, out)) << c.name;
    EXPECT_EQ(out.str(), c.want_text) << c.name;
  }
}

}  // namespace
}  // namespace velmic::commands
