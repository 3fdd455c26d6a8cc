/*
 * Compares the whole listing Dump writes with the expected text, one JSON document per case.
 * DumpOf runs the command on a string, and Head builds the part of each entry block that is the
 * same in layout everywhere, so a case spells out just its headings and lists.
 */
#include "commands/dump.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace velmic::commands {
namespace {

std::string DumpOf(std::string_view json) {
  MemoryReader r(json);
  std::ostringstream out;
  (void)Dump(r, out);  // the listing is what is checked here
  return out.str();
}

// Must match the dashes in Dump's literal, which opens each entry block; no rule follows the last
// entry.
const std::string kRule(70, '-');

// The fixed part of an entry block up to its first heading.
std::string Head(std::string_view ts, std::string_view url, std::string_view method,
                 std::string_view version, std::string_view status) {
  // The two spaces after each label stay when the value is empty, and the address line is blank in
  // every block built here.
  return kRule + "\n" + "Timestamp:  " + std::string(ts) + "\n" + "Request URL:  " +
         std::string(url) + "\n" + "Request Method:  " + std::string(method) + "\n" +
         "HTTP Version:  " + std::string(version) + "\n" + "Status Code:  " +
         std::string(status) + "\n" + "Server IP Address:  \n";
}

// The spaces in the empty cases are exact: "Creator:" is followed by three, two from the label and
// one that separates the missing name from the missing version. A missing status prints as 0,
// whereas a recorded -1 is printed as it is.
TEST(Dump, Listings) {
  struct Case {
    const char* name;
    std::string json;
    // In "every list" the header value with a line break spills onto an untabbed line, and the
    // body text a=1&b=2 is not printed.
    std::string want;
  } cases[] = {
      {"header lines only for an archive without entries",
       R"({"log":{"version":"1.2","creator":{"name":"Exporter","version":"2.0"},"entries":[]}})",
       "HAR Version: 1.2\nCreator:  Exporter 2.0\n"},
      {"empty document prints empty header values", "{}", "HAR Version: \nCreator:   \n"},
      {"entry with nothing prints every heading",
       R"({"log":{"entries":[{"startedDateTime":"T","request":{"method":"GET","url":"http://a/","httpVersion":"HTTP/1.1"}}]}})",
       "HAR Version: \nCreator:   \n" + Head("T", "http://a/", "GET", "HTTP/1.1", "0") +
           "Request Headers:\nQuerystring Parameters:\nCookies:\nPOST Data:\n\tMIME Type: \n"
           "Response Headers:\n"},
      {"every list",
       R"({"log":{"version":"1.2","entries":[{"startedDateTime":"T",
          "serverIPAddress":"10.0.0.1",
          "request":{"method":"POST","url":"http://a/?q=1","httpVersion":"HTTP/2",
            "headers":[{"name":"Accept","value":"*/*"},{"name":"X-Multi","value":"a\nb"}],
            "queryString":[{"name":"q","value":"1"}],
            "cookies":[{"name":"id","value":"42","httpOnly":true}],
            "postData":{"mimeType":"application/x-www-form-urlencoded",
                        "params":[{"name":"a","value":"1"},{"name":"b","value":"2"}],"text":"a=1&b=2"}},
          "response":{"status":200,"headers":[{"name":"Content-Type","value":"text/html"}]}}]}})",
       "HAR Version: 1.2\nCreator:   \n" + Head("T", "http://a/?q=1", "POST", "HTTP/2", "200") +
           "Request Headers:\n\tAccept: */*\n\tX-Multi: a\nb\n"
           "Querystring Parameters:\n\tq: 1\n"
           "Cookies:\n\t\U0001F36A id=42\n"
           "POST Data:\n\tMIME Type: application/x-www-form-urlencoded\n\ta: \n\tb: \n"
           "Response Headers:\n\tContent-Type: text/html\n"},
      {"negative status and two entries without closing rule",
       R"({"log":{"entries":[{"response":{"status":-1}},{}]}})",
       "HAR Version: \nCreator:   \n" + Head("", "", "", "", "-1") +
           "Request Headers:\nQuerystring Parameters:\nCookies:\nPOST Data:\n\tMIME Type: \n"
           "Response Headers:\n" +
           Head("", "", "", "", "0") +
           "Request Headers:\nQuerystring Parameters:\nCookies:\nPOST Data:\n\tMIME Type: \n"
           "Response Headers:\n"},
      {"syntax error lists the empty archive", "{ x", "HAR Version: \nCreator:   \n"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(DumpOf(c.json), c.want) << c.name;
}

}  // namespace
}  // namespace velmic::commands
