// The words for a failed system call's errno, shared by the transports.
//
// Pure and thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace velmic::net {

// The text of an errno value as the transports word it in their errors
// (unlike base/errno_text.h's, which lower-cases every letter) ("connection
// refused", "connection reset by peer", "i/o timeout"...): the system's
// own text with a lower-case first letter where there is no shorter one.
std::string SocketErrnoText(int err);

// The kind of a failure with `err`: a shortage of this machine for EMFILE,
// ENFILE, ENOBUFS and ENOMEM; for a failed connect, kConnectionRefused,
// kConnectTimeout (ETIMEDOUT), kUnreachable or kConnectFailed; for a failed
// read or write, kConnectionReset (ECONNRESET, EPIPE) or `otherwise`.
ErrorKind ConnectErrnoKind(int err);
ErrorKind TransferErrnoKind(int err, ErrorKind otherwise);

}  // namespace velmic::net
