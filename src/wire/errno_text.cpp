/*
 * Turns an errno value into message text and into an ErrorKind, by plain switches that keep no
 * state between calls. Both public kind functions ask ResourceErrnoKind first, so a shortage gets
 * the same kind whether a connect or a transfer met it. Past that point the same errno may map
 * differently in the two.
 */
#include "wire/errno_text.h"

#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace velmic::net {

std::string SocketErrnoText(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case ETIMEDOUT:
      return "i/o timeout";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case EPIPE:
      return "broken pipe";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    default: {
      std::string s = std::strerror(err);
      // Only the first letter changes, so a capital further on in the system's text stays.
      if (!s.empty()) s[0] = AsciiLower(s[0]);
      return s;
    }
  }
}

namespace {

ErrorKind ResourceErrnoKind(int err) {
  switch (err) {
    case EMFILE:
      return ErrorKind::kTooManyOpenFiles;
    case ENFILE:
      return ErrorKind::kTooManyOpenFilesSystem;
    case ENOBUFS:
      return ErrorKind::kNoBufferSpace;
    case ENOMEM:
      return ErrorKind::kOutOfMemory;
    default:
      // Here kNone means "not a shortage" and sends the caller on to its own mapping.
      return ErrorKind::kNone;
  }
}

}  // namespace

ErrorKind ConnectErrnoKind(int err) {
  if (ErrorKind k = ResourceErrnoKind(err); k != ErrorKind::kNone) return k;
  switch (err) {
    case ECONNREFUSED:
      return ErrorKind::kConnectionRefused;
    case ETIMEDOUT:
      return ErrorKind::kConnectTimeout;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ErrorKind::kUnreachable;
    case ECONNRESET:
      return ErrorKind::kConnectionReset;
    default:
      return ErrorKind::kConnectFailed;
  }
}

ErrorKind TransferErrnoKind(int err, ErrorKind otherwise) {
  if (ErrorKind k = ResourceErrnoKind(err); k != ErrorKind::kNone) return k;
  // EPIPE counts as a reset only here; ConnectErrnoKind lets it fall through to kConnectFailed.
  if (err == ECONNRESET || err == EPIPE) return ErrorKind::kConnectionReset;
  if (err == ETIMEDOUT) return ErrorKind::kTimeout;
  return otherwise;
}

}  // namespace velmic::net
