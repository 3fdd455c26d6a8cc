// Byte input: the reader interface the archive is read through, and the
// buffered reader over a file descriptor that the front end hands to the
// command bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmic {

// A source of bytes.  Not thread-safe.
class Reader {
 public:
  virtual ~Reader() = default;

  // Reads up to `n` bytes into `buf`.  Returns the number of bytes read;
  // 0 with no error means end of input.  A failure of the input is returned
  // as an error of kind kOther (its text names the cause, such as
  // "read capture.har: is a directory").
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A reader with a buffer of its own over a file descriptor (not owned).
// Reads larger than the buffer go straight to the descriptor, so a caller that
// reads in big blocks pays for no copy.
class BufferedReader : public Reader {
 public:
  // `name` is used in error texts.
  BufferedReader(int fd, std::string name, size_t buffer_size = 4096);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override;

  // Returns up to `n` bytes at the current position without consuming them
  // (fewer at end of input).  An input failure is returned as the error; it is
  // met again by the next Read.  `n` must not exceed the buffer size.
  [[nodiscard]] Result<std::string_view> Peek(size_t n);

  // Consumes `n` bytes that Peek returned.
  void Discard(size_t n);

 private:
  [[nodiscard]] Error Fill(size_t want);

  int fd_;
  std::string name_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first unread byte in buf_
  size_t end_ = 0;    // one past the last valid byte in buf_
};

// A reader over bytes in memory (not owned), for tests and fuzzing.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

}  // namespace velmic
