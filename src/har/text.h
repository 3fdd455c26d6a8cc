// The text fields of the records.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmic::har {

// A text field: bytes (valid UTF-8 when Decode filled it), read far more
// often than written.
//
// Decode fills text fields with views into the text store its Har owns, one
// block of memory for many texts instead of one allocation for each (an
// archive holds millions of short texts; a std::string is also twice the
// size).  A text made or assigned from anything else owns a copy of its
// bytes.  A copy of a view is a view of the same bytes, so it lives as long
// as the Har it came from (or any copy of that Har).
class Text {
 public:
  Text() noexcept = default;
  Text(std::string_view s) { Assign(s); }  // NOLINT: implicit, `field = "GET"`
  Text(const char* s) : Text(std::string_view(s)) {}  // NOLINT
  Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT
  Text(const Text& other) {
    if (other.owned()) {
      Assign(other.view());
    } else {
      data_ = other.data_;
      size_ = other.size_;
    }
  }
  Text(Text&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = "";
    other.size_ = 0;
  }
  Text& operator=(const Text& other) {
    if (this != &other) {
      Text copy(other);
      swap(copy);
    }
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    Text moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Text() {
    if (owned()) delete[] data_;
  }

  // A view of bytes that outlive it (a text store's).
  static Text View(std::string_view s) noexcept {
    Text t;
    if (!s.empty()) {
      t.data_ = s.data();
      t.size_ = s.size();
    }
    return t;
  }

  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_ & ~kOwned; }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data_; }
  const char* end() const noexcept { return data_ + size(); }
  char operator[](size_t i) const noexcept { return data_[i]; }
  char front() const noexcept { return data_[0]; }
  char back() const noexcept { return data_[size() - 1]; }

  std::string_view view() const noexcept { return {data_, size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  operator std::string() const { return str(); }  // NOLINT

  void swap(Text& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }
  friend std::string operator+(std::string a, const Text& b) { return a.append(b.view()); }
  friend std::string operator+(const Text& a, std::string_view b) { return a.str().append(b); }

 private:
  static constexpr size_t kOwned = size_t{1} << 63;

  bool owned() const noexcept { return (size_ & kOwned) != 0; }
  void Assign(std::string_view s) {
    if (s.empty()) return;
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    data_ = p;
    size_ = s.size() | kOwned;
  }

  const char* data_ = "";
  size_t size_ = 0;  // with kOwned set when data_ is this text's own
};

// Where Decode keeps the bytes of the texts it fills: blocks that are only
// ever added to, freed together with the store.  Not thread-safe while
// filled; read-only afterwards.
class TextStore {
 public:
  // A view of a copy of `s` in the store.
  Text Keep(std::string_view s) {
    if (s.empty()) return Text();
    char* p;
    if (s.size() > kBlock / 4) {
      // A long text gets a block of its own; the current one stays open.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
      p = blocks_.back().get();
    } else {
      if (s.size() > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        next_ = blocks_.back().get();
        left_ = kBlock;
      }
      p = next_;
      next_ += s.size();
      left_ -= s.size();
    }
    std::memcpy(p, s.data(), s.size());
    return Text::View(std::string_view(p, s.size()));
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace velmic::har
