// The text fields of the records.
#pragma once

#include <cstddef>
#include <cstdint>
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
// archive holds millions of short texts).  A text made or assigned from
// anything else owns a copy of its bytes.  A copy of a view is a view of the
// same bytes, so it lives as long as the Har it came from (or any copy of
// that Har).
//
// One word: the address of the text's length (LEB128, one byte below 128)
// followed by its bytes, with the top bit set when that block is the text's
// own; zero for the empty text.  Records hold many texts, most of them never
// filled, so their size is most of a record's.
class Text {
 public:
  Text() noexcept = default;
  Text(std::string_view s) {  // NOLINT: implicit, `field = "GET"`
    if (s.empty()) return;
    auto* block = new unsigned char[LengthSize(s.size()) + s.size()];
    Put(block, s);
    p_ = reinterpret_cast<uintptr_t>(block) | kOwned;
  }
  Text(const char* s) : Text(std::string_view(s)) {}  // NOLINT
  Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT
  Text(const Text& other) : p_(other.p_) {
    if (other.owned()) {
      p_ = 0;
      Text copy(other.view());
      swap(copy);
    }
  }
  Text(Text&& other) noexcept : p_(other.p_) { other.p_ = 0; }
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
    if (owned()) delete[] block();
  }

  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return p_ == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }  // [0] of "" is its NUL
  char front() const noexcept { return view().front(); }
  char back() const noexcept { return view().back(); }

  std::string_view view() const noexcept {
    if (p_ == 0) return std::string_view("", 0);
    const unsigned char* b = block();
    size_t n = b[0];
    size_t i = 1;
    if (n >= 0x80) {
      n &= 0x7f;
      for (unsigned shift = 7;; shift += 7) {
        unsigned char c = b[i++];
        n |= static_cast<size_t>(c & 0x7f) << shift;
        if (c < 0x80) break;
      }
    }
    return std::string_view(reinterpret_cast<const char*>(b + i), n);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  operator std::string() const { return str(); }  // NOLINT

  void swap(Text& other) noexcept { std::swap(p_, other.p_); }

  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }
  friend std::string operator+(std::string a, const Text& b) { return a.append(b.view()); }
  friend std::string operator+(const Text& a, std::string_view b) { return a.str().append(b); }

 private:
  friend class TextStore;
  static constexpr uintptr_t kOwned = uintptr_t{1} << 63;  // above every user-space address

  static size_t LengthSize(size_t n) noexcept {
    size_t k = 1;
    for (; n >= 0x80; n >>= 7) ++k;
    return k;
  }
  // Writes the length and bytes of `s` at `out`, which has room for them.
  static void Put(unsigned char* out, std::string_view s) noexcept {
    size_t n = s.size();
    for (; n >= 0x80; n >>= 7) *out++ = static_cast<unsigned char>(n | 0x80);
    *out++ = static_cast<unsigned char>(n);
    std::memcpy(out, s.data(), s.size());
  }
  // A view of a block written by Put that outlives it (a store's).
  static Text View(const unsigned char* block) noexcept {
    Text t;
    t.p_ = reinterpret_cast<uintptr_t>(block);
    return t;
  }

  bool owned() const noexcept { return (p_ & kOwned) != 0; }
  unsigned char* block() const noexcept { return reinterpret_cast<unsigned char*>(p_ & ~kOwned); }

  uintptr_t p_ = 0;
};

// Where Decode keeps the bytes of the texts it fills: blocks that are only
// ever added to, freed together with the store.  Not thread-safe while
// filled; read-only afterwards.
class TextStore {
 public:
  // A view of a copy of `s` in the store.
  Text Keep(std::string_view s) {
    if (s.empty()) return Text();
    size_t need = Text::LengthSize(s.size()) + s.size();
    unsigned char* p;
    if (need > kBlock / 4) {
      // A long text gets a block of its own; the current one stays open.
      blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(need));
      p = blocks_.back().get();
    } else {
      if (need > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(kBlock));
        next_ = blocks_.back().get();
        left_ = kBlock;
      }
      p = next_;
      next_ += need;
      left_ -= need;
    }
    Text::Put(p, s);
    return Text::View(p);
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;

  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  unsigned char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace velmic::har
