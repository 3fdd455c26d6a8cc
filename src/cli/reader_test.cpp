/*
 * Runs newReader on real file descriptors and checks two results together: the bytes that come out
 * of the reader and the text that reached the log. The fixture sends the log to a file in a
 * temporary directory, where LogText can read it back, and puts the default setup back afterwards.
 * The descriptor given to newReader stays with the test, which closes it once reading is done.
 */
#include "cli/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "support/process.h"

namespace velmic::cli {
namespace {

// Reads everything `r` gives; the error of the first failing read, if any.
std::pair<std::string, Error> ReadAll(Reader& r) {
  std::string out;
  char buf[7];  // small, so reads go through the buffer
  for (;;) {
    Result<size_t> got = r.Read(buf, sizeof buf);
    if (!got.ok()) return {out, got.error};
    // A successful read of zero bytes means the end of the input.
    if (got.value == 0) return {out, {}};
    out.append(buf, got.value);
  }
}

class NewReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    log_path_ = dir_ + "/log";
    log_fd_ = ::open(log_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::Setup s = log::DefaultSetup();
    // The warning text expected below is the form the log writes with this setting off.
    s.terminal = false;
    s.fd = log_fd_;
    log::ResetForTest(s);
  }
  void TearDown() override {
    // Runs before the close, so that the log no longer points at the descriptor when it goes away.
    log::ResetForTest(log::DefaultSetup());
    ::close(log_fd_);
  }
  std::string LogText() { return testing::ReadFile(log_path_); }

  std::string dir_, log_path_;
  int log_fd_ = -1;
};

TEST_F(NewReaderTest, SkipsALeadingByteOrderMarkOnly) {
  struct Case {
    const char* name;
    std::string content, want;
    bool warned;
  };
  const std::string big(10000, 'j');  // crosses the 4096-byte buffer
  const std::vector<Case> cases = {
      {"mark", "\xEF\xBB\xBF{}", "{}", true},
      {"mark and a long archive", "\xEF\xBB\xBF" + big, big, true},
      {"only the mark", "\xEF\xBB\xBF", "", true},
      {"two bytes", "\xEF\xBB", "\xEF\xBB", false},
      {"other third byte", "\xEF\xBB\xBE{}", "\xEF\xBB\xBE{}", false},
      {"no mark", "{}", "{}", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
    // Truncating does not move the file offset. Without this the next case's warning would be
    // written at the old offset, leaving a gap of NUL bytes before it.
    ASSERT_EQ(::lseek(log_fd_, 0, SEEK_SET), 0);
    std::string path = testing::WriteFile(dir_, "f.har", c.content);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto reader = newReader(fd, "f.har");
    auto [got, err] = ReadAll(*reader);
    ::close(fd);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.name;
    std::string text = LogText();
    EXPECT_EQ(text.find("level=warning msg=\"BOM detected. Skipping first 3 bytes of file. "
                        "Consider removing the BOM from this file. See "
                        "https://www.rfc-editor.org/rfc/rfc7159#section-8.1 for details.\" \n") !=
                  std::string::npos,
              c.warned)
        << c.name << ": " << text;
    // Without a mark the log must be empty altogether, not just free of this one warning.
    if (!c.warned) {
      EXPECT_EQ(text, "") << c.name;
    }
  }
}

TEST_F(NewReaderTest, ReadErrorIsLeftForTheBody) {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);  // a directory opens but cannot be read
  ASSERT_GE(fd, 0);
  auto reader = newReader(fd, "capture.har");
  // The failed peek inside newReader must not log anything; the error appears when ReadAll reads.
  EXPECT_EQ(LogText(), "");
  auto [got, err] = ReadAll(*reader);
  ::close(fd);
  EXPECT_EQ(got, "");
  // The text carries the name passed to newReader, not the path that was opened.
  EXPECT_EQ(err.message(), "read capture.har: is a directory");
}

}  // namespace
}  // namespace velmic::cli
