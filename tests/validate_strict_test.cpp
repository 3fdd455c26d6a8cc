// velmic validate --strict, end to end: the listed lines, the exit statuses,
// real archives, and plain validate left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace velmic {
namespace {

using ::velmic::testing::MakeTempDir;
using ::velmic::testing::ReadFile;
using ::velmic::testing::RunVelmic;
using ::velmic::testing::WriteFile;

// Runs velmic on archives from the source tree or written to a temporary directory, then compares
// exit status, standard output and the log. Strict validate has three outcomes here: status 0 with
// the line below, status 1 with the violations on standard output and no error lines in the log,
// and status 254 with empty output and two error lines when the JSON cannot be read. The test
// tables hold whole expected outputs, so wording, order and line ends all count.
const char kValid[] = "Valid HAR file! \xF0\x9F\x98\x8A\n";

std::string Source(const std::string& rel) { return std::string(VELMIC_SOURCE_DIR) + "/" + rel; }

// Counts occurrences of the marker, which equals the number of error lines as long as no line
// holds it twice. Searching again from at + 1 moves past the match just found; from at it would
// find the same one forever.
int CountErrorLines(const std::string& err) {
  int n = 0;
  for (size_t at = err.find("level=error"); at != std::string::npos;
       at = err.find("level=error", at + 1)) {
    ++n;
  }
  return n;
}

// One entry with the faults real producers write: a header without value,
// compression "", content without mimeType; and version 1.1 and a negative
// time, which plain validate does not look at.
const char kBroken[] =
    R"({"log":{"version":"1.1","creator":{"name":"t","version":"1"},"entries":[)"
    R"({"startedDateTime":"2026-12-01T10:00:00Z","time":-5,)"
    R"("request":{"method":"GET","url":"http://127.0.0.1/","httpVersion":"HTTP/1.1","cookies":[],)"
    R"("headers":[{"name":"Host"}],"queryString":[],"headersSize":-1,"bodySize":0},)"
    R"("response":{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],"headers":[],)"
    R"("content":{"size":0,"compression":""},"redirectURL":"","headersSize":-1,"bodySize":0},)"
    R"("cache":{},"timings":{"send":0,"wait":0,"receive":0}}]}})";

TEST(ValidateStrict, OutputAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "FILE": the archive's path
    std::string doc;
    int status;
    std::string out;
  };
  // The version comes first, then the entry's faults from its own members down to the nested ones.
  // The text is compared as a whole, so a change in the checking order fails the test too.
  const std::string broken_lines =
      "log.version: \"1.1\" is not \"1.2\"\n"
      "log.entries[0].time: -5 is negative\n"
      "log.entries[0].request.headers[0].value: missing\n"
      "log.entries[0].response.content.compression: the string \"\", not a number\n"
      "log.entries[0].response.content.mimeType: missing\n";
  // The two cases without strict checking swap the first "1.1" for "1.2", because plain validate
  // refuses version 1.1 with status 1. The first match is log.version; the later ones in HTTP/1.1
  // stay. The negative time and the missing members remain, and the verdict is still valid. Text
  // after the archive is a violation with status 1 here, not a read error.
  const std::vector<Case> cases = {
      {"violations", {"validate", "--strict", "FILE"}, kBroken, 1, broken_lines},
      {"alias and option after the file", {"v", "FILE", "--strict"}, kBroken, 1, broken_lines},
      {"option spelled with one dash", {"validate", "-strict", "FILE"}, kBroken, 1, broken_lines},
      {"switched off",
       {"validate", "--strict=false", "FILE"},
       std::string(kBroken).replace(std::string(kBroken).find("1.1"), 3, "1.2"),
       0,
       kValid},
      {"plain validate leaves the same file alone",
       {"validate", "FILE"},
       std::string(kBroken).replace(std::string(kBroken).find("1.1"), 3, "1.2"),
       0,
       kValid},
      {"a browser archive", {"validate", "--strict", "FILE"}, ReadFile(Source("tests/data/browser.har")), 0,
       kValid},
      {"byte-order mark", {"validate", "--strict", "FILE"},
       "\xEF\xBB\xBF" + ReadFile(Source("tests/data/browser.har")), 0, kValid},
      {"not an archive", {"validate", "--strict", "FILE"}, "[]", 1,
       "(document): an array, not an object\n"},
      {"text after the archive", {"validate", "--strict", "FILE"},
       ReadFile(Source("tests/data/browser.har")) + "\n}} not json at all", 1,
       "(document): more text after the JSON value\n"},
  };
  std::string dir = MakeTempDir();
  for (const Case& c : cases) {
    std::string path = WriteFile(dir, "a.har", c.doc);
    std::vector<std::string> args = c.args;
    // Works on a copy of the arguments, since the path is known only once the file is written;
    // "FILE" may stand at any position.
    for (std::string& a : args) {
      if (a == "FILE") a = path;
    }
    auto r = RunVelmic(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Violations are results, not failures: even with status 1 they appear on standard output
    // only, and the log has no error line.
    EXPECT_EQ(CountErrorLines(r.err), 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("msg=\"validate .har file: " + path + "\""), std::string::npos) << c.name;
  }
}

// Chromium through Playwright records a response served from its cache with
// bodySize = transferred bytes (0) - headersSize, a negative size the format
// does not allow; that is the one fault in these recordings.
TEST(ValidateStrict, RealRecordings) {
  struct Case {
    const char* file;
    std::string out;
  };
  // With headersSize 204 the recorded bodySize is 0 - 204 = -204. The checker accepts -1, hence
  // the "and not -1" in the message.
  const std::vector<Case> cases = {
      {"tests/data/site-h2.har", "log.entries[6].response.bodySize: -204 is negative and not -1\n"},
      {"examples/site.har", "log.entries[6].response.bodySize: -206 is negative and not -1\n"},
      {"tests/data/browser.har", kValid},
  };
  for (const Case& c : cases) {
    auto r = RunVelmic({"validate", "--strict", Source(c.file)});
    EXPECT_EQ(r.out, c.out) << c.file;
    // The status follows from the expected text: the valid line means 0, a listed violation means
    // 1.
    EXPECT_EQ(r.status, c.out == kValid ? 0 : 1) << c.file << "\n" << r.err;
  }
}

TEST(ValidateStrict, ManyViolationsAreCut) {
  std::string entries;
  // Builds "5,5,...,5", with a comma before each element but the first. The number 5 is no object,
  // so each entry gives exactly one violation and the total is 1500.
  for (int i = 0; i < 1500; ++i) entries += std::string(i ? "," : "") + "5";
  std::string doc = R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)" +
                    entries + "]}}";
  std::string path = WriteFile(MakeTempDir(), "a.har", doc);
  auto r = RunVelmic({"validate", "--strict", path});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string want;
  // Only the first 1000 violations are listed, entries 0 to 999; the last line counts the rest,
  // 1500 - 1000 = 500.
  for (int i = 0; i < 1000; ++i) {
    want += "log.entries[" + std::to_string(i) + "]: the number 5, not an object\n";
  }
  want += "... and 500 more\n";
  EXPECT_EQ(r.out, want);
}

TEST(ValidateStrict, ReadErrorsAsPlainValidate) {
  struct Case {
    const char* name;
    std::string doc;
  };
  // In the last case the syntax error sits inside nested arrays of a member that is skipped, so
  // skipping must still parse what it passes over.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"cut off", R"({"log":{"version":"1.2")"},
      {"syntax", "{ x"},
      {"syntax deep in a skipped member", R"({"log":{"_x":[[[[{"a":}]]]]}})"},
  };
  std::string dir = MakeTempDir();
  for (const Case& c : cases) {
    std::string path = WriteFile(dir, "a.har", c.doc);
    // Both runs read the same file, so the path in their messages is the same and the logs can be
    // compared.
    auto plain = RunVelmic({"validate", path});
    auto strict = RunVelmic({"validate", "--strict", path});
    EXPECT_EQ(strict.status, 254) << c.name << "\n" << strict.err;
    EXPECT_EQ(strict.out, "") << c.name;
    EXPECT_EQ(CountErrorLines(strict.err), 2) << c.name << "\n" << strict.err;
    // The same lines as plain validate, but for their time stamps.
    auto msgs = [](const std::string& err) {
      std::vector<std::string> out;
      // Collects the messages of all levels, not only errors, each cut from msg= to the end of its
      // line. If the last line has no newline, find gives npos and substr stops at the end of the
      // text.
      for (size_t at = err.find("msg="); at != std::string::npos; at = err.find("msg=", at + 1)) {
        out.push_back(err.substr(at, err.find('\n', at) - at));
      }
      return out;
    };
    EXPECT_EQ(msgs(strict.err), msgs(plain.err)) << c.name;
  }
}

}  // namespace
}  // namespace velmic
