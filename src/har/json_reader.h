// A streaming JSON reader: the tokens of one JSON value, read from a Reader
// through a sliding buffer, with the syntax checked as they are read.
//
// The reader never looks at a byte after the end of the value it is asked
// for, except that a top-level number needs the byte after its last digit to
// know it has ended; that byte is looked at, not consumed, and never causes
// an error.  Input is pulled from the Reader in large blocks, so bytes after
// the value may sit unread in the buffer.
//
// Errors are sticky: the first syntax error, end of input or input failure is
// kept and every later call fails at once.  Syntax errors carry the offset of
// the offending byte counted from 1 (bytes read up to and including it); end
// of input inside a value and input failures are of kind kOther.
//
// Not thread-safe.  Values returned as std::string_view stay valid only until
// the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "har/json_reader_simd.h"

namespace velmic::har {

class JsonReader {
 public:
  // The kind of a value, told by its first byte.
  enum class Token { kError, kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

  // `block` is the size of the reads asked of `in`.
  explicit JsonReader(Reader& in, size_t block = 256 * 1024);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  // Bytes consumed so far, counted from the first byte of the input.
  int64_t Offset() const { return base_ + (p_ - buf_.get()); }

  // Skips white space before the top-level value and tells its kind.  Input
  // that ends before any value gives the end-of-input error.
  Token PeekTop();

  // Skips white space; true when the input ends there (no error is set), for
  // inputs that are a series of values one after another.
  bool AtEnd();

  // Skips white space and tells the kind of the value that starts there
  // (inside a value: end of input is unexpected).  A byte that cannot start a
  // value is a syntax error.
  Token Peek() {
    if (!err_ && SkipWs()) {
      Token t = kTokenOf[static_cast<unsigned char>(*p_)];
      if (t != Token::kError) return t;
    }
    return PeekSlow();
  }

  // Object members.  After Peek() gave kObject, BeginObject() consumes the
  // brace; then NextKey() reads each key and its colon, returning false after
  // the closing brace (or on error: check ok()).  The caller must read or skip
  // every member's value before the next NextKey().  Keys come with their
  // escapes decoded; their bytes are otherwise as written.
  void BeginObject() { ++p_; first_ = true; }
  bool NextKey(std::string_view* key);

  // A key a caller expects, prepared for a quick comparison.
  class KeyHint {
   public:
    KeyHint() = default;
    explicit KeyHint(std::string_view key);

   private:
    friend class JsonReader;
    std::string_view key_;
    uint64_t word_[2] = {0, 0};  // the key and its closing quote, then zeros
    uint64_t mask_[2] = {0, 0};  // 0xff for each byte of them
    bool short_ = false;         // they fit in the two words
  };

  // NextKey() for a caller that expects a certain key next: when the key is
  // written exactly as the hint's (so with no escapes), it is recognised by
  // one comparison and *hit is set.  Any other key is read as NextKey() reads
  // it.  `hint` may be null.
  bool NextKey(std::string_view* key, const KeyHint* hint, bool* hit);

  // Array elements, in the same way: NextElement() returns true when an
  // element follows (which the caller must read or skip).
  void BeginArray() { ++p_; first_ = true; }
  bool NextElement();

  // Reads a string value, escapes decoded; invalid UTF-8 and unpaired
  // surrogates become U+FFFD.  The text is a view into the reader's buffer
  // when the string needs no decoding and lies there whole, else into
  // *scratch (its content replaced); valid until the next call.
  bool ReadString(std::string_view* out, std::string* scratch);

  // Reads a number and gives it as written.
  bool ReadNumber(std::string_view* text);

  // Reads the literal Peek() announced (kTrue, kFalse or kNull).
  bool ReadLiteral(Token t);

  // Skips the value that starts here, whatever its kind and depth (no
  // recursion, no depth limit), checking its syntax.
  bool SkipValue();

 private:
  static const Token kTokenOf[256];  // kError for blanks and bytes that start no value

  Token PeekSlow();
  bool Fill();
  bool Ensure(size_t n);
  int At(size_t i);  // the byte at p_+i, or -1 at end of input (or error)
  bool SkipWs() {
    if (end_ - p_ >= 2) {
      if (static_cast<unsigned char>(p_[0]) > ' ') return true;
      if (p_[0] == ' ' && static_cast<unsigned char>(p_[1]) > ' ') {  // after a colon
        ++p_;
        return true;
      }
      // A line break and the next line's indentation, when under 32 blanks.
      if (p_[0] == '\n' && end_ - p_ >= 33) {
        if (const char* q = internal::SkipLineIndent(p_)) {
          p_ = const_cast<char*>(q);
          return true;
        }
      }
    }
    return SkipWsSlow();
  }
  bool SkipWsSlow();
  bool UnexpectedEnd();
  bool Syntax(const char* at, const char* context);
  bool Syntax(const char* at, const std::string& context);
  bool Expect(char c, const char* context);
  bool SkipString();
  bool SkipEscape();
  bool DecodeEscape(std::string* out);
  bool DecodeString(std::string* out);
  bool ScanNumber(std::string* keep);
  bool ReadKey(std::string_view* key);
  bool HintMatches(const KeyHint& hint) const;

  Reader& in_;
  size_t block_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  char* p_ = nullptr;
  char* end_ = nullptr;
  int64_t base_ = 0;  // offset of buf_[0]
  bool eof_ = false;
  bool first_ = false;  // in an object or array whose first member is next
  Error err_;
  std::string key_;     // a key that needed decoding or spanned a refill
  std::string number_;  // a number that spanned a refill
  std::vector<uint8_t> stack_;  // open containers while skipping
};

}  // namespace velmic::har
