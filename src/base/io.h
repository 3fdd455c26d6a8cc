// Byte input: the reader interface the archive is read through, and the
// buffered reader over a file descriptor that the front end hands to the
// command bodies; and writing all of some bytes to a descriptor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmic {

// Writes all of `data` to `fd`, again after an interrupted or short write.
// Returns 0, or the errno of the write that failed.  `written`, when given,
// grows by every byte written, those before a failure included.
int WriteAll(int fd, std::string_view data, int64_t* written = nullptr);

// Writes `data` to the file at `path`, made or emptied.  Returns 0, or the
// errno of the step that failed, the close included: a full disk may show
// only there.
int WriteFileText(const std::string& path, std::string_view data);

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

// A reader over bytes in memory (not owned), for tests, fuzzing and
// benchmarks.  Hands out `data` in reads of at most `chunk` bytes (to
// exercise callers' refills), then end of input; with `fail_at_end`, an input failure instead of
// end of input, so a test sees whether a caller reads past what it needs.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string_view data, size_t chunk = static_cast<size_t>(-1),
                        bool fail_at_end = false)
      : data_(data), chunk_(chunk ? chunk : 1), fail_at_end_(fail_at_end) {}

  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override {
    ++reads_;
    if (pos_ == data_.size()) {
      if (fail_at_end_) return {0, Error("read memory: read past the end")};
      return {0, {}};
    }
    size_t take = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return {take, {}};
  }

  size_t position() const { return pos_; }
  int reads() const { return reads_; }

 private:
  std::string_view data_;
  size_t chunk_;
  bool fail_at_end_;
  size_t pos_ = 0;
  int reads_ = 0;
};

}  // namespace velmic
