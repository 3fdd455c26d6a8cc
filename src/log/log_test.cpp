/*
 * Checks the log at two depths. The format and message tests call FormatLine and Sprint directly
 * with a fixed time, so they compare text without touching the log's shared state. The other tests
 * send lines through the public calls into files and read the bytes back, which covers the
 * threshold, the status line, a failing write, concurrent threads and the fatal exit. Those tests
 * replace the process-wide setup through ResetForTest, so only one replacement can be in force at
 * a time, and it must be undone before its descriptor is closed.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace velmic::log {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-20T20:57:07Z
const system_clock::time_point kAt = system_clock::from_time_t(1797800227);

// Sets TZ for the duration of a test, restoring it afterwards.
class ScopedTZ {
 public:
  // The old value is copied into old_ before setenv runs, because the pointer from getenv may no
  // longer be valid once the variable changes. tzset then makes the C library take up the new
  // zone, since localtime_r need not look at TZ by itself.
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Keeps a TZ that was unset apart from one set to an empty text, which do not mean the same to
  // the C library.
  bool had_ = false;
  std::string old_;
};

// `now` stays empty here: FormatLine takes the time as an argument and never calls the setup's
// clock.
Setup KeyValueSetup() {
  log::Setup s;
  s.terminal = false;
  s.start = kAt;
  return s;
}

// `colour` keeps its default of true, so the expected lines carry colour codes whatever NO_COLOR
// and TERM are in the environment running the tests.
Setup TerminalSetup() {
  log::Setup s;
  s.terminal = true;
  s.start = kAt;
  return s;
}

TEST(LogFormat, KeyValueLines) {
  ScopedTZ tz("UTC0");
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::string want;
  };
  // The time is quoted in every case because its colons are outside the letters, digits, '-' and
  // '.' that may stand bare.
  const std::string t = "time=\"2026-12-20T20:57:07Z\" ";
  // Each expected line ends in a blank before the line feed, since every key is followed by one.
  // Messages with a NUL byte are built with an explicit length, as a plain literal would end at
  // the NUL.
  const std::vector<Case> cases = {
      {"bare word", Level::kInfo, "hello", t + "level=info msg=hello \n"},
      {"letters digits dash dot stay bare", Level::kInfo, "a-Z.09", t + "level=info msg=a-Z.09 \n"},
      {"blank quotes", Level::kInfo, "run .har file: x.har",
       t + "level=info msg=\"run .har file: x.har\" \n"},
      {"empty message has no msg key", Level::kWarning, "", t + "level=warning \n"},
      {"every level name", Level::kPanic, "x", t + "level=panic msg=x \n"},
      {"fatal", Level::kFatal, "x", t + "level=fatal msg=x \n"},
      {"error", Level::kError, "x", t + "level=error msg=x \n"},
      {"debug", Level::kDebug, "x", t + "level=debug msg=x \n"},
      {"underscore quotes", Level::kInfo, "a_b", t + "level=info msg=\"a_b\" \n"},
      {"quote and backslash", Level::kInfo, "say \"hi\" \\o/",
       t + "level=info msg=\"say \\\"hi\\\" \\\\o/\" \n"},
      {"named control escapes", Level::kInfo, "a\nb\tc\rd\a\b\f\v",
       t + "level=info msg=\"a\\nb\\tc\\rd\\a\\b\\f\\v\" \n"},
      {"other control bytes as hex", Level::kInfo, std::string("\x01\x1f\x7f", 3),
       t + "level=info msg=\"\\x01\\x1f\\x7f\" \n"},
      {"NUL byte", Level::kInfo, std::string("a\0b", 3), t + "level=info msg=\"a\\x00b\" \n"},
      {"invalid UTF-8 byte by byte", Level::kInfo, "\xff\xc3(\xed\xa0\x80",
       t + "level=info msg=\"\\xff\\xc3(\\xed\\xa0\\x80\" \n"},
      {"printable non-ASCII as is", Level::kInfo, "caf\xc3\xa9 \xf0\x9f\x98\x8a",
       t + "level=info msg=\"caf\xc3\xa9 \xf0\x9f\x98\x8a\" \n"},
      {"lone non-ASCII letter still quoted", Level::kInfo, "\xc3\xa9",
       t + "level=info msg=\"\xc3\xa9\" \n"},
      {"non-printable code points as \\u", Level::kInfo, "\xc2\xa0|\xe2\x80\x8b|\xc2\x85",
       t + "level=info msg=\"\\u00a0|\\u200b|\\u0085\" \n"},
      {"non-printable above the BMP as \\U", Level::kInfo, "\xf3\xa0\x80\x81",
       t + "level=info msg=\"\\U000e0001\" \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(KeyValueSetup(), c.level, c.message, kAt), c.want) << c.name;
  }
}

// POSIX zone texts count hours west of UTC, so the signs turn round: "EST5" gives -05:00 and
// "IST-5:30" gives +05:30. The eastern zones also carry the date over: 20:57:07 plus 5:30 is
// 02:27:07 on the 21st. The 45 minutes of "NPT-5:45" come from 20700 seconds: 20700 / 3600 = 5 and
// (20700 / 60) % 60 = 45.
TEST(LogFormat, KeyValueTimeIsLocalWithOffset) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC0", "2026-12-20T20:57:07Z"},
      {"EST5", "2026-12-20T15:57:07-05:00"},
      {"IST-5:30", "2026-12-21T02:27:07+05:30"},
      {"NPT-5:45", "2026-12-21T02:42:07+05:45"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the former zone is back before the next case sets its
    // own.
    ScopedTZ tz(c.tz);
    // Fractions of a second are cut off, not rounded.
    EXPECT_EQ(FormatLine(KeyValueSetup(), Level::kInfo, "m", kAt + std::chrono::milliseconds(999)),
              "time=\"" + c.want + "\" level=info msg=m \n")
        << c.tz;
  }
}

TEST(LogFormat, TerminalLines) {
  struct Case {
    const char* name;
    Level level;
    std::string message;
    system_clock::duration elapsed;
    std::string want;
  };
  const std::string pad44(44, ' ');
  // Padding fills the shown message to 44 code points, and one more blank always follows. "hello"
  // takes 5, leaving 39. The accented word with the emoji is 10 bytes but 6 code points, leaving
  // 38. An escaped control counts as the four characters shown: 3 for "bad", 4 for \x1b, 10 for
  // the plain text after it and 4 for \x07 make 21, leaving 23.
  const std::vector<Case> cases = {
      {"info, short message padded to 44", Level::kInfo, "hello", seconds(0),
       "\x1b[34mINFO\x1b[0m[0000] hello" + std::string(39, ' ') + " \n"},
      {"empty message is all padding", Level::kDebug, "", seconds(0),
       "\x1b[37mDEBU\x1b[0m[0000] " + pad44 + " \n"},
      {"warning yellow, elapsed seconds truncated", Level::kWarning, "w",
       std::chrono::milliseconds(7999),
       "\x1b[33mWARN\x1b[0m[0007] w" + std::string(43, ' ') + " \n"},
      {"error red", Level::kError, "e", seconds(12),
       "\x1b[31mERRO\x1b[0m[0012] e" + std::string(43, ' ') + " \n"},
      {"fatal red", Level::kFatal, "f", seconds(0),
       "\x1b[31mFATA\x1b[0m[0000] f" + std::string(43, ' ') + " \n"},
      {"panic red", Level::kPanic, "p", seconds(0),
       "\x1b[31mPANI\x1b[0m[0000] p" + std::string(43, ' ') + " \n"},
      {"more than four digits of seconds", Level::kInfo, std::string(44, 'x'), seconds(123456),
       "\x1b[34mINFO\x1b[0m[123456] " + std::string(44, 'x') + " \n"},
      {"longer message not cut", Level::kInfo, std::string(50, 'y'), seconds(1),
       "\x1b[34mINFO\x1b[0m[0001] " + std::string(50, 'y') + " \n"},
      {"padding counts code points, not bytes", Level::kInfo, "caf\xc3\xa9 \xf0\x9f\x98\x8a",
       seconds(0),
       "\x1b[34mINFO\x1b[0m[0000] caf\xc3\xa9 \xf0\x9f\x98\x8a" + std::string(38, ' ') + " \n"},
      {"message is not quoted or escaped", Level::kInfo, "a \"b\"\n", seconds(0),
       "\x1b[34mINFO\x1b[0m[0000] a \"b\"\n" + std::string(38, ' ') + " \n"},
      {"a server's controls shown, padding counts what is shown", Level::kError,
       "bad\x1b]52;c;eA==\x07", seconds(0),
       "\x1b[31mERRO\x1b[0m[0000] bad\\x1b]52;c;eA==\\x07" + std::string(23, ' ') + " \n"},
      {"C1 control in UTF-8 and an invalid byte", Level::kWarning, "\xc2\x9b[31m\xff", seconds(0),
       "\x1b[33mWARN\x1b[0m[0000] \\xc2\\x9b[31m\\xff" + std::string(28, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(TerminalSetup(), c.level, c.message, kAt + c.elapsed), c.want) << c.name;
  }
}

TEST(LogMessage, PlainCallsSpaceOnlyBetweenTwoNonText) {
  const ::velmic::Error err("boom");
  const std::string s = "str";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // A blank needs non-text on both sides. In "mixed" that holds between 1 and 2 and between true
  // and false, but not around "b", hence "a1 2btrue false". An Error counts as non-text even when
  // its message is empty.
  const std::vector<Case> cases = {
      {"text then text", internal::Sprint("run .har file: ", s), "run .har file: str"},
      {"number then error", internal::Sprint(3, err), "3 boom"},
      {"two numbers", internal::Sprint(1, 2), "1 2"},
      {"text between numbers", internal::Sprint(1, "x", 2), "1x2"},
      {"mixed", internal::Sprint("a", 1, 2, "b", true, false), "a1 2btrue false"},
      {"string_view is text", internal::Sprint(std::string_view("v"), 5), "v5"},
      {"empty error gives nothing", internal::Sprint("e:", ::velmic::Error()), "e:"},
      {"unsigned and negative", internal::Sprint(uint64_t{18446744073709551615u}, -7),
       "18446744073709551615 -7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(LogMessage, FloatsInShortestForm) {
  struct Case {
    double v;
    const char* want;
  };
  // The pairs around the limits matter most: 999999 has decimal exponent 5 and stays plain while
  // 1e6 has 6 and switches, and 0.0001 has -4 and stays plain while 0.00001 has -5 and switches.
  // Negative zero keeps its sign.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::Sprint(c.v), c.want) << c.want;
  // Single precision in its own shortest form, not widened.
  EXPECT_EQ(internal::Sprint(0.1f), "0.1");
  EXPECT_EQ(internal::Sprint(16777216.0f), "1.6777216e+07");
}

// Collects what the log writes, through a temporary file as its descriptor.
class LogCapture {
 public:
  // Takes over the process-wide log until destroyed, with the threshold back at kInfo. The clock
  // stands still three seconds after the start, so each terminal line reads [0003].
  explicit LogCapture(bool terminal = false) {
    dir_ = testing::MakeTempDir();
    path_ = dir_ + "/log";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::Setup s;
    s.terminal = terminal;
    s.start = kAt;
    s.now = [] { return kAt + seconds(3); };
    s.fd = fd_;
    ResetForTest(s);
  }
  ~LogCapture() {
    // Comes before the close so that the log never holds a closed descriptor, whose number the
    // system could give to another file. It also undoes a threshold the test changed.
    ResetForTest(DefaultSetup());
    ::close(fd_);
  }
  // Reads through the path rather than fd_, so it can be called between log lines without moving
  // the offset they are written at.
  std::string Text() const { return testing::ReadFile(path_); }
  int fd() const { return fd_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(Log, ThresholdDropsLessSevereLines) {
  LogCapture cap(/*terminal=*/true);
  // The expected text below counts on this starting level, so a different one ends the test here.
  ASSERT_EQ(GetLevel(), Level::kInfo);
  Debug("hidden");
  Info("shown ", 1);
  Info("printed");
  Warning("warned");
  Error("failed");
  Infof("%s=%d", "n", 42);
  Errorf("%05.1f|%-3s|", 3.14159, "ab");
  SetLevel(Level::kDebug);
  EXPECT_TRUE(Enabled(Level::kDebug));
  Debug("now shown");
  // Lower values are more severe: kWarning (3) and kInfo (4) exceed kError (2) and are dropped,
  // while kError itself still passes.
  SetLevel(Level::kError);
  Info("hidden again");
  Infof("hidden %d", 3);
  Warning("hidden too");
  Error("still shown");

  // Builds the expected terminal line without its level name. The max keeps resize from cutting a
  // message longer than 44 characters.
  auto line = [](const char* head, std::string m) {
    m.resize(std::max<size_t>(m.size(), 44), ' ');
    return std::string(head) + "[0003] " + m + " \n";
  };
  const std::string info = "\x1b[34mINFO\x1b[0m", err = "\x1b[31mERRO\x1b[0m";
  EXPECT_EQ(cap.Text(), line(info.c_str(), "shown 1") + line(info.c_str(), "printed") +
                            line("\x1b[33mWARN\x1b[0m", "warned") + line(err.c_str(), "failed") +
                            line(info.c_str(), "n=42") + line(err.c_str(), "003.1|ab |") +
                            line("\x1b[37mDEBU\x1b[0m", "now shown") +
                            line(err.c_str(), "still shown"));
}

TEST(Log, StatusLineStaysBelowTheLogLinesOnATerminal) {
  {
    LogCapture cap(/*terminal=*/true);
    SetStatus("12 requests");
    Info("a line");
    SetStatus("20 requests");
    // Takes the status out of the log's state as well as off the screen. ResetForTest leaves a
    // status in place, so a test that shows one has to clear it itself.
    SetStatus("");
    Info("after");
    std::string m = "a line";
    m.resize(44, ' ');
    std::string after = "after";
    after.resize(44, ' ');
    // The writes in order: a new status clears the line and draws itself; a log line clears it,
    // prints and redraws the status; the empty status only clears. The last log line has no
    // clearing code in front because no status is left.
    EXPECT_EQ(cap.Text(), "\r\x1b[K12 requests"
                          "\r\x1b[K\x1b[34mINFO\x1b[0m[0003] " + m + " \n12 requests"
                          "\r\x1b[K20 requests"
                          "\r\x1b[K"
                          "\x1b[34mINFO\x1b[0m[0003] " + after + " \n");
  }
  {
    // Not a terminal: the status never appears, the lines are as ever.
    LogCapture cap(/*terminal=*/false);
    // Returns before the text is stored, so the log line after it has no status to clear or
    // redraw.
    SetStatus("12 requests");
    Info("a line");
    SetStatus("");
    EXPECT_EQ(cap.Text().find("requests"), std::string::npos) << cap.Text();
    EXPECT_EQ(cap.Text().find('\r'), std::string::npos) << cap.Text();
  }
}

TEST(Log, FormattedCallsTakeLongMessagesWhole) {
  LogCapture cap;
  // With the angle brackets the message is 10002 characters, far beyond the 512-byte buffer
  // Vsprintf tries first, so it has to format a second time into a string of the measured size.
  // The brackets also force the quotes expected below.
  std::string big(10000, 'z');
  Infof("<%s>", big.c_str());
  std::string text = cap.Text();
  EXPECT_NE(text.find("msg=\"<" + big + ">\" \n"), std::string::npos) << text.size();
}

TEST(Log, FailedWriteIsNotedOnStandardError) {
  // On Linux every write to this device fails with "no space left on device", which gives a
  // failing log descriptor without filling a disk.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::string dir = testing::MakeTempDir();
  std::string note_path = dir + "/note";
  int note = ::open(note_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(note, 0);
  // Set up by hand because the lines and the note about their failure need two different
  // descriptors, where LogCapture has one.
  log::Setup s;
  s.start = kAt;
  s.fd = full;
  s.fail_fd = note;
  ResetForTest(s);
  Info("lost");
  Error("lost too");  // the log goes on after a failure
  ResetForTest(DefaultSetup());
  ::close(full);
  ::close(note);
  const std::string want = "Failed to write to log, write /dev/stderr: no space left on device\n";
  // One note for each of the two lost lines: a failure neither stops the log nor silences later
  // notes.
  EXPECT_EQ(testing::ReadFile(note_path), want + want);
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  LogCapture cap;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a split write would show.
      std::string payload(3000, static_cast<char>('a' + t));
      // The two numbers get a blank between them and the payload follows the second directly, as
      // in "0 17aaa...". Since the payload begins with a letter, the scan below can tell where the
      // number ends.
      for (int i = 0; i < kLines; ++i) Info(t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(cap.Text());
  std::string line;
  std::map<int, int> next;  // per thread, lines keep their order
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    // The starred conversion skips the quoted time without being counted, so a whole line yields
    // exactly 2.
    ASSERT_EQ(std::sscanf(line.c_str(), "time=\"%*[^\"]\" level=info msg=\"%d %d", &t, &i), 2)
        << line.substr(0, 80);
    std::string payload(3000, static_cast<char>('a' + t));
    // getline has removed the line feed, so only the closing quote and the blank may follow the
    // payload: 3000 + 2 characters from its start to the end of the line.
    ASSERT_EQ(line.size() - line.rfind(payload), payload.size() + 2) << line.substr(0, 80);
    // A thread's counter starts at 0 when first looked up. Info returns only after its line is
    // written, so each thread's numbers must rise one by one however the threads mix.
    EXPECT_EQ(i, next[t]++);
    ++count;
  }
  // Catches lines lost whole, which the checks on each line cannot see: 8 * 200 = 1600.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalWritesTheLineFlushesOutputAndExitsOne) {
  std::string dir = testing::MakeTempDir();
  std::string out_path = dir + "/out";
  // The statement runs in a child process, so redirecting descriptor 1 and replacing the setup
  // leave this process alone. Standard output is flushed before dup2 so that older text does not
  // land in the file. With the streams unsynchronised, cout and stdio may buffer separately, and
  // _Exit need not flush either, so both texts arrive only because Exit flushes each one first.
  // The log line goes to descriptor 2, where the death test matches it.
  EXPECT_EXIT(
      {
        // Standard output to a file, with text still in both buffers.
        std::fflush(stdout);
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        std::ios::sync_with_stdio(false);
        std::cout << "from iostream;";
        std::printf("from stdio;");
        log::Setup s;
        s.start = kAt;
        ResetForTest(s);
        Fatal("Cannot open file: ", "x.har");
        std::printf("never");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Cannot open file: x.har\" \n");
  std::string out = testing::ReadFile(out_path);
  EXPECT_NE(out.find("from iostream;"), std::string::npos) << out;
  EXPECT_NE(out.find("from stdio;"), std::string::npos) << out;
  // The printf after Fatal must leave no trace, which shows that Fatal does not return.
  EXPECT_EQ(out.find("never"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmic::log
