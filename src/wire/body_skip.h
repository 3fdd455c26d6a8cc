// Finding the end of a response body on a kept connection without keeping
// the body: its framing chosen from the head, then the bytes fed as they
// come, each piece forgotten once counted.
//
// The framing, as HTTP/1.1 rules it: none for an answer to HEAD and for 1xx,
// 204 and 304; chunked when Transfer-Encoding ends with "chunked" (chunk
// extensions skipped, trailer lines read and dropped); up to the close for
// any other Transfer-Encoding; else Content-Length (the first valid one);
// else up to the close.  A body that runs to the close ends its connection.
//
// Not thread-safe; one per response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/transport.h"

namespace velmic::net {

class BodySkipper {
 public:
  enum class State { kMore, kDone, kFailed };

  // For the final response with `status` and `headers`, answering a HEAD
  // request when `head_request`.
  BodySkipper(int status, const HeaderLines& headers, bool head_request);

  // Takes the next bytes of the connection.  kMore: the body goes on; kDone:
  // it ended (`*used` of these bytes were its own; the rest came after it);
  // kFailed: the chunked framing is broken (error() says how).  Once kDone or
  // kFailed, further calls change nothing.
  State Feed(std::string_view bytes, size_t* used);
  // The connection ended: kDone for a body that runs to the close, kFailed
  // (error() set) for one cut short.
  State EndOfInput();

  State state() const { return state_; }
  // Whether the body ends only at the close, so the connection cannot carry
  // another exchange.
  bool to_close() const { return mode_ == Mode::kToClose; }
  const Error& error() const { return error_; }

 private:
  enum class Mode { kNone, kLength, kChunked, kToClose };
  // Where a chunked body is: a size line, a chunk's data, the line end after
  // it, or the trailer.
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  State Fail(std::string message);
  // Takes one whole line of the chunked framing.
  State ChunkLine(std::string_view line);

  Mode mode_ = Mode::kNone;
  State state_ = State::kMore;
  int64_t left_ = 0;  // of the length, or of the current chunk
  Chunk chunk_ = Chunk::kSize;
  std::string line_;  // the start of a framing line not ended yet
  Error error_;
};

}  // namespace velmic::net
