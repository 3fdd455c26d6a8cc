/*
 * Pins down how archive text becomes records: which keys fill which fields, what each kind of
 * error carries, and what is left in the record after one. Most tests hand a document to
 * DecodeAll, which reads it whole and again in small pieces and demands the same outcome, then
 * check the fields or the error it returns. The tests of input failures and very large documents
 * set up their own reader instead. DecodeQuiet and DecodeValue are used throughout, so the
 * expected errors write no log lines.
 */
#include "har/decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "har/json_reader.h"
#include "base/io.h"

namespace velmic::har {
namespace {

// Decodes `doc` in one read with the usual block size, and in reads of a few
// bytes through a 64-byte block (so every token is cut by refills somewhere,
// and refills move what was read before).  All must agree; the first is
// returned.
std::pair<Har, Error> DecodeAll(std::string_view doc, const std::string& name) {
  // The whole reading sets the standard the small reads are held to. The Har returned carries its
  // text store with it, so its texts stay valid after the readers are gone.
  MemoryReader whole(doc);
  auto first = DecodeQuiet(whole);
  // With one-byte reads a refill can fall inside an escape, a UTF-8 sequence or a number. The
  // other sizes put the cuts at different places relative to the 64-byte block, so a fault that
  // depends on alignment has several chances to show.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}}) {
    MemoryReader r(doc, chunk);
    JsonReader in(r, 64);
    auto other = DecodeValue(in);
    // Kind, message and offset must all agree. An offset counted from the start of the block
    // instead of the start of the input would differ here as soon as a document is longer than 64
    // bytes.
    EXPECT_EQ(other.second.kind(), first.second.kind()) << name << " chunk " << chunk;
    EXPECT_EQ(other.second.message(), first.second.message()) << name << " chunk " << chunk;
    EXPECT_EQ(other.second.offset(), first.second.offset()) << name << " chunk " << chunk;
    // Only a few fields stand for the whole record here. A test that cares about another field
    // checks it on the returned Har, which comes from the whole reading.
    EXPECT_EQ(other.first.Log.Entries.size(), first.first.Log.Entries.size()) << name;
    EXPECT_EQ(other.first.Log.Version, first.first.Log.Version) << name;
    EXPECT_EQ(other.first.Log.Comment, first.first.Log.Comment) << name;
    EXPECT_EQ(other.first.Log.Creator.Name, first.first.Log.Creator.Name) << name;
  }
  return first;
}

// Wraps the members in a document whose fixed start is 75 bytes long, which the offsets in the
// error table count on: "status":"200" adds 14 bytes, so its mismatch is at 89. Changing the
// wrapper shifts every such offset.
std::string Entry1(std::string_view response_members) {
  return std::string(R"({"log":{"version":"1.2","entries":[{"request":{"method":"GET"},"response":{)") +
         std::string(response_members) + "}}]}}";
}

// Looks at four fields of the log, enough for documents that fill at least one of them before they
// fail; a document that filled only other fields would pass unnoticed.
bool IsEmpty(const Har& h) {
  return h.Log.Version.empty() && h.Log.Entries.empty() && h.Log.Creator.Name.empty() &&
         h.Log.Comment.empty();
}

// An offset of 0 and an empty message mean "not checked". No expectation is lost by using 0 so,
// because a reported syntax or mismatch offset counts the bytes up to and including the one
// concerned and is therefore at least 1.
struct ErrorCase {
  const char* name;
  std::string doc;
  ErrorKind kind;
  int64_t offset;       // syntax and mismatch only
  std::string value;    // mismatch only
  std::string type;     // mismatch only
  std::string message;  // the exact text, or empty to skip the check
};

TEST(Decode, ErrorsCarryKindOffsetAndDescription) {
  // A syntax offset is the one-based place of the offending byte: in "{ x" the x is byte 3. A
  // mismatch offset lies just past a scalar, but just past the opening bracket of an object or
  // list: {"log":{"version":{ is 19 bytes long, so the object there is reported at 19 and not at
  // its end. The NUL case gives its length, 7, because the text would otherwise end at the NUL
  // byte.
  const std::vector<ErrorCase> cases = {
      {"empty", "", ErrorKind::kOther, 0, "", "", "end of input: there is no JSON value"},
      {"blanks only", " \n\t\r ", ErrorKind::kOther, 0, "", "", ""},
      {"cut off", R"({"log":{"version":"1.2")", ErrorKind::kOther, 0, "", "",
       "unexpected end of input after 23 bytes: the JSON value is cut off"},
      {"cut in string", R"({"log":{"version":"1.)", ErrorKind::kOther, 0, "", "", ""},
      {"cut in literal", R"({"a":tr)", ErrorKind::kOther, 0, "", "", ""},
      {"cut in escape", R"({"a":"\u00)", ErrorKind::kOther, 0, "", "", ""},
      {"brace blank x", "{ x", ErrorKind::kSyntax, 3, "", "",
       "invalid character 'x' looking for beginning of object key string"},
      {"missing colon", R"({"log" 1})", ErrorKind::kSyntax, 8, "", "",
       "invalid character '1' after object key"},
      {"trailing comma", R"({"log":{"version":"1.2",}})", ErrorKind::kSyntax, 25, "", "",
       "invalid character '}' looking for beginning of object key string"},
      {"missing comma", R"({"a":1 "b":2})", ErrorKind::kSyntax, 8, "", "",
       "invalid character '\"' after object key:value pair"},
      {"array comma", R"({"a":[1 2]})", ErrorKind::kSyntax, 9, "", "",
       "invalid character '2' after array element"},
      {"array trailing comma", R"({"a":[1,]})", ErrorKind::kSyntax, 9, "", "",
       "invalid character ']' looking for beginning of value"},
      {"control in string", "{\"a\":\"x\ny\"}", ErrorKind::kSyntax, 8, "", "",
       "invalid character '\\n' in string literal"},
      {"bad escape", R"({"a":"\q"})", ErrorKind::kSyntax, 8, "", "",
       "invalid character 'q' in string escape code"},
      {"bad hex", R"({"a":"\u12g4"})", ErrorKind::kSyntax, 11, "", "",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"bad literal", R"({"a":trux})", ErrorKind::kSyntax, 9, "", "",
       "invalid character 'x' in literal true (expecting 'e')"},
      {"minus alone", R"({"a":-})", ErrorKind::kSyntax, 7, "", "",
       "invalid character '}' in numeric literal"},
      {"bare point", R"({"a":1.})", ErrorKind::kSyntax, 8, "", "",
       "invalid character '}' after decimal point in numeric literal"},
      {"bare exponent", R"({"a":1e+})", ErrorKind::kSyntax, 9, "", "",
       "invalid character '}' in exponent of numeric literal"},
      {"leading zero", R"({"a":01})", ErrorKind::kSyntax, 7, "", "",
       "invalid character '1' after object key:value pair"},
      {"nul byte", std::string("{\"a\":\0}", 7), ErrorKind::kSyntax, 6, "", "",
       "invalid character '\\x00' looking for beginning of value"},
      {"high byte", "{\"a\":\xff}", ErrorKind::kSyntax, 6, "", "",
       "invalid character '\\xff' looking for beginning of value"},
      {"quote shown", "{\"a\":'x'}", ErrorKind::kSyntax, 6, "", "",
       "invalid character '\\'' looking for beginning of value"},
      {"not json", "hello", ErrorKind::kSyntax, 1, "", "", ""},
      // Syntax is checked before anything counts: a later syntax error beats
      // an earlier mismatch and an earlier stop.
      {"syntax after mismatch", Entry1(R"("status":"200",})"), ErrorKind::kSyntax, 0, "", "", ""},
      {"syntax after stop", R"({"log":{"version":1,"entries":[}]}})", ErrorKind::kSyntax, 0, "",
       "", ""},
      {"end after stop", R"({"log":{"version":1,"entries":[)", ErrorKind::kOther, 0, "", "", ""},

      // Type mismatches: the first is reported, at the end.
      {"status as string", Entry1(R"("status":"200")"), ErrorKind::kTypeMismatch, 89, "string",
       "int64", "json: cannot store string in Response.status of type int64"},
      {"body size fraction",
       R"({"log":{"entries":[{"request":{"bodySize":12.5}}]}})", ErrorKind::kTypeMismatch, 46,
       "number 12.5", "int64", "json: cannot store number 12.5 in Request.bodySize of type int64"},
      {"int with exponent", Entry1(R"("status":1e3)"), ErrorKind::kTypeMismatch, 87, "number 1e3",
       "int64", ""},
      {"int64 overflow", Entry1(R"("status":9223372036854775808)"), ErrorKind::kTypeMismatch, 103,
       "number 9223372036854775808", "int64", ""},
      {"float32 overflow", R"({"log":{"entries":[{"time":1e39}]}})", ErrorKind::kTypeMismatch, 31,
       "number 1e39", "float32", "json: cannot store number 1e39 in Entry.time of type float32"},
      {"float32 huge exponent", R"({"log":{"entries":[{"time":-1e99999999999999999999}]}})",
       ErrorKind::kTypeMismatch, 0, "number -1e99999999999999999999", "float32", ""},
      {"bool as text", R"({"log":{"version":true}})", ErrorKind::kTypeMismatch, 22, "bool",
       "string", ""},
      {"object as text", R"({"log":{"version":{"a":[1]}}})", ErrorKind::kTypeMismatch, 19,
       "object", "string", ""},
      {"array as record", R"({"log":[1,2]})", ErrorKind::kTypeMismatch, 8, "array", "har.Log",
       "json: cannot store array in Har.log of type har.Log"},
      {"object as list", R"({"log":{"entries":{"a":1}}})", ErrorKind::kTypeMismatch, 19, "object",
       "[]har.Entry", ""},
      {"string as list element", R"({"log":{"entries":[{},"x"]}})", ErrorKind::kTypeMismatch, 25,
       "string", "har.Entry", "json: cannot store string in Log.entries[1] of type har.Entry"},
      {"bool as int", Entry1(R"("status":false)"), ErrorKind::kTypeMismatch, 89, "bool", "int64",
       ""},
      {"first mismatch wins",
       R"({"log":{"version":"1.2","comment":false,"entries":{}}})", ErrorKind::kTypeMismatch, 39,
       "bool", "string", ""},
      {"top-level array", "[1,{}]", ErrorKind::kTypeMismatch, 1, "array", "har.Har",
       "json: cannot store array in the document root of type har.Har"},
      {"top-level string", R"("x")", ErrorKind::kTypeMismatch, 3, "string", "har.Har", ""},
      {"top-level bool", "true", ErrorKind::kTypeMismatch, 4, "bool", "har.Har", ""},

      // A number where text, a bool, a list or a record belongs ends the
      // reading at once, even after an earlier mismatch.
      {"top-level number", "42", ErrorKind::kTypeMismatch, 2, "number", "har.Har", ""},
      {"number as text", R"({"log":{"comment":false,"version":7}})", ErrorKind::kTypeMismatch, 35,
       "number", "string", "json: cannot store number in Log.version of type string"},
      {"number as list", R"({"log":{"entries":3}})", ErrorKind::kTypeMismatch, 19, "number",
       "[]har.Entry", ""},
      {"number as record", R"({"log":5})", ErrorKind::kTypeMismatch, 8, "number", "har.Log", ""},
  };
  // The name is added to every check, since all cases share these lines and a failure would
  // otherwise not tell which document caused it.
  for (const auto& c : cases) {
    auto [har, err] = DecodeAll(c.doc, c.name);
    EXPECT_EQ(err.kind(), c.kind) << c.name << ": " << err.message();
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message) << c.name;
    }
    // End-of-input cases carry 0 and are skipped here; where their place matters, it is in the
    // message, as in "after 23 bytes".
    if (c.offset != 0) {
      EXPECT_EQ(err.offset(), c.offset) << c.name;
    }
    if (c.kind == ErrorKind::kTypeMismatch) {
      EXPECT_EQ(err.value(), c.value) << c.name;
      EXPECT_EQ(err.type(), c.type) << c.name;
    } else {
      // After a syntax error or a cut-off input nothing may be left, although values were stored
      // on the way: the case cut after "version":"1.2" had already stored the version when the
      // input ended. DecodeValue returns a fresh Har for these, and only a mismatch returns the
      // filled one.
      EXPECT_TRUE(IsEmpty(har)) << c.name;
    }
  }
}

// A value of the wrong kind costs only itself. The document holds two, the text "junk" in the
// headers and the status "200"; the first one met is reported, and everything around both is still
// stored.
TEST(Decode, MismatchSkipsTheValueAndReadsOn) {
  auto [har, err] = DecodeAll(
      R"({"log":{"version":"1.2","entries":[
          {"request":{"method":"GET","headers":["junk",{"name":"A","value":"1"}]},
           "response":{"status":"200","statusText":"OK"}},
          {"request":{"method":"POST"}}]}})",
      "mismatch");
  EXPECT_EQ(err.kind(), ErrorKind::kTypeMismatch);
  // ASSERT and not EXPECT before a list is indexed: with too few elements the lines below would
  // read past its end.
  ASSERT_EQ(har.Log.Entries.size(), 2u);
  const auto& e = har.Log.Entries[0];
  // The element is appended before its value is read, so the place is taken even when the value
  // does not fit. Dropping it would shift the indexes of the headers after it.
  ASSERT_EQ(e.Request.Headers.size(), 2u);  // the mismatched element stays, empty
  EXPECT_EQ(e.Request.Headers[0].Name, "");
  EXPECT_EQ(e.Request.Headers[1].Value, "1");
  // The refused "200" is not converted: the field keeps its initial 0, and the member after it is
  // read as usual.
  EXPECT_EQ(e.Response.Status, 0);
  EXPECT_EQ(e.Response.StatusText, "OK");
  EXPECT_EQ(har.Log.Entries[1].Request.Method, "POST");
  EXPECT_EQ(err.message(), "json: cannot store string in Request.headers[0] of type har.NVP");
}

// A number where text belongs is harsher than other mismatches: it ends the storing at that point,
// while the rest is only read for its syntax. What was stored before it stays, including the lists
// it sits in, which are put in place as far as they got.
TEST(Decode, NumberInHeaderStopsTheReadingThere) {
  auto [har, err] = DecodeAll(
      R"({"log":{"version":"1.2","entries":[
          {"request":{"method":"GET","url":"http://a/"}},
          {"request":{"method":"PUT","headers":[{"name":"X","value":"1"},{"name":"Y","value":5,"comment":"c"},{"name":"Z"}],
                      "url":"http://b/"}},
          {"request":{"method":"DELETE"}}],
        "comment":"after"}})",
      "stop");
  EXPECT_EQ(err.kind(), ErrorKind::kTypeMismatch);
  EXPECT_EQ(err.value(), "number");
  EXPECT_EQ(err.type(), "string");
  EXPECT_EQ(har.Log.Version, "1.2");
  // The entry being filled when the number came is kept, the DELETE entry after it is not: once
  // the reading has stopped, list elements are skipped before anything is appended. The same holds
  // for headers, where X and Y are there and Z is not.
  ASSERT_EQ(har.Log.Entries.size(), 2u);
  EXPECT_EQ(har.Log.Entries[0].Request.URL, "http://a/");
  const auto& r = har.Log.Entries[1].Request;
  EXPECT_EQ(r.Method, "PUT");
  ASSERT_EQ(r.Headers.size(), 2u);
  EXPECT_EQ(r.Headers[1].Name, "Y");
  // The 5 itself is not stored, and neither is the "comment" next to it, the "url" behind the list
  // or the comment of the log.
  EXPECT_EQ(r.Headers[1].Value, "");
  EXPECT_EQ(r.URL, "");
  EXPECT_EQ(har.Log.Comment, "");
}

// Keys are compared after their escapes are decoded and with case folded, including the few
// non-ASCII letters that fold to ASCII ones. A key that matches no field is skipped without an
// error, so the cases that do not fill must still read cleanly.
TEST(Decode, KeysMatchFieldsWithoutRegardToCase) {
  struct Case {
    const char* name;
    std::string key;
    bool fills;
  };
  // The long s takes two bytes where s takes one, so a comparison that first demands equal byte
  // lengths would miss it. The longer key and the one with a stray byte at its end guard against
  // matching on the first six bytes alone.
  const std::vector<Case> cases = {
      {"exact", "status", true},
      {"capitals", "STATUS", true},
      {"mixed", "sTaTuS", true},
      {"escaped", "st\\u0061tus", true},
      {"long s folds to s", "\xC5\xBFtatus", true},  // U+017F
      {"long s escaped", "\\u017ftatus", true},
      {"not a fold", "st\xC3\xA0tus", false},  // U+00E0
      {"longer", "statuses", false},
      {"invalid utf-8", "status\xff", false},
  };
  for (const auto& c : cases) {
    auto [har, err] = DecodeAll(Entry1("\"" + c.key + "\":204"), c.name);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    ASSERT_EQ(har.Log.Entries.size(), 1u) << c.name;
    // 204 is stored or the field keeps its initial 0; no case uses 0 as its value, so the two
    // outcomes cannot be confused.
    EXPECT_EQ(har.Log.Entries[0].Response.Status, c.fills ? 204 : 0) << c.name;
  }
  // The Kelvin sign folds to k: it fills Cookies.
  auto [har, err] = DecodeAll(
      R"({"log":{"entries":[{"request":{"COO)" "\xE2\x84\xAA" R"(IES":[{"name":"a"}]}}]}})",
      "kelvin");
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(har.Log.Entries.size(), 1u);
  ASSERT_EQ(har.Log.Entries[0].Request.Cookies.size(), 1u);
  EXPECT_EQ(har.Log.Entries[0].Request.Cookies[0].Name, "a");
}

// Members are recognised from record to record by what was met at the same
// place before; whatever the next record writes there instead must still be
// read by the key rule.
TEST(Decode, KeysAreMatchedWhateverCameBeforeThem) {
  struct Case {
    const char* name;
    std::string members;  // of a response; the status it must get is in the table
    int64_t status;
    std::string status_text;
  };
  // The order of the cases matters, because each one is read with the keys of the one before it as
  // the expected ones. "swapped" finds statusText where status was expected, "longer key first"
  // puts statusX, which fills nothing, in the first place, and "prefix first" then meets stat
  // there. A key holding a quote is not remembered, so the case after it starts with no
  // expectation at that place.
  const std::vector<Case> cases = {
      {"plain", R"("status":200,"statusText":"a")", 200, "a"},
      {"same again", R"("status":201,"statusText":"b")", 201, "b"},
      {"swapped", R"("statusText":"c","status":202)", 202, "c"},
      {"other case", R"("STATUS":203,"StatusText":"d")", 203, "d"},
      {"escaped", R"("st\u0061tus":204,"statusTex\u0074":"e")", 204, "e"},
      {"longer key first", R"("statusX":1,"status":205)", 205, ""},
      {"prefix first", R"("stat":1,"status":206)", 206, ""},
      {"then the longer key again", R"("statusX":2,"statusText":"f")", 0, "f"},
      {"another record's key", R"("method":1,"status":207)", 207, ""},
      {"in a skipped object", R"("x":{"status":1},"status":208)", 208, ""},
      {"sixteen bytes", R"("statusTextStatus":"g","statusText":"h")", 0, "h"},
      {"quote in the key", R"("status\"":1,"status":209)", 209, ""},
      {"empty key", R"("":1,"status":210)", 210, ""},
  };
  // All cases go into one document, since the expected keys belong to a single reading: decoded
  // one by one, each case would start with nothing expected and the quick comparison would never
  // be tried against a wrong guess.
  std::string doc = R"({"log":{"entries":[)";
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i) doc += ',';
    doc += R"({"response":{)" + cases[i].members + "}}";
  }
  doc += "]}}";
  auto [har, err] = DecodeAll(doc, "orders");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(har.Log.Entries.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // A case without "status" must read 0 and one without "statusText" must read empty. A value
    // taken over from a neighbour, or stored by a key matched wrongly, would show here.
    EXPECT_EQ(har.Log.Entries[i].Response.Status, cases[i].status) << cases[i].name;
    EXPECT_EQ(har.Log.Entries[i].Response.StatusText, cases[i].status_text) << cases[i].name;
  }
  // A key holding a quote is never expected by its bytes: the same bytes
  // unescaped end the key early, which is a syntax error.
  std::string broken = R"({"log":{"entries":[{"response":{"status\"":1}},{"response":{"status"":1}}]}})";
  // The first response teaches the reader a key with an escaped quote, the second writes the same
  // key without the backslash. There the key ends at its first quote, and the second quote stands
  // where a colon is due.
  auto [none, syntax] = DecodeAll(broken, "quote");
  EXPECT_EQ(syntax.kind(), ErrorKind::kSyntax) << syntax.message();
  // The search finds only the unescaped form, since the first key has a backslash after the s.
  // status and two quotes make 8 bytes, so the zero-based start plus 8 is the one-based place of
  // the second quote.
  EXPECT_EQ(syntax.offset(), static_cast<int64_t>(broken.find("status\"\"") + 8));
}

// Line breaks and indentation of any length between tokens read like none.
TEST(Decode, WhiteSpaceOfAnyFormBetweenTokens) {
  const std::string compact =
      R"({"log":{"version":"1.2","entries":[{"request":{"method":"GET","headers":[)"
      R"({"name":"A","value":"1"},{"name":"B","value":"2"},{"name":"C","value":"3"}]},)"
      R"("response":{"status":200,"cookies":[{"name":"s","value":"v"}]}}]}})";
  // Blanks after each structural byte, growing from one place to the next
  // (the longest indentation is past what one vector step covers).
  std::string pretty;
  size_t n = 0;
  // Tracks whether the loop is inside a string, so that no blank gets into a key or value.
  // Toggling at each quote is enough because the compact document has no escaped quotes.
  bool in_string = false;
  for (char c : compact) {
    pretty += c;
    if (c == '"') in_string = !in_string;
    if (in_string || (c != '{' && c != '[' && c != ',' && c != ':')) continue;
    static const char* kBreaks[] = {"\n", "\r\n", "\n\t", "\n\n"};
    pretty += kBreaks[n % 4];
    // The indentation grows by three blanks a place and wraps below 41: the place with n = 13 gets
    // 39 blanks, the next one gets 1. The four forms of line break rotate independently, so
    // lengths and breaks meet in many combinations.
    pretty.append(n * 3 % 41, ' ');
    ++n;
  }
  // Both forms go through the same checks, so the compact one shows that the expectations are
  // right and the other that the blanks change nothing.
  for (const std::string* doc : std::vector<const std::string*>{&compact, &pretty}) {
    auto [har, err] = DecodeAll(*doc, doc == &compact ? "compact" : "pretty");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(har.Log.Version, "1.2");
    ASSERT_EQ(har.Log.Entries.size(), 1u);
    const auto& e = har.Log.Entries[0];
    EXPECT_EQ(e.Request.Method, "GET");
    ASSERT_EQ(e.Request.Headers.size(), 3u);
    EXPECT_EQ(e.Request.Headers[2].Name, "C");
    EXPECT_EQ(e.Request.Headers[2].Value, "3");
    EXPECT_EQ(e.Response.Status, 200);
    ASSERT_EQ(e.Response.Cookies.size(), 1u);
    EXPECT_EQ(e.Response.Cookies[0].Value, "v");
  }
  // The offset of a syntax error after a long indentation counts every blank.
  for (size_t blanks : {size_t{0}, size_t{15}, size_t{31}, size_t{32}, size_t{33}, size_t{70}}) {
    std::string doc = "{\"log\":\n" + std::string(blanks, ' ') + "x";
    auto [har, err] = DecodeAll(doc, "indented error");
    EXPECT_EQ(err.kind(), ErrorKind::kSyntax) << blanks;
    // The x is the last byte, so its one-based place is the length of the document: with 15 blanks
    // that is 7 bytes for {"log":, 1 for the line break, 15 and 1, which makes 24. The sizes
    // around 32 show whether a step over blanks counts one too many or too few.
    EXPECT_EQ(err.offset(), static_cast<int64_t>(doc.size())) << blanks;
  }
}

// Many values here have a kind their namesake field could not hold, so the absence of an error is
// itself a check. "serverIPAddress":7 would end the reading and "blocked":"x" would be a mismatch
// if those keys filled fields.
TEST(Decode, SharedAndForeignKeysAreSkipped) {
  auto [har, err] = DecodeAll(R"({"log":{
      "version":"1.2",
      "pages":[{"id":"p1"}],
      "omitempty":[{"id":"p2","pageTimings":{"onLoad":3},"pageTiming":{"onLoad":4}}],
      "entries":[{
        "pageref":"p1","serverIPAddress":7,"connection":[1],"omitempty":5,"timings":{"send":1},
        "pageTimings":{"send":2,"blocked":"x"},
        "time":12.5,
        "cache":{"beforeRequest":{"eTag":"e"},"omitempty":3},
        "request":{"headersSize":10,"headerSize":11,
          "headers":[{"name":"A","value":"1","OmitEmpty":"c"}],
          "cookies":[{"name":"s","value":"v","httpOnly":true,"secure":"yes","omitempty":1,"comment":2}],
          "postData":{"params":[{"name":"p","value":9}],"omitempty":"pc"}},
        "response":{"headersSize":12,"content":{"size":3,"text":42,"mimeType":"text/html"}}
      }]}})",
                              "shared");
  ASSERT_FALSE(err) << err.message();
  // The list under "omitempty" fills Pages and the one under "pages" does not, hence p2 and not
  // p1. Inside the page it is "pageTiming" that counts, giving 4, while "pageTimings" with its 3
  // is passed over.
  ASSERT_EQ(har.Log.Pages.size(), 1u);
  EXPECT_EQ(har.Log.Pages[0].ID, "p2");
  EXPECT_EQ(har.Log.Pages[0].PageTiming.OnLoad, 4);
  ASSERT_EQ(har.Log.Entries.size(), 1u);
  const auto& e = har.Log.Entries[0];
  EXPECT_EQ(e.Pageref, "");
  EXPECT_EQ(e.ServerIPAddress, "");
  EXPECT_FLOAT_EQ(e.Time, 12.5f);
  // For an entry the key is "pageTimings": the 2 comes from there, and the 1 under "timings" goes
  // nowhere.
  EXPECT_EQ(e.PageTimings.Send, 2);
  EXPECT_EQ(e.Cache.BeforeRequest.ETag, "");
  // Request and response differ: a request takes "headerSize" (11, not the 10 under
  // "headersSize"), while a response takes "headersSize", checked below as 12.
  EXPECT_EQ(e.Request.HeaderSize, 11);
  ASSERT_EQ(e.Request.Headers.size(), 1u);
  // Comments of headers and post data come from "omitempty", in any case. The cookie has a number
  // under the same key and reads without an error, so there the key fills nothing.
  EXPECT_EQ(e.Request.Headers[0].Comment, "c");
  ASSERT_EQ(e.Request.Cookies.size(), 1u);
  EXPECT_EQ(e.Request.Cookies[0].Value, "v");
  EXPECT_EQ(e.Request.Cookies[0].HTTPOnly, "");
  EXPECT_FALSE(e.Request.Cookies[0].Secure);
  EXPECT_EQ(e.Request.PostData.Comment, "pc");
  ASSERT_EQ(e.Request.PostData.Params.size(), 1u);
  EXPECT_EQ(e.Request.PostData.Params[0].Value, "");
  // One key, two fields: "value" leaves Value empty and goes to RecordedValue as the text "9". The
  // number does not end the reading because a loose text takes any kind.
  EXPECT_EQ(e.Request.PostData.Params[0].RecordedValue.text, "9");
  EXPECT_EQ(e.Response.HeadersSize, 12);
  EXPECT_EQ(e.Response.Content.Size, 3);
  EXPECT_EQ(e.Response.Content.Text, "");
  EXPECT_EQ(e.Response.Content.MimeType, "text/html");
}

// Loose texts keep a number exactly as written, so -1.5e3 does not become -1500. Null, objects and
// lists give an empty text and no error, and the value after them must still be found, which shows
// that the nested ones were skipped whole.
TEST(Decode, PostedValuesAreKeptAsTextWhateverTheirKind) {
  auto [har, err] = DecodeAll(R"({"log":{"entries":[{"request":{"postData":{"params":[
      {"name":"s","value":"a \u00e9\"b","fileName":"f.txt","contentType":"text/plain"},
      {"name":"n","value":-1.5e3},
      {"name":"t","value":true},{"name":"f","value":false},
      {"name":"z","value":null},
      {"name":"o","value":{"x":[1,2]},"fileName":[3]},
      {"name":"VALUE","VALUE":"case folded"}
    ]}}}]}})",
                              "loose");
  ASSERT_FALSE(err) << err.message();
  const auto& params = har.Log.Entries.at(0).Request.PostData.Params;
  ASSERT_EQ(params.size(), 7u);
  // In the order of the parameters above. The é is expected as its two UTF-8 bytes, since the
  // escape is decoded; the last entry shows that the loose fields fold case like the others.
  const char* want[] = {"a \xc3\xa9\"b", "-1.5e3", "true", "false", "", "", "case folded"};
  for (size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i].RecordedValue.text, want[i]) << i;
    EXPECT_EQ(params[i].Value, "") << i;  // the record's own field stays as it always was
  }
  EXPECT_EQ(params[0].RecordedFileName.text, "f.txt");
  EXPECT_EQ(params[0].RecordedContentType.text, "text/plain");
  EXPECT_EQ(params[5].RecordedFileName.text, "");
}

// What a repeated member does depends on its kind: a text is overwritten, a record is filled on
// top of what it holds, a list starts over. Null leaves a text, number or record as it was but
// empties a list.
TEST(Decode, DuplicatesAndNulls) {
  auto [har, err] = DecodeAll(R"({"log":{
      "version":"1.1","version":"1.2",
      "comment":"kept","comment":null,
      "creator":{"name":"a","version":"1"},"creator":{"name":"b"},
      "entries":[{"request":{"headers":[{"name":"1"},{"name":"2"}],"headers":[{"value":"3"}],
                             "cookies":[{"name":"c"}],"cookies":null,
                             "queryString":null,"method":null,"bodySize":null}},
                 null]}})",
                              "duplicates");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(har.Log.Version, "1.2");
  EXPECT_EQ(har.Log.Comment, "kept");
  EXPECT_EQ(har.Log.Creator.Name, "b");     // a record is filled again,
  EXPECT_EQ(har.Log.Creator.Version, "1");  // keeping what the second lacks
  ASSERT_EQ(har.Log.Entries.size(), 2u);    // a null element stays, empty
  const auto& r = har.Log.Entries[0].Request;
  ASSERT_EQ(r.Headers.size(), 1u);  // a list is made anew
  // The new list does not reuse the old element: had the second "headers" been filled over the
  // first, the name "1" would still be here beside the value "3".
  EXPECT_EQ(r.Headers[0].Name, "");
  EXPECT_EQ(r.Headers[0].Value, "3");
  EXPECT_TRUE(r.Cookies.empty());
  EXPECT_EQ(har.Log.Entries[1].Request.Method, "");

  // A null document is valid and fills nothing, as is an object without "log": neither is an error
  // at this level, and it is left to the caller to notice the empty version.
  auto [root, root_err] = DecodeAll(" null ", "top-level null");
  EXPECT_FALSE(root_err);
  EXPECT_TRUE(IsEmpty(root));
  auto [nolog, nolog_err] = DecodeAll(R"({"other":{"version":"1.2"}})", "no log");
  EXPECT_FALSE(nolog_err);
  EXPECT_TRUE(IsEmpty(nolog));
}

TEST(Decode, Numbers) {
  struct Case {
    const char* name;
    std::string status;  // written as Response.status
    int64_t want;
  };
  // The two ends of int64 must be stored exactly, which rules out a detour through a
  // floating-point type. One past the upper end is refused, as the error table checks.
  const std::vector<Case> ints = {
      {"minus one", "-1", -1},
      {"minus zero", "-0", 0},
      {"min", "-9223372036854775808", INT64_MIN},
      {"max", "9223372036854775807", INT64_MAX},
  };
  for (const auto& c : ints) {
    auto [har, err] = DecodeAll(Entry1("\"status\":" + c.status), c.name);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(har.Log.Entries[0].Response.Status, c.want) << c.name;
  }
  struct FloatCase {
    const char* name;
    std::string time;
    float want;
  };
  // Too small is accepted and too big is not. The long mantissa is the hard case: 400 zeros after
  // the point put its first digit at exponent -400, and adding 300 gives -100, so the number is
  // tiny in spite of its large positive exponent and must read as 0.
  const std::vector<FloatCase> floats = {
      {"fraction", "12.5", 12.5f},
      {"exponent", "1.5E2", 150.0f},
      {"rounds to float", "0.1", 0.1f},
      {"max", "3.4028234e38", 3.4028234e38f},
      {"underflow to zero", "1e-50", 0.0f},
      {"huge negative exponent", "5e-99999999999999999999", 0.0f},
      {"long tiny mantissa", "0." + std::string(400, '0') + "1e300", 0.0f},
      {"subnormal", "1e-40", 1e-40f},
  };
  for (const auto& c : floats) {
    auto [har, err] = DecodeAll(R"({"log":{"entries":[{"time":)" + c.time + "}]}}", c.name);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    // Exact equality is meant: a number must give the float nearest to it, the same one the
    // compiler gives for the literal.
    EXPECT_EQ(har.Log.Entries[0].Time, c.want) << c.name;
  }
}

// Whatever the archive holds, the stored text is valid UTF-8: half surrogate pairs and malformed
// bytes are replaced by U+FFFD, and no error is raised.
TEST(Decode, StringsAreDecodedToValidUtf8) {
  struct Case {
    const char* name;
    std::string json;  // the string literal's body
    std::string want;
  };
  // Malformed sequences get one replacement a byte, so the cut E2 82 gives two and the encoded
  // surrogate three. Of two high surrogates followed by a low one, only the first is replaced; the
  // second still pairs. The escape case contains a NUL and so states its length of 6, and the long
  // text is far beyond any single 64-byte block.
  const std::vector<Case> cases = {
      {"plain", "abc", "abc"},
      {"escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"(\u00e9\u20AC\u0000)", std::string("\xC3\xA9\xE2\x82\xAC\0", 6)},
      {"surrogate pair", R"(\ud83d\ude0a)", "\xF0\x9F\x98\x8A"},
      {"lone high", R"(\ud83dx)", "\xEF\xBF\xBDx"},
      {"high then escape", R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
      {"two highs then low", R"(\ud83d\ud83d\ude0a)", "\xEF\xBF\xBD\xF0\x9F\x98\x8A"},
      {"lone low", R"(\ude0a)", "\xEF\xBF\xBD"},
      {"raw utf-8", "\xC3\xA9\xF0\x9F\x98\x8A", "\xC3\xA9\xF0\x9F\x98\x8A"},
      {"invalid byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut sequence", "\xE2\x82" "x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::string(12, 'R')},
      {"long", std::string(100000, 'z'), std::string(100000, 'z')},
  };
  // Taken by value because the expected text may be rewritten below. Twelve letters R are a mark
  // for four replacement characters, which also happen to take 4 times 3 bytes.
  for (auto c : cases) {
    if (c.want == std::string(12, 'R')) {
      c.want.clear();
      for (int i = 0; i < 4; ++i) c.want += "\xEF\xBF\xBD";
    }
    // The literal's body is put between the quotes as it stands, so escapes and raw bytes reach
    // the reader unchanged.
    auto [har, err] = DecodeAll(R"({"log":{"comment":")" + c.json + "\"}}", c.name);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(har.Log.Comment, c.want) << c.name;
  }
}

// The value ends at its closing brace, and what follows may be anything, even a second archive:
// its version "9" must not replace the first.
TEST(Decode, BytesAfterTheValueAreNeverRead) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"text after", R"({"log":{"version":"1.2"}} this is not JSON)"},
      {"second value", R"({"log":{"version":"1.2"}}{"log":{"version":"9"}})"},
      {"brace after", R"({"log":{"version":"1.2"}}})"},
      {"nul after", std::string(R"({"log":{"version":"1.2"}})") + std::string("\0\xff", 2)},
  };
  for (const auto& [name, doc] : cases) {
    auto [har, err] = DecodeAll(doc, name);
    EXPECT_FALSE(err) << name << ": " << err.message();
    EXPECT_EQ(har.Log.Version, "1.2") << name;
  }
  // A reader that fails when asked for more than the value: the decoder must
  // stop asking once the closing brace has come, even in one-byte reads.
  std::string doc = R"( {"log":{"version":"1.2","entries":[{}]}})";
  for (size_t chunk : {size_t{1}, size_t{3}, doc.size()}) {
    // This reader fails as soon as it is asked for a byte past the end, so any read ahead after
    // the closing brace turns into an error here instead of going unnoticed.
    MemoryReader r(doc, chunk, /*fail_at_end=*/true);
    JsonReader in(r, 64);
    auto [har, err] = DecodeValue(in);
    EXPECT_FALSE(err) << chunk << ": " << err.message();
    EXPECT_EQ(har.Log.Entries.size(), 1u);
    // The offset counts from the start of the input, the leading blank included, and ends exactly
    // after the last brace: 41 bytes for this document.
    EXPECT_EQ(in.Offset(), static_cast<int64_t>(doc.size()));
  }
  // A top-level number needs to see its end, and end of input ends it.
  MemoryReader num("12");
  auto [har, err] = DecodeQuiet(num);
  EXPECT_EQ(err.value(), "number");
  EXPECT_EQ(err.offset(), 2);
}

TEST(Decode, InputFailureIsPassedOn) {
  // The archive breaks off with an input failure in the middle.
  MemoryReader r(R"({"log":{"version":"1.2",)", 5, /*fail_at_end=*/true);
  auto [har, err] = DecodeQuiet(r);
  EXPECT_EQ(err.kind(), ErrorKind::kOther);
  // The message is the reader's own, not the one for a cut-off value, so a failing source can be
  // told apart from an archive that simply ends too early.
  EXPECT_EQ(err.message(), "read memory: read past the end");
  EXPECT_TRUE(IsEmpty(har));
}

TEST(Decode, HostileInputGivesCleanErrors) {
  struct Case {
    const char* name;
    std::string doc;
    ErrorKind kind;
  };
  // A million levels. A reader that called itself once for every level would risk using up the
  // stack, so values that are skipped must be followed without that.
  const size_t kDeep = 1000000;
  std::string deep_ok = R"({"log":{"version":"1.2","x":)" + std::string(kDeep, '[') +
                        std::string(kDeep, ']') + "}}";
  std::string deep_objects;
  for (size_t i = 0; i < kDeep; ++i) deep_objects += "{\"a\":";
  // The same nesting is tried cut off, closed, broken by a wrong bracket and in place of a record,
  // because each ends the skipping in a different way. The huge string and number sit under a key
  // that fills nothing and must be passed over without an error; the million digits under "status"
  // do reach an integer field and are refused there.
  const std::vector<Case> cases = {
      {"deep arrays cut off", std::string(kDeep, '['), ErrorKind::kOther},
      {"deep objects cut off", deep_objects, ErrorKind::kOther},
      {"deep arrays closed", deep_ok, ErrorKind::kNone},
      {"deep arrays as log", R"({"log":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}",
       ErrorKind::kTypeMismatch},
      {"deep arrays broken", std::string(kDeep, '[') + "}", ErrorKind::kSyntax},
      {"huge string skipped",
       R"({"log":{"version":"1.2","x":")" + std::string(20 << 20, 'a') + "\"}}", ErrorKind::kNone},
      {"huge number", R"({"log":{"version":"1.2","x":)" + std::string(5 << 20, '9') + "}}",
       ErrorKind::kNone},
      {"huge number in int", Entry1("\"status\":" + std::string(1 << 20, '7')),
       ErrorKind::kTypeMismatch},
      {"nul bytes", std::string(1000, '\0'), ErrorKind::kSyntax},
  };
  for (const auto& c : cases) {
    MemoryReader r(c.doc);
    auto [har, err] = DecodeQuiet(r);
    // The message is shortened because a refused number is quoted in it in full, which for the
    // million-digit case would flood the test output.
    EXPECT_EQ(err.kind(), c.kind) << c.name << ": " << err.message().substr(0, 200);
  }
  // Random bytes, and random bytes after a valid start.
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is used because the low bits of such a generator repeat after short cycles.
    return static_cast<unsigned char>(seed >> 56);
  };
  for (int round = 0; round < 2000; ++round) {
    // Odd rounds start inside a request, so that the random bytes meet the code that fills
    // records; without this start nearly all rounds would end at the first byte.
    std::string doc = round % 2 ? "{\"log\":{\"entries\":[{\"request\":" : "";
    size_t n = next() % 64;
    for (size_t i = 0; i < n; ++i) doc.push_back(static_cast<char>(next()));
    // Reads of 1 to 5 bytes, so random input is combined with refills in the middle of tokens.
    MemoryReader r(doc, 1 + next() % 5);
    auto [har, err] = DecodeQuiet(r);
    // Random input has no known outcome, so only the range is checked: a syntax error must point
    // at a byte of the document. For the other kinds it is enough that the reading comes back.
    if (err.kind() == ErrorKind::kSyntax) {
      EXPECT_GT(err.offset(), 0) << round;
      EXPECT_LE(err.offset(), static_cast<int64_t>(doc.size())) << round;
    }
  }
}

// Reads in binary mode, so line ends are not translated. A file that cannot be opened gives an
// empty text and no error, which is why the caller checks for that first.
std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(VELMIC_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the key rule over a complete archive instead of a made-up fragment, so the fields that stay
// empty are checked as deliberately as those that are filled.
TEST(Decode, BrowserArchive) {
  std::string doc = ReadFixture("browser.har");
  ASSERT_FALSE(doc.empty());
  auto [har, err] = DecodeAll(doc, "browser.har");
  ASSERT_FALSE(err) << err.message();
  const Log& log = har.Log;
  EXPECT_EQ(log.Version, "1.2");
  EXPECT_EQ(log.Creator.Name, "WebInspector");
  EXPECT_EQ(log.Creator.Version, "537.36");
  EXPECT_TRUE(log.Pages.empty());
  ASSERT_EQ(log.Entries.size(), 2u);
  const Entry& e = log.Entries[0];
  EXPECT_EQ(e.StartedDateTime, "2026-12-01T10:00:00.123Z");
  // Compared with a small tolerance, unlike the exact float cases above.
  EXPECT_FLOAT_EQ(e.Time, 85.371f);
  EXPECT_EQ(e.ServerIPAddress, "");
  EXPECT_EQ(e.Connection, "");
  EXPECT_EQ(e.PageTimings.Send, 0);
  EXPECT_EQ(e.Request.Method, "GET");
  EXPECT_EQ(e.Request.URL, "https://shop.example.test/cart?id=7&lang=en");
  EXPECT_EQ(e.Request.HTTPVersion, "HTTP/1.1");
  ASSERT_EQ(e.Request.Headers.size(), 3u);
  EXPECT_EQ(e.Request.Headers[2].Name, "Cookie");
  ASSERT_EQ(e.Request.QueryString.size(), 2u);
  EXPECT_EQ(e.Request.QueryString[1].Value, "en");
  ASSERT_EQ(e.Request.Cookies.size(), 2u);
  EXPECT_EQ(e.Request.Cookies[1].Name, "theme");
  EXPECT_EQ(e.Request.Cookies[1].HTTPOnly, "");
  // Only the response has its header size filled from "headersSize"; for a request that key fills
  // nothing, as the test of foreign keys shows.
  EXPECT_EQ(e.Request.HeaderSize, 0);
  EXPECT_EQ(e.Request.BodySize, 0);
  EXPECT_EQ(e.Response.Status, 200);
  EXPECT_EQ(e.Response.StatusText, "OK");
  EXPECT_EQ(e.Response.HeadersSize, 312);
  EXPECT_EQ(e.Response.Content.Size, 1270);
  EXPECT_EQ(e.Response.Content.MimeType, "text/html; charset=utf-8");
  EXPECT_EQ(e.Response.Content.Text, "");
  EXPECT_EQ(e.Cache.BeforeRequest.ETag, "");
  const Entry& post = log.Entries[1];
  EXPECT_EQ(post.Request.Method, "POST");
  EXPECT_EQ(post.Request.PostData.MimeType, "application/x-www-form-urlencoded");
  // The posted text is kept as recorded: the percent escapes belong to the form encoding, not to
  // JSON, and are left alone.
  EXPECT_EQ(post.Request.PostData.Text, "q=caf%C3%A9&n=2");
  ASSERT_EQ(post.Request.PostData.Params.size(), 2u);
  EXPECT_EQ(post.Request.PostData.Params[0].Name, "q");
  // Empty by rule, not by accident: the posted value is to be read from RecordedValue.
  EXPECT_EQ(post.Request.PostData.Params[0].Value, "");
  EXPECT_EQ(post.Response.Status, 302);
  EXPECT_EQ(post.Response.RedirectURL, "/done");
}

}  // namespace
}  // namespace velmic::har
