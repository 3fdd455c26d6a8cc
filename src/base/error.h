// The one error type of the code base: a kind and a message, returned beside
// results instead of thrown.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velmic {

enum class ErrorKind {
  kNone,          // no error
  kOther,         // everything that is not a JSON syntax error or type mismatch
  kSyntax,        // JSON syntax error: offset() is set
  kTypeMismatch,  // JSON value of the wrong kind: offset(), value(), type() are set
};

// Cheap to copy.  A default-constructed Error means "no error";
// `if (err)` is true when there is one.
class Error {
 public:
  Error() = default;

  // An error of kind kOther with the given text.
  explicit Error(std::string message) : kind_(ErrorKind::kOther), message_(std::move(message)) {}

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
