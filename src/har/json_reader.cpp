#include "har/json_reader.h"

#include <array>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "base/ascii.h"
#include "base/utf8.h"

namespace velmic::har {

namespace {

inline bool IsWs(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as shown in a syntax error: 'x', '\'', '"', '\n',
// '\x00', '\xff'.
std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  static const char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
}

// First byte in [p, end) that ends a run of plain string bytes: '"', '\\'
// or a control byte; with `high`, also any byte of 0x80 or more.
template <bool high>
inline const char* FindSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  auto mask_of = [&](__m128i v) {
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));  // v <= 0x1f
    if constexpr (high) m = _mm_or_si128(m, v);                    // top bit set
    return _mm_movemask_epi8(m);
  };
  while (end - p >= 32) {
    int a = mask_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    int b = mask_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    if (a | b) {
      unsigned m = static_cast<unsigned>(a) | (static_cast<unsigned>(b) << 16);
      return p + __builtin_ctz(m);
    }
    p += 32;
  }
  while (end - p >= 16) {
    int a = mask_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (a) return p + __builtin_ctz(static_cast<unsigned>(a));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (high && c >= 0x80)) return p;
  }
  return end;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMIC_HAVE_AVX2_SCAN 1
// FindSpecial<false> 32 bytes at a time, for long string bodies (embedded
// pages, scripts and images); chosen at run time where the processor has it.
__attribute__((target("avx2"))) const char* FindSpecialAvx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i ctl = _mm256_set1_epi8(0x1f);
  while (end - p >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i m = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(_mm256_min_epu8(v, ctl), v));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(m));
    if (mask) return p + __builtin_ctz(mask);
    p += 32;
  }
  return FindSpecial<false>(p, end);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

inline const char* FindStringEnd(const char* p, const char* end) {
#if defined(VELMIC_HAVE_AVX2_SCAN)
  if (kHaveAvx2) return FindSpecialAvx2(p, end);
#endif
  return FindSpecial<false>(p, end);
}

void AppendUtf8(std::string* out, uint32_t r) {
  char b[4];
  size_t n;
  if (r < 0x80) {
    b[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    b[0] = static_cast<char>(0xC0 | (r >> 6));
    b[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (r >> 12));
    b[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (r >> 18));
    b[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out->append(b, n);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at p (first byte >= 0x80), or 0 when
// the bytes there are not one (overlong forms, surrogates, beyond U+10FFFF,
// or cut off by `end`).
size_t ValidSequence(const unsigned char* p, const unsigned char* end) {
  const auto avail = static_cast<size_t>(end - p);
  const size_t n = Utf8Length(p[0]);
  if (n < 2 || avail < n || !Utf8SecondByteOk(p[0], p[1])) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (!IsUtf8Continuation(p[i])) return 0;
  }
  return n;
}

enum : uint8_t { kInObject, kInArray };

}  // namespace

JsonReader::JsonReader(Reader& in, size_t block)
    : in_(in),
      block_(block < 64 ? 64 : block),
      buf_(std::make_unique_for_overwrite<char[]>(block_ + 64)),
      cap_(block_ + 64) {
  p_ = end_ = buf_.get();
}

// Moves the unread bytes to the front of the buffer and reads one more block
// after them.  Returns false at end of input or on an input failure (err_).
// The unread bytes are never more than a few (a \u escape and its pair, a
// literal), well within the 64 bytes the buffer has beyond a block.
bool JsonReader::Fill() {
  if (err_ || eof_) return false;
  size_t keep = static_cast<size_t>(end_ - p_);
  if (p_ != buf_.get()) {
    base_ += p_ - buf_.get();
    if (keep) std::memmove(buf_.get(), p_, keep);
    p_ = buf_.get();
    end_ = p_ + keep;
  }
  auto got = in_.Read(end_, cap_ - keep);
  if (!got.ok()) {
    err_ = got.error;
    return false;
  }
  if (got.value == 0) {
    eof_ = true;
    return false;
  }
  end_ += got.value;
  return true;
}

bool JsonReader::Ensure(size_t n) {
  while (static_cast<size_t>(end_ - p_) < n) {
    if (!Fill()) return false;
  }
  return true;
}

int JsonReader::At(size_t i) {
  if (static_cast<size_t>(end_ - p_) <= i && !Ensure(i + 1)) return -1;
  return static_cast<unsigned char>(p_[i]);
}

bool JsonReader::UnexpectedEnd() {
  if (!err_) {
    err_ = Error("unexpected end of input after " + std::to_string(Offset()) +
                 " bytes: the JSON value is cut off");
  }
  return false;
}

bool JsonReader::Syntax(const char* at, const char* context) {
  return Syntax(at, std::string(context));
}

bool JsonReader::Syntax(const char* at, const std::string& context) {
  if (!err_) {
    int64_t offset = base_ + (at - buf_.get()) + 1;
    err_ = Error::Syntax(
        "invalid character " + QuoteByte(static_cast<unsigned char>(*at)) + " " + context, offset);
  }
  return false;
}

// Works on a local copy of the position: stores through char pointers may
// alias the members, which would keep them in memory in every loop.
bool JsonReader::SkipWsSlow() {
  for (;;) {
    const char* p = p_;
    const char* end = end_;
    while (p < end) {
      if (!IsWs(static_cast<unsigned char>(*p))) {
        p_ = const_cast<char*>(p);
        return true;
      }
      ++p;
      // Indentation: count the blanks sixteen or eight at a time.
#if defined(__SSE2__)
      const __m128i blank = _mm_set1_epi8(' ');
      while (end - p >= 16) {
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), blank)));
        if (m != 0xFFFF) {
          p += __builtin_ctz(~m);
          break;
        }
        p += 16;
      }
#endif
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        w ^= 0x2020202020202020ull;
        if (w) {
          p += __builtin_ctzll(w) >> 3;
          break;
        }
        p += 8;
      }
    }
    p_ = const_cast<char*>(end);
    if (!Fill()) return false;
  }
}

JsonReader::Token JsonReader::PeekTop() {
  if (err_) return Token::kError;
  if (!SkipWs()) {
    if (!err_) err_ = Error("end of input: there is no JSON value");
    return Token::kError;
  }
  return Peek();
}

bool JsonReader::AtEnd() { return !err_ && !SkipWs() && !err_; }

namespace {
constexpr std::array<JsonReader::Token, 256> MakeTokenTable() {
  std::array<JsonReader::Token, 256> t{};
  for (auto& x : t) x = JsonReader::Token::kError;
  t['{'] = JsonReader::Token::kObject;
  t['['] = JsonReader::Token::kArray;
  t['"'] = JsonReader::Token::kString;
  t['t'] = JsonReader::Token::kTrue;
  t['f'] = JsonReader::Token::kFalse;
  t['n'] = JsonReader::Token::kNull;
  t['-'] = JsonReader::Token::kNumber;
  for (int c = '0'; c <= '9'; ++c) t[c] = JsonReader::Token::kNumber;
  return t;
}
constexpr std::array<JsonReader::Token, 256> kTokenTable = MakeTokenTable();
}  // namespace

const JsonReader::Token JsonReader::kTokenOf[256] = {
#define R(i) kTokenTable[i], kTokenTable[i + 1], kTokenTable[i + 2], kTokenTable[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

JsonReader::Token JsonReader::PeekSlow() {
  if (err_) return Token::kError;
  if (!SkipWs()) {
    UnexpectedEnd();
    return Token::kError;
  }
  switch (*p_) {
    case '{': return Token::kObject;
    case '[': return Token::kArray;
    case '"': return Token::kString;
    case 't': return Token::kTrue;
    case 'f': return Token::kFalse;
    case 'n': return Token::kNull;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Token::kNumber;
    default:
      Syntax(p_, "looking for beginning of value");
      return Token::kError;
  }
}

bool JsonReader::Expect(char c, const char* context) {
  if (!SkipWs()) return UnexpectedEnd();
  if (*p_ != c) return Syntax(p_, context);
  ++p_;
  return true;
}

JsonReader::KeyHint::KeyHint(std::string_view key) : key_(key) {
  if (key.empty() || key.size() >= sizeof word_) return;
  char bytes[sizeof word_] = {};
  char mask[sizeof word_] = {};
  std::memcpy(bytes, key.data(), key.size());
  bytes[key.size()] = '"';
  std::memset(mask, '\xff', key.size() + 1);
  std::memcpy(word_, bytes, sizeof word_);
  std::memcpy(mask_, mask, sizeof mask_);
  short_ = true;
}

bool JsonReader::NextKey(std::string_view* key) {
  bool hit;
  return NextKey(key, nullptr, &hit);
}

bool JsonReader::NextKey(std::string_view* key, const KeyHint* hint, bool* hit) {
  *hit = false;
  if (err_) return false;
  if (!SkipWs()) return UnexpectedEnd();
  if (first_) {
    first_ = false;
    if (*p_ == '}') {
      ++p_;
      return false;
    }
  } else {
    if (*p_ == '}') {
      ++p_;
      return false;
    }
    if (*p_ != ',') return Syntax(p_, "after object key:value pair");
    ++p_;
    if (!SkipWs()) return UnexpectedEnd();
  }
  if (*p_ != '"') return Syntax(p_, "looking for beginning of object key string");
  if (hint && HintMatches(*hint)) {
    size_t n = hint->key_.size();
    *key = std::string_view(p_ + 1, n);
    *hit = true;
    p_ += n + 2;
  } else if (!ReadKey(key)) {
    return false;
  }
  if (p_ < end_ && *p_ == ':') {
    ++p_;
    return true;
  }
  // Finding the colon may refill the buffer, which moves the key handed out
  // in place: keep a copy of it.
  if (key->data() != key_.data()) {
    key_.assign(key->data(), key->size());
    *key = key_;
  }
  return Expect(':', "after object key");
}

bool JsonReader::NextElement() {
  if (err_) return false;
  if (!SkipWs()) return UnexpectedEnd();
  if (first_) {
    first_ = false;
    if (*p_ == ']') {
      ++p_;
      return false;
    }
    return true;
  }
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  if (*p_ != ',') return Syntax(p_, "after array element");
  ++p_;
  return true;
}

// p_ at the key's opening quote.
bool JsonReader::HintMatches(const KeyHint& hint) const {
  size_t avail = static_cast<size_t>(end_ - p_);
  if (hint.short_ && avail > 1 + sizeof hint.word_) {
    uint64_t a, b;
    std::memcpy(&a, p_ + 1, 8);
    std::memcpy(&b, p_ + 9, 8);
    return (((a ^ hint.word_[0]) & hint.mask_[0]) | ((b ^ hint.word_[1]) & hint.mask_[1])) == 0;
  }
  size_t n = hint.key_.size();
  return n && avail > n + 1 && p_[n + 1] == '"' && std::memcmp(p_ + 1, hint.key_.data(), n) == 0;
}

// Keys are short: in the common case the whole key sits in the buffer
// without escapes and is handed out in place.
bool JsonReader::ReadKey(std::string_view* key) {
  const char* start = p_ + 1;
  const char* q = FindSpecial<false>(start, end_);
  if (q < end_ && *q == '"') {
    *key = std::string_view(start, static_cast<size_t>(q - start));
    p_ = const_cast<char*>(q) + 1;
    return true;
  }
  if (!DecodeString(&key_)) return false;
  *key = key_;
  return true;
}

bool JsonReader::SkipEscape() {
  int c = At(1);
  if (c < 0) return UnexpectedEnd();
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      p_ += 2;
      return true;
    case 'u':
      for (size_t i = 2; i < 6; ++i) {
        int h = At(i);
        if (h < 0) {
          p_ += i;
          return UnexpectedEnd();
        }
        if (HexValue(h) < 0) return Syntax(p_ + i, "in \\u hexadecimal character escape");
      }
      p_ += 6;
      return true;
    default:
      return Syntax(p_ + 1, "in string escape code");
  }
}

bool JsonReader::SkipString() {
  // Escapes are dense in embedded HTML and JSON bodies; the two-byte ones are
  // passed over here, \u and anything doubtful by SkipEscape().
  static constexpr auto kSimpleEscape = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[c] = true;
    return t;
  }();
  const char* p = p_ + 1;  // after the opening quote
  for (;;) {
    const char* end = end_;
    p = FindStringEnd(p, end);
    if (p == end) {
      p_ = end_;
      if (!Fill()) return UnexpectedEnd();
      p = p_;
      continue;
    }
    char c = *p;
    if (c == '"') {
      p_ = const_cast<char*>(p) + 1;
      return true;
    }
    if (c == '\\') {
      if (end - p >= 2 && kSimpleEscape[static_cast<unsigned char>(p[1])]) {
        p += 2;
        continue;
      }
      p_ = const_cast<char*>(p);
      if (!SkipEscape()) return false;
      p = p_;
      continue;
    }
    p_ = const_cast<char*>(p);
    return Syntax(p_, "in string literal");
  }
}

// p_ at a backslash; appends the decoded character.  A high surrogate is
// joined with a directly following \u low surrogate; any other surrogate
// becomes U+FFFD.
bool JsonReader::DecodeEscape(std::string* out) {
  int c = At(1);
  if (c < 0) return UnexpectedEnd();
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return Syntax(p_ + 1, "in string escape code");
  }
  if (simple) {
    out->push_back(simple);
    p_ += 2;
    return true;
  }
  uint32_t r = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = At(i);
    if (h < 0) {
      p_ += i;
      return UnexpectedEnd();
    }
    int v = HexValue(h);
    if (v < 0) return Syntax(p_ + i, "in \\u hexadecimal character escape");
    r = r * 16 + static_cast<uint32_t>(v);
  }
  p_ += 6;
  if (r >= 0xD800 && r <= 0xDBFF) {
    // Look ahead for "\uDC00".."\uDFFF"; anything else is left to the main
    // loop, so its syntax is checked there.
    if (At(0) == '\\' && At(1) == 'u') {
      uint32_t r2 = 0;
      bool hex = true;
      for (size_t i = 2; i < 6 && hex; ++i) {
        int v = HexValue(At(i));
        if (v < 0) hex = false;
        r2 = r2 * 16 + static_cast<uint32_t>(v);
      }
      if (hex && r2 >= 0xDC00 && r2 <= 0xDFFF) {
        p_ += 6;
        AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
        return true;
      }
    }
    out->append(kReplacement, 3);
    return true;
  }
  if (r >= 0xDC00 && r <= 0xDFFF) {
    out->append(kReplacement, 3);
    return true;
  }
  AppendUtf8(out, r);
  return true;
}

bool JsonReader::ReadString(std::string_view* out, std::string* scratch) {
  // The common case: the whole string in the buffer, plain ASCII.
  const char* p = p_ + 1;  // after the opening quote
  const char* q = FindSpecial<true>(p, end_);
  if (q < end_ && *q == '"') {
    *out = std::string_view(p, static_cast<size_t>(q - p));
    p_ = const_cast<char*>(q) + 1;
    return true;
  }
  if (!DecodeString(scratch)) return false;
  *out = *scratch;
  return true;
}

// The string at p_ into *out, whatever it holds and wherever it ends.
bool JsonReader::DecodeString(std::string* out) {
  out->clear();
  const char* p = p_ + 1;  // after the opening quote
  for (;;) {
    const char* end = end_;
    const char* q = FindSpecial<true>(p, end);
    out->append(p, static_cast<size_t>(q - p));
    p_ = const_cast<char*>(q);
    if (q == end) {
      if (!Fill()) return UnexpectedEnd();
      p = p_;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!DecodeEscape(out)) return false;
      p = p_;
      continue;
    }
    if (c < 0x20) return Syntax(p_, "in string literal");
    // A byte of 0x80 or more: keep a whole valid sequence, else replace this
    // one byte.  A sequence cut by the buffer's end is completed first.
    if (end_ - p_ < 4) Ensure(4);  // end of input is met by the loop later
    if (err_) return false;
    size_t n = ValidSequence(reinterpret_cast<const unsigned char*>(p_),
                             reinterpret_cast<const unsigned char*>(end_));
    if (n) {
      out->append(p_, n);
      p_ += n;
    } else {
      out->append(kReplacement, 3);
      ++p_;
    }
    p = p_;
  }
}

// Scans a number at p_.  When it spans a refill, its text is collected in
// *keep (which the caller reads when non-empty).
bool JsonReader::ScanNumber(std::string* keep) {
  keep->clear();
  const char* start = p_;
  bool spanned = false;
  // Next byte of the number, refilling as needed; -1 at end of input.
  auto peek = [&]() -> int {
    if (p_ < end_) return static_cast<unsigned char>(*p_);
    keep->append(start, static_cast<size_t>(p_ - start));
    spanned = true;
    if (!Fill()) {
      start = p_;
      return -1;
    }
    start = p_;
    return static_cast<unsigned char>(*p_);
  };
  auto digits = [&]() {
    for (;;) {
      const char* p = p_;
      const char* end = end_;
      while (p < end && IsAsciiDigit(*p)) ++p;
      p_ = const_cast<char*>(p);
      if (p < end) return;
      if (peek() < 0) return;
    }
  };
  int c = peek();
  if (c == '-') {
    ++p_;
    c = peek();
    if (c < 0) return UnexpectedEnd();
    if (!IsAsciiDigit(c)) return Syntax(p_, "in numeric literal");
  }
  ++p_;
  if (c != '0') digits();
  c = peek();
  if (c == '.') {
    ++p_;
    c = peek();
    if (c < 0) return UnexpectedEnd();
    if (!IsAsciiDigit(c)) return Syntax(p_, "after decimal point in numeric literal");
    digits();
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    ++p_;
    c = peek();
    if (c == '+' || c == '-') {
      ++p_;
      c = peek();
    }
    if (c < 0) return UnexpectedEnd();
    if (!IsAsciiDigit(c)) return Syntax(p_, "in exponent of numeric literal");
    digits();
  }
  if (err_) return false;
  if (spanned) keep->append(start, static_cast<size_t>(p_ - start));
  return true;
}

bool JsonReader::ReadNumber(std::string_view* text) {
  const char* start = p_;
  if (!ScanNumber(&number_)) return false;
  if (!number_.empty()) {
    *text = number_;
  } else {
    *text = std::string_view(start, static_cast<size_t>(p_ - start));
  }
  return true;
}

bool JsonReader::ReadLiteral(Token t) {
  const char* word = t == Token::kTrue ? "true" : t == Token::kFalse ? "false" : "null";
  size_t n = t == Token::kFalse ? 5 : 4;
  if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
    p_ += n;
    return true;
  }
  for (size_t i = 1; i < n; ++i) {
    int c = At(i);
    if (c < 0) {
      p_ = end_;
      return UnexpectedEnd();
    }
    if (c != word[i]) {
      return Syntax(p_ + i, std::string("in literal ") + word + " (expecting '" + word[i] + "')");
    }
  }
  p_ += n;
  return true;
}

bool JsonReader::SkipValue() {
  stack_.clear();
  for (;;) {
    // A value starts here.
    Token t = Peek();
    switch (t) {
      case Token::kError:
        return false;
      case Token::kObject: {
        ++p_;
        if (!SkipWs()) return UnexpectedEnd();
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != '"') return Syntax(p_, "looking for beginning of object key string");
        if (!SkipString() || !Expect(':', "after object key")) return false;
        stack_.push_back(kInObject);
        continue;
      }
      case Token::kArray:
        ++p_;
        if (!SkipWs()) return UnexpectedEnd();
        if (*p_ == ']') {
          ++p_;
          break;
        }
        stack_.push_back(kInArray);
        continue;
      case Token::kString:
        if (!SkipString()) return false;
        break;
      case Token::kNumber:
        if (!ScanNumber(&number_)) return false;
        break;
      default:
        if (!ReadLiteral(t)) return false;
        break;
    }
    // A value ended: close the containers it ends and find the next value.
    for (;;) {
      if (stack_.empty()) return true;
      if (!SkipWs()) return UnexpectedEnd();
      char c = *p_;
      if (stack_.back() == kInObject) {
        if (c == '}') {
          ++p_;
          stack_.pop_back();
          continue;
        }
        if (c != ',') return Syntax(p_, "after object key:value pair");
        ++p_;
        if (!SkipWs()) return UnexpectedEnd();
        if (*p_ != '"') return Syntax(p_, "looking for beginning of object key string");
        if (!SkipString() || !Expect(':', "after object key")) return false;
        break;
      }
      if (c == ']') {
        ++p_;
        stack_.pop_back();
        continue;
      }
      if (c != ',') return Syntax(p_, "after array element");
      ++p_;
      break;
    }
  }
}

}  // namespace velmic::har
