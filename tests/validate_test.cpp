// velmic validate, end to end: verdict, log lines and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace velmic {
namespace {

using ::velmic::testing::MakeTempDir;
using ::velmic::testing::RunVelmic;
using ::velmic::testing::WriteFile;

// Runs plain validate on small documents and checks standard output, exit status and the error
// lines of the log. A readable document gives status 0 with the line below, or status 1 with one
// error line if its version is refused. Input that cannot be read or decoded gives status 254 and
// two error lines. ErrorLines picks the error lines out of the log for the tests that follow.
const char kValid[] = "Valid HAR file! \xF0\x9F\x98\x8A\n";

// The msg= values of the log's error lines, in order (the log writes
// key=value lines when standard error is not a terminal).
std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    // A last line without a newline still counts: end becomes the size, pos then goes one past it
    // and the loop ends.
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(pos, end - pos);
    // The line is kept whole, including what stands before msg=; Verdicts cuts that off itself,
    // while the other tests search inside the line.
    if (line.find("level=error") != std::string::npos) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

TEST(Validate, Verdicts) {
  struct Case {
    const char* name;
    std::string doc;
    std::string out;
    int status;
    std::string error;  // the one error line's msg, "" for none
  };
  const std::string reads = ": velmic reads version 1.2";
  // A missing version, an empty one and a top-level null give the same message. The control byte
  // is escaped twice: the message shows byte 1b as \x1b, then the log escapes quotes and
  // backslashes, which gives \\x1b. Text after the first JSON value is accepted here, unlike with
  // --strict.
  const std::vector<Case> cases = {
      {"browser archive", testing::ReadFile(std::string(VELMIC_SOURCE_DIR) + "/tests/data/browser.har"),
       kValid, 0, ""},
      {"log with version only", R"({"log":{"version":"1.2"}})", kValid, 0, ""},
      {"trailing text", "{\"log\":{\"version\":\"1.2\"}}\n}} not json at all \x01\x02", kValid, 0,
       ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"log\":{\"version\":\"1.2\"}}", kValid, 0, ""},
      {"version 1.1", R"({"log":{"version":"1.1","entries":[]}})", "", 1,
       R"(Unsupported HAR version \"1.1\")" + reads},
      {"version with blank", R"({"log":{"version":"1.2 "}})", "", 1,
       R"(Unsupported HAR version \"1.2 \")" + reads},
      {"version with a control byte", R"({"log":{"version":"1.2\u001b"}})", "", 1,
       R"(Unsupported HAR version \"1.2\\x1b\")" + reads},
      {"empty version", R"({"log":{"version":""}})", "", 1, "No HAR version declared" + reads},
      {"empty object", "{}", "", 1, "No HAR version declared" + reads},
      {"top-level null", "null", "", 1, "No HAR version declared" + reads},
  };
  std::string dir = MakeTempDir();
  for (const auto& c : cases) {
    std::string path = WriteFile(dir, "a.har", c.doc);
    auto r = RunVelmic({"validate", path});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    std::vector<std::string> want;
    // With no expected error the list stays empty, so an unexpected error line fails the case.
    if (!c.error.empty()) want.push_back("msg=\"" + c.error + "\"");
    std::vector<std::string> got = ErrorLines(r.err);
    // Needs msg= in each error line; without it find gives npos and substr throws.
    for (std::string& line : got) line = line.substr(line.find("msg="));
    // Drops blanks at the end of the line. Nothing else may follow the message, or the comparison
    // with want fails.
    for (std::string& line : got) line = line.substr(0, line.find_last_not_of(' ') + 1);
    EXPECT_EQ(got, want) << c.name << "\n" << r.err;
  }
}

TEST(Validate, ReadErrorsGiveTwoLinesAndStatus254) {
  struct Case {
    const char* name;
    std::string doc;
    std::string first;   // expected in the first error line
    std::string second;  // expected in the second error line
  };
  // The offsets count the bytes read up to and including the offending text. For the status case,
  // the text before the value is 57 bytes and "200" with its quotes is 5, so 62. In "{ x" the x is
  // byte 3. The second message ends in a newline, which the log writes as \n, so it stays on one
  // line.
  const std::vector<Case> cases = {
      {"empty file", "", "msg=\"end of input: there is no JSON value\"",
       "msg=\"Other error: end of input: there is no JSON value\""},
      {"cut off", R"({"log":{"version":"1.2")", "unexpected end of input after 23 bytes",
       "msg=\"Other error: unexpected end of input after 23 bytes"},
      {"syntax", "{ x", "msg=\"invalid character 'x' looking for beginning of object key string\"",
       "msg=\"SyntaxError invalid character 'x' looking for beginning of object key string - "
       "Offset: 3\\n\""},
      {"status as string",
       R"({"log":{"version":"1.2","entries":[{"response":{"status":"200"}}]}})",
       "msg=\"json: cannot store string in Response.status of type int64\"",
       "msg=\"UnmarshalTypeError Value: string - Type: int64 - Offset: 62\\n\""},
      {"header value number",
       R"({"log":{"version":"1.2","entries":[{"request":{"headers":[{"name":"a","value":5}]}}]}})",
       "cannot store number in NVP.value of type string",
       "msg=\"UnmarshalTypeError Value: number - Type: string - Offset: 79\\n\""},
  };
  std::string dir = MakeTempDir();
  for (const auto& c : cases) {
    std::string path = WriteFile(dir, "a.har", c.doc);
    auto r = RunVelmic({"validate", path});
    EXPECT_EQ(r.status, 254) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    auto lines = ErrorLines(r.err);
    // Must be an ASSERT: the lines below index lines[0] and lines[1], which would be out of range
    // with fewer. A failure ends the whole test, not just this case.
    ASSERT_EQ(lines.size(), 2u) << c.name << "\n" << r.err;
    EXPECT_NE(lines[0].find(c.first), std::string::npos) << c.name << "\n" << lines[0];
    EXPECT_NE(lines[1].find(c.second), std::string::npos) << c.name << "\n" << lines[1];
  }
}

TEST(Validate, DirectoryGivesTheInputFailure) {
  std::string dir = MakeTempDir();
  // Passes the directory itself as the archive. It ends like unreadable JSON, with status 254 and
  // two error lines, not with a verdict.
  auto r = RunVelmic({"validate", dir});
  EXPECT_EQ(r.status, 254) << r.err;
  auto lines = ErrorLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].find(": is a directory"), std::string::npos) << lines[0];
  // The closing quote in the pattern pins the end of the message, so nothing may follow "is a
  // directory".
  EXPECT_NE(lines[1].find("msg=\"Other error: read " + dir + ": is a directory\""),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace velmic
