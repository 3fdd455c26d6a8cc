// HTTP header maps and the byte rules of header names and values.
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmic::net {

// Header name -> its values, in the order they were added.  Names are kept as
// given to the functions below (canonical form for all names they add).
using Header = std::map<std::string, std::vector<std::string>>;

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

// Token characters: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~
inline bool IsTokenByte(unsigned char c) { return internal::kTokenBytes[c]; }
// A non-empty name made only of token characters.
bool ValidHeaderFieldName(std::string_view name);
// No byte below 0x20 except the tab, and no 0x7F; the empty value is valid.
bool ValidHeaderFieldValue(std::string_view value);

// The first letter and every letter after a hyphen upper case, all other
// letters lower case ("user-agent" -> "User-Agent").  A name holding a byte
// that is not a token character is returned exactly as written.
std::string CanonicalHeaderKey(std::string_view name);

// Appends `value` to the values of CanonicalHeaderKey(name).
void HeaderAdd(Header& h, std::string_view name, std::string value);
// Makes `value` the only value of CanonicalHeaderKey(name).
void HeaderSet(Header& h, std::string_view name, std::string value);
// The first value of CanonicalHeaderKey(name), or "" when there is none.
std::string HeaderGet(const Header& h, std::string_view name);

}  // namespace velmic::net
