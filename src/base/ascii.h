// ASCII text helpers for protocol texts (header names, methods, media
// types, numbers in headers and options), where only the ASCII letters have
// a case and only the ASCII digits are digits.
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmic {

// An ASCII digit, 0 to 9.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// `c` with an ASCII upper-case letter made lower case; every other byte,
// UTF-8 bytes included, unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with its ASCII upper-case letters made lower case.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// `c` with an ASCII lower-case letter made upper case; every other byte
// unchanged.
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `s` with its ASCII lower-case letters made upper case.
inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// Whether `a` and `b` are the same apart from the case of ASCII letters.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

namespace internal {
// The 77 token characters, as a table: names are checked byte by byte on
// every request.
inline constexpr auto kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return t;
}();
}  // namespace internal

// Token characters, the bytes of HTTP methods, header names and cookie
// names: ASCII letters, digits and ! # $ % & ' * + - . ^ _ ` | ~
constexpr bool IsTokenByte(unsigned char c) { return internal::kTokenBytes[c]; }

// A non-empty text of token characters only.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Appends `c` as a URL escapes a byte: "%" and two upper-case hex digits
// ("%2F", "%0A").
inline void AppendPercentEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// `s` without the bytes of `bytes` at either end.
constexpr std::string_view Trim(std::string_view s, std::string_view bytes) {
  while (!s.empty() && bytes.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && bytes.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// `s` without the blanks and tabs at either end: the optional white space
// around a header's value.  Trim(s, " \t") with the two bytes compared
// directly: it runs on every header of every entry.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `digits` in `base` (2 to 16; the letters a-f in either case
// are digits 10 to 15), negated when `negative`.  Nothing when `digits` is
// empty, holds a byte that is not a digit of `base` (a sign included), or
// when the value does not fit in int64_t; the most negative value fits.
constexpr std::optional<int64_t> ParseDigits(std::string_view digits, unsigned base,
                                             bool negative) {
  if (digits.empty()) return std::nullopt;
  // The magnitude is gathered unsigned, so that the most negative value fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
  }
  if (negative) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// A decimal integer with an optional sign ("+" or "-") and at least one
// digit; nothing for any other text or a value that does not fit in int64_t.
constexpr std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return ParseDigits(s, 10, negative);
}

// Decimal digits only, 1 to 18 of them (so that any such value fits): a
// count or a port in a protocol text, where a sign or a longer run of digits
// is malformed.  Stores the value in `*out` and returns true, or returns
// false and leaves `*out` alone.
constexpr bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.size() > 18) return false;
  std::optional<int64_t> v = ParseDigits(s, 10, false);
  if (!v) return false;
  *out = *v;
  return true;
}

}  // namespace velmic
