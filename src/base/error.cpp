#include "base/error.h"

namespace velmic {

std::string_view ErrorKindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidRequest:
      return "invalid request";
    case ErrorKind::kNameLookup:
      return "name lookup failed";
    case ErrorKind::kConnectionRefused:
      return "connection refused";
    case ErrorKind::kConnectTimeout:
      return "connect timeout";
    case ErrorKind::kUnreachable:
      return "unreachable";
    case ErrorKind::kConnectFailed:
      return "connect failed";
    case ErrorKind::kTLSHandshakeTimeout:
      return "tls: handshake timeout";
    case ErrorKind::kTLSUnknownAuthority:
      return "tls: unknown certificate authority";
    case ErrorKind::kTLSNameMismatch:
      return "tls: certificate not valid for the host";
    case ErrorKind::kTLSExpired:
      return "tls: certificate expired or not yet valid";
    case ErrorKind::kTLSHandshake:
      return "tls: handshake failed";
    case ErrorKind::kResponseHeaderTimeout:
      return "no response headers in 10s";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kConnectionReset:
      return "connection reset";
    case ErrorKind::kConnectionClosed:
      return "connection closed";
    case ErrorKind::kReadFailed:
      return "read failed";
    case ErrorKind::kWriteFailed:
      return "write failed";
    case ErrorKind::kMalformedResponse:
      return "malformed response";
    case ErrorKind::kProxy:
      return "proxy failed";
    case ErrorKind::kTooManyOpenFiles:
      return "socket: too many open files";
    case ErrorKind::kTooManyOpenFilesSystem:
      return "socket: too many open files in system";
    case ErrorKind::kNoBufferSpace:
      return "socket: no buffer space available";
    case ErrorKind::kOutOfMemory:
      return "out of memory";
    case ErrorKind::kNone:
    case ErrorKind::kOther:
    case ErrorKind::kSyntax:
    case ErrorKind::kTypeMismatch:
      break;
  }
  return "other";
}

}  // namespace velmic
