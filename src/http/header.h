// HTTP header maps and the byte rules of header names and values.
//
// All functions are pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace velmic::net {

// Header name -> its values, in the order they were added.  Names are kept as
// given to the functions below (canonical form for all names they add).
using Header = std::map<std::string, std::vector<std::string>>;

// A non-empty name made only of token characters (IsToken).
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
