// A Reader over bytes in memory, for tests, fuzzing and benchmarks.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io.h"

namespace velmic::har {

// Hands out `data` in reads of at most `chunk` bytes (to exercise callers'
// refills), then end of input; with `fail_at_end`, an input failure instead of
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

}  // namespace velmic::har
