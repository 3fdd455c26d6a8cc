// The one error type of the code base: a kind and a message, returned beside
// results instead of thrown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmic {

enum class ErrorKind {
  kNone,          // no error
  kOther,         // everything not named below
  kSyntax,        // JSON syntax error: offset() is set
  kTypeMismatch,  // JSON value of the wrong kind: offset(), value(), type() are set

  // Why a request got no response, set by the transport where the failure
  // happens, so that failures are counted by cause without reading their
  // text.  Both transports give the same kind for the same cause.  Each has
  // a short text (ErrorKindText); kOther's stands for a failed request of
  // none of these kinds.
  kInvalidRequest,         // refused before connecting: scheme, host, method, header
  kNameLookup,             // the host name did not resolve
  kConnectionRefused,      // nothing listens at the address
  kConnectTimeout,         // no connection within the connect time-out
  kUnreachable,            // no route to the network or host
  kConnectFailed,          // any other failure to connect
  kTLSHandshakeTimeout,    // connected, no handshake within its time-out
  kTLSUnknownAuthority,    // the certificate's chain ends at no trusted root
  kTLSNameMismatch,        // the certificate does not name the host
  kTLSExpired,             // the certificate has expired or is not valid yet
  kTLSHandshake,           // any other handshake failure (not TLS, alert, ...)
  kResponseHeaderTimeout,  // sent, no response head within the header time-out
  kTimeout,                // any other time-out (no data, the body's time)
  kConnectionReset,        // the peer reset the connection (or the pipe broke)
  kConnectionClosed,       // the server closed before a whole response head
  kReadFailed,             // a read failed otherwise
  kWriteFailed,            // a write failed otherwise
  kMalformedResponse,      // what came back is not an HTTP/1.x response
  kProxy,                  // the proxy failed or refused the tunnel
  // This machine's shortages, not the server's nor the network's: the
  // request could not be made (IsLocalResource).
  kTooManyOpenFiles,        // the process's descriptor limit (EMFILE)
  kTooManyOpenFilesSystem,  // the system's file table (ENFILE)
  kNoBufferSpace,           // ENOBUFS
  kOutOfMemory,             // ENOMEM, or a library's allocation failed
};

// The short text of a request failure's kind, the same for every failure of
// that kind: "connection refused", "connect timeout", "no response headers
// in 10s" (the load test's response-header time-out), "tls: unknown
// certificate authority", "socket: too many open files"...  For kOther
// (and the kinds that are no request failure) "other".  The texts are
// static.
std::string_view ErrorKindText(ErrorKind kind);

// Whether `kind` is one of this machine's shortages (kTooManyOpenFiles to
// kOutOfMemory): the request was not made, for want of descriptors, buffers
// or memory.
constexpr bool IsLocalResource(ErrorKind kind) {
  return kind == ErrorKind::kTooManyOpenFiles || kind == ErrorKind::kTooManyOpenFilesSystem ||
         kind == ErrorKind::kNoBufferSpace || kind == ErrorKind::kOutOfMemory;
}

// The kinds of request failures, in ErrorKind's order, kOther first: the
// whole vocabulary of ErrorKindText.
inline constexpr ErrorKind kRequestFailureKinds[] = {
    ErrorKind::kOther,
    ErrorKind::kInvalidRequest,
    ErrorKind::kNameLookup,
    ErrorKind::kConnectionRefused,
    ErrorKind::kConnectTimeout,
    ErrorKind::kUnreachable,
    ErrorKind::kConnectFailed,
    ErrorKind::kTLSHandshakeTimeout,
    ErrorKind::kTLSUnknownAuthority,
    ErrorKind::kTLSNameMismatch,
    ErrorKind::kTLSExpired,
    ErrorKind::kTLSHandshake,
    ErrorKind::kResponseHeaderTimeout,
    ErrorKind::kTimeout,
    ErrorKind::kConnectionReset,
    ErrorKind::kConnectionClosed,
    ErrorKind::kReadFailed,
    ErrorKind::kWriteFailed,
    ErrorKind::kMalformedResponse,
    ErrorKind::kProxy,
    ErrorKind::kTooManyOpenFiles,
    ErrorKind::kTooManyOpenFilesSystem,
    ErrorKind::kNoBufferSpace,
    ErrorKind::kOutOfMemory,
};

// One past the largest ErrorKind, for tables indexed by kind.
inline constexpr size_t kErrorKindCount = static_cast<size_t>(ErrorKind::kOutOfMemory) + 1;

// Cheap to copy.  A default-constructed Error means "no error";
// `if (err)` is true when there is one.
class Error {
 public:
  Error() = default;

  // An error of kind kOther with the given text.
  explicit Error(std::string message) : kind_(ErrorKind::kOther), message_(std::move(message)) {}

  // An error of `kind` (not kNone) with the given text.
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error Syntax(std::string message, int64_t offset) {
    Error e(std::move(message));
    e.kind_ = ErrorKind::kSyntax;
    e.offset_ = offset;
    return e;
  }

  // `value` describes the offending JSON value ("string", "number 12.5"),
  // `type` names the field's type ("int64").
  static Error TypeMismatch(std::string message, std::string value, std::string type,
                            int64_t offset) {
    Error e(std::move(message));
    e.kind_ = ErrorKind::kTypeMismatch;
    e.value_ = std::move(value);
    e.type_ = std::move(type);
    e.offset_ = offset;
    return e;
  }

  // The same error, asking the process to end with `status` (a command
  // body's failure that its command documents a status of its own for).
  Error WithStatus(int status) const {
    Error e = *this;
    e.status_ = status;
    return e;
  }

  // The same error with `message` for its text, its kind and the rest kept:
  // for a caller that words the cause into a longer text.
  Error WithMessage(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int64_t offset() const { return offset_; }
  const std::string& value() const { return value_; }
  const std::string& type() const { return type_; }
  // The exit status WithStatus set; 0 when none, the caller's own choice.
  int status() const { return status_; }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::string message_;
  int64_t offset_ = 0;
  std::string value_;
  std::string type_;
  int status_ = 0;
};

// A value or an error.  `ok()` is true when there is no error.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  bool ok() const { return !error; }
};

}  // namespace velmic
