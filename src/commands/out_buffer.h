// Buffered text output for the listings.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace velmic::commands {

// Collects text and hands it to the stream in large pieces: on archives of
// many small entries, one stream insertion per field would cost more than
// reading the archive.  Errors of the stream are not looked at (a listing on
// a closed standard output is not an error of the listing).  Flushes when
// destroyed.
class OutBuffer {
 public:
  explicit OutBuffer(std::ostream& os) : os_(os) { buf_.reserve(kFlushAt + 4096); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { Flush(); }

  OutBuffer& operator<<(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) Flush();
    return *this;
  }
  OutBuffer& operator<<(int64_t v) { return *this << std::string_view(std::to_string(v)); }

  // The text collected so far, for writers that append to it directly;
  // call MaybeFlush() after appending.
  std::string& text() { return buf_; }
  void MaybeFlush() {
    if (buf_.size() >= kFlushAt) Flush();
  }

  void Flush() {
    os_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

 private:
  static constexpr size_t kFlushAt = 1 << 16;

  std::ostream& os_;
  std::string buf_;
};

}  // namespace velmic::commands
