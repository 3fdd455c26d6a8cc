#include "commands/failure_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/process.h"

namespace velmic::commands {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// What the log writes, through a temporary file as its descriptor.
class LogCapture {
 public:
  LogCapture() {
    path_ = testing::MakeTempDir() + "/log";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::Setup s;
    s.now = [] { return std::chrono::system_clock::time_point(); };
    s.fd = fd_;
    log::ResetForTest(s);
  }
  ~LogCapture() {
    log::ResetForTest(log::DefaultSetup());
    ::close(fd_);
  }
  // The messages of the lines written, each "level: message" (messages
  // with a blank, which the log quotes).
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const std::string text = testing::ReadFile(path_);
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      const std::string line = text.substr(from, nl - from);
      const size_t level = line.find("level=") + 6;
      const size_t msg = line.find(" msg=\"");
      std::string m = line.substr(msg + 6);
      m = m.substr(0, m.rfind('"'));
      out.push_back(line.substr(level, msg - level) + ": " + m);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The first ten failures of a kind in full; then a line per kind at most
// every ten seconds with the count since the last, each kind on its own;
// the totals at the end, most frequent first.
TEST(FailureLog, FirstTenInFullThenACountEveryTenSecondsPerKind) {
  LogCapture cap;
  FailureLog failures;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  auto refused = [&](std::chrono::steady_clock::duration at) {
    failures.Failed(ErrorKind::kConnectionRefused, "Get \"http://127.0.0.1:1/\": refused", t0 + at);
  };
  for (int i = 0; i < 10; ++i) refused(milliseconds(i));
  // Counted, not logged: the interval began with the tenth.
  for (int i = 0; i < 18805; ++i) refused(milliseconds(100));
  failures.Failed(ErrorKind::kConnectTimeout, "Get \"http://h/\": timed out", t0 + seconds(1));
  refused(milliseconds(10009));  // 10 s after the tenth: the line is due
  refused(milliseconds(10500));
  refused(milliseconds(20000));  // not yet 10 s after the last line
  refused(seconds(35));          // a gap: the span says how long it was
  std::vector<std::string> want(10, "error: Get \\\"http://127.0.0.1:1/\\\": refused");
  want.push_back("error: Get \\\"http://h/\\\": timed out");
  want.push_back("error: connection refused: 18,806 more in the last 10s");
  want.push_back("error: connection refused: 3 more in the last 24s");
  EXPECT_EQ(cap.Lines(), want);

  const std::vector<std::pair<ErrorKind, uint64_t>> counts = {
      {ErrorKind::kConnectionRefused, 18819}, {ErrorKind::kConnectTimeout, 1}};
  EXPECT_EQ(failures.Counts(), counts);
  failures.LogTotals();
  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), want.size() + 2);
  EXPECT_EQ(lines[want.size()], "warning: connection refused: 18,819 requests failed");
  EXPECT_EQ(lines[want.size() + 1], "warning: connect timeout: 1 request failed");
}

// At the debug level every failure is logged in full, as each is shown
// then anyway.
TEST(FailureLog, DebugLogsEveryFailure) {
  LogCapture cap;
  log::SetLevel(log::Level::kDebug);
  FailureLog failures;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 50; ++i) {
    failures.Failed(ErrorKind::kConnectionRefused, "Get refused", t0 + seconds(i));
  }
  log::SetLevel(log::Level::kInfo);
  EXPECT_EQ(cap.Lines(), std::vector<std::string>(50, "error: Get refused"));
}

// Many loops fail at once: every failure is counted exactly once, in full,
// in a count line or in neither (those after the last line), and the total
// is exact.
TEST(FailureLog, CountsExactlyFromManyThreads) {
  LogCapture cap;
  FailureLog failures;
  constexpr int kThreads = 8, kEach = 20000;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's clock runs over 100 s, so lines fall due often.
      for (int i = 0; i < kEach; ++i) {
        failures.Failed(t % 2 ? ErrorKind::kConnectionReset : ErrorKind::kOther, "x y",
                        t0 + milliseconds(i * 5));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto counts = failures.Counts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].second + counts[1].second, uint64_t{kThreads} * kEach);
  uint64_t full = 0;
  std::map<std::string, uint64_t> reported;  // by kind: in full and counted
  const std::regex count_line("error: (other|connection reset): ([0-9,]+) more in the last [0-9]+s");
  for (const std::string& line : cap.Lines()) {
    std::smatch m;
    if (line == "error: x y") {
      ++full;
    } else {
      ASSERT_TRUE(std::regex_match(line, m, count_line)) << line;
      std::string digits = m[2];
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      reported[m[1]] += std::stoull(digits);
    }
  }
  EXPECT_EQ(full, 20u);
  EXPECT_GT(reported.size(), 0u);
  // No failure is in two lines: what the lines say fits in the totals.
  for (const auto& [kind, n] : counts) {
    EXPECT_LE(reported[std::string(ErrorKindText(kind))] + 10, n) << ErrorKindText(kind);
  }
}

// A kind that is no request failure's is counted as "other".
TEST(FailureLog, KindsOutsideTheVocabularyCountAsOther) {
  LogCapture cap;
  FailureLog failures;
  failures.Failed(ErrorKind::kSyntax, "x", std::chrono::steady_clock::now());
  failures.Failed(ErrorKind::kOther, "y", std::chrono::steady_clock::now());
  const std::vector<std::pair<ErrorKind, uint64_t>> counts = {{ErrorKind::kOther, 2}};
  EXPECT_EQ(failures.Counts(), counts);
}

}  // namespace
}  // namespace velmic::commands
