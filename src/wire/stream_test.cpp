#include "wire/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmic::net {
namespace {

// A plain stream on one end of a connected pair; `peer` is the other end.
struct Pair {
  Pollable socket;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    socket.reset(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
};

TEST(PlainStream, ReadsWhatCameThenAsksForAWait) {
  Pair p;
  PlainStream s(p.socket);
  char buf[16];
  size_t got = 0;
  Error err;
  EXPECT_EQ(s.Read(buf, sizeof buf, &got, &err), IoStep::kWantRead);
  ASSERT_EQ(write(p.peer, "abc", 3), 3);
  ASSERT_EQ(s.Read(buf, sizeof buf, &got, &err), IoStep::kOk);
  EXPECT_EQ(std::string(buf, got), "abc");
  EXPECT_EQ(s.Read(buf, sizeof buf, &got, &err), IoStep::kWantRead);
  close(p.peer);
  p.peer = -1;
  EXPECT_EQ(s.Read(buf, sizeof buf, &got, &err), IoStep::kEof);
  EXPECT_FALSE(err);
}

// Right after a request the answer cannot be there: the first read asks
// for a wait without trying the socket, so that the wait is not for bytes
// already read by then; the read after it tries the socket.
TEST(PlainStream, AnswerPendingWaitsBeforeTheFirstRead) {
  Pair p;
  PlainStream s(p.socket);
  ASSERT_EQ(write(p.peer, "x", 1), 1);
  s.AnswerPending();
  char buf[4];
  size_t got = 0;
  Error err;
  EXPECT_EQ(s.Read(buf, sizeof buf, &got, &err), IoStep::kWantRead);
  EXPECT_EQ(s.Read(buf, sizeof buf, &got, &err), IoStep::kOk);
  EXPECT_EQ(got, 1u);
}

TEST(PlainStream, WriteToAClosedPeerFailsWithItsKind) {
  Pair p;
  PlainStream s(p.socket);
  size_t n = 0;
  Error err;
  ASSERT_EQ(s.Write("hello", &n, &err), IoStep::kOk);
  EXPECT_EQ(n, 5u);
  close(p.peer);
  p.peer = -1;
  EXPECT_EQ(s.Write("again", &n, &err), IoStep::kError);
  EXPECT_EQ(err.kind(), ErrorKind::kConnectionReset);
  EXPECT_EQ(err.message(), "write: broken pipe");
}

}  // namespace
}  // namespace velmic::net
