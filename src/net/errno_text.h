// The words for a failed system call's errno, shared by the transports.
//
// Pure and thread-safe.
#pragma once

#include <string>

namespace velmic::net {

// The text of an errno value as the transports word it in their errors
// (unlike base/errno_text.h's, which lower-cases every letter) ("connection
// refused", "connection reset by peer", "i/o timeout"...): the system's
// own text with a lower-case first letter where there is no shorter one.
std::string SocketErrnoText(int err);

}  // namespace velmic::net
