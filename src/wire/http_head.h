// Reading the head of an HTTP/1.x response off a connection: the status line
// and the header lines, interim 1xx heads skipped, with bounds on what a
// server can make the reader hold.
//
// Lines end at LF, with or without CR before it.  A header line without a
// colon (or with one at its start), a NUL byte, a status line that is not
// "HTTP/1.0" or "HTTP/1.1", a space and a three-digit code of at least 100
// all fail the read; a line that begins with a space or a tab continues the
// previous header's value (joined by one space).  Header values lose the
// blanks around them; names stay as written.  A 101 head that nobody asked
// for ends the HTTP part of the connection: no final head follows.
//
// Not thread-safe; one reader per exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/transport.h"

namespace velmic::net {

// Everything the heads of one response (interim ones included) may take.
inline constexpr size_t kMaxResponseHeadBytes = size_t{1} << 20;
inline constexpr size_t kMaxResponseHeadLines = 10000;

struct ResponseHead {
  int status = 0;
  std::string proto;  // "HTTP/1.1"
  HeaderLines headers;
};

class ResponseHeadReader {
 public:
  enum class State { kMore, kDone, kFailed };

  // Takes the next bytes received.  kMore: the final head has not ended yet;
  // kDone: it has (head() holds it, bytes after it are ignored); kFailed: the
  // bytes are not a response head or are over the limits (error() says
  // which).  Once kDone or kFailed, further calls change nothing.
  State Feed(std::string_view bytes);

  // The connection ended after these bytes: the error for a head that never
  // came ("EOF: ..." when nothing at all arrived).
  Error EndOfInput() const;

  // Once kDone: how many bytes of the Feed that ended the head came after
  // it (the start of the body, on a connection that is kept).
  size_t rest_size() const { return rest_size_; }

  // True once an interim (1xx) head has ended: the server said to go on.
  bool saw_interim() const { return interim_seen_; }

  const ResponseHead& head() const { return head_; }
  ResponseHead& head() { return head_; }
  const Error& error() const { return error_; }

 private:
  State Line(std::string_view line);
  State Fail(std::string message);

  State state_ = State::kMore;
  std::string pending_;  // the start of a line not yet ended
  size_t bytes_ = 0;     // taken in all, up to the end of the last full line
  size_t lines_ = 0;
  size_t rest_size_ = 0;
  bool in_block_ = false;  // a status line was read and its head is open
  bool interim_seen_ = false;
  bool switched_ = false;  // a 101 head ended: the rest is ignored
  ResponseHead head_;
  Error error_;
};

}  // namespace velmic::net
