#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace velmic {
namespace {

// A pipe whose write end does not block: a write beyond its capacity is cut
// short, and the one after fails with EAGAIN.
struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    ::fcntl(write_end.fd(), F_SETFL, O_NONBLOCK);
  }
};

TEST(WriteAll, CountsTheBytesWrittenBeforeAFailureToo) {
  struct Case {
    const char* name;
    size_t size;
    int want_errnum;
  } cases[] = {
      {"fits", 1000, 0},
      {"empty", 0, 0},
      {"more than the pipe holds", 4 << 20, EAGAIN},
  };
  for (const Case& c : cases) {
    Pipe p;
    ASSERT_TRUE(p.write_end.valid()) << c.name;
    const int capacity = ::fcntl(p.write_end.fd(), F_GETPIPE_SZ);
    int64_t written = 5;  // grows from what it was
    EXPECT_EQ(WriteAll(p.write_end.fd(), std::string(c.size, 'x'), &written), c.want_errnum)
        << c.name;
    const int64_t want = c.want_errnum == 0 ? static_cast<int64_t>(c.size) : capacity;
    EXPECT_EQ(written, 5 + want) << c.name;
  }
}

TEST(WriteAll, NamesTheErrnoOfAFailedFirstWrite) {
  Pipe p;
  ASSERT_TRUE(p.read_end.valid());
  int64_t written = 0;
  EXPECT_EQ(WriteAll(p.read_end.fd(), "x", &written), EBADF);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(WriteAll(p.read_end.fd(), "x"), EBADF);
}

}  // namespace
}  // namespace velmic
