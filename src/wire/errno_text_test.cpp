/*
 * Runs one table of errno values through both kind functions and checks each result against the
 * row. The same rows also check that IsLocalResource agrees with the connect kind about what is a
 * shortage.
 */
#include "wire/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velmic::net {
namespace {

// The kinds of failed system calls, for connecting and for reading or
// writing: the machine's shortages apart from the peer's doing.
TEST(ErrnoKind, ConnectAndTransferFailures) {
  // One errno may need two answers: ETIMEDOUT is kConnectTimeout in one column and kTimeout in the
  // other.
  struct Case {
    const char* name;
    int err;
    ErrorKind connect;
    ErrorKind transfer;  // with kReadFailed as the fallback
  } cases[] = {
      {"refused", ECONNREFUSED, ErrorKind::kConnectionRefused, ErrorKind::kReadFailed},
      {"timed out", ETIMEDOUT, ErrorKind::kConnectTimeout, ErrorKind::kTimeout},
      {"network unreachable", ENETUNREACH, ErrorKind::kUnreachable, ErrorKind::kReadFailed},
      {"no route", EHOSTUNREACH, ErrorKind::kUnreachable, ErrorKind::kReadFailed},
      {"reset", ECONNRESET, ErrorKind::kConnectionReset, ErrorKind::kConnectionReset},
      {"broken pipe", EPIPE, ErrorKind::kConnectFailed, ErrorKind::kConnectionReset},
      {"no local address", EADDRNOTAVAIL, ErrorKind::kConnectFailed, ErrorKind::kReadFailed},
      {"descriptors", EMFILE, ErrorKind::kTooManyOpenFiles, ErrorKind::kTooManyOpenFiles},
      {"system's files", ENFILE, ErrorKind::kTooManyOpenFilesSystem,
       ErrorKind::kTooManyOpenFilesSystem},
      {"buffers", ENOBUFS, ErrorKind::kNoBufferSpace, ErrorKind::kNoBufferSpace},
      {"memory", ENOMEM, ErrorKind::kOutOfMemory, ErrorKind::kOutOfMemory},
      {"anything else", EIO, ErrorKind::kConnectFailed, ErrorKind::kReadFailed},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectErrnoKind(c.err), c.connect) << c.name;
    EXPECT_EQ(TransferErrnoKind(c.err, ErrorKind::kReadFailed), c.transfer) << c.name;
    // Worked out from the errno, not from the expected kind, so IsLocalResource is tested both
    // ways: true for these four, false for the other rows.
    const bool shortage = c.err == EMFILE || c.err == ENFILE || c.err == ENOBUFS || c.err == ENOMEM;
    EXPECT_EQ(IsLocalResource(ConnectErrnoKind(c.err)), shortage) << c.name;
  }
}

}  // namespace
}  // namespace velmic::net
