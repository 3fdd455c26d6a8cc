/*
 * Checks header names and values byte by byte and keeps header maps under one spelling per name:
 * adding, setting and getting all pass the name through CanonicalHeaderKey.
 */
#include "http/header.h"

namespace velmic::net {

bool ValidHeaderFieldName(std::string_view name) { return IsToken(name); }

bool ValidHeaderFieldValue(std::string_view value) {
  // The bytes must be unsigned: with a signed char, UTF-8 bytes would be negative and fail the
  // 0x20 test.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    // Any byte but a hyphen clears the flag, so "x-1a" becomes "X-1a".
    upper = c == '-';
  }
  return out;
}

void HeaderAdd(Header& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void HeaderSet(Header& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)] = {std::move(value)};
}

std::string HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace velmic::net
