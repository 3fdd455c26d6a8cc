// URLs: parsing of URL references, their text forms, reference resolution
// (RFC 3986), query escaping and form encoding.
//
// All functions are pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmic::net {

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;  // "user:" has an empty password that is set
};

// A parsed URL reference: scheme://userinfo@host/path?query#fragment.
struct URL {
  std::string Scheme;     // lower case
  std::string Opaque;     // for scheme:opaque forms without "//"
  std::optional<Userinfo> User;
  std::string Host;       // host or host:port, as written ("[::1]:80" for IPv6)
  std::string Path;       // decoded
  std::string RawPath;    // the escaping as written, only when it differs from
                          // the default escaping of Path and is a valid one
  bool ForceQuery = false;  // a "?" with an empty query
  std::string RawQuery;   // as written, without the "?"
  std::string Fragment;   // decoded
  std::string RawFragment;

  // The path in escaped form: RawPath when it is a valid escaping of Path,
  // else the canonical escaping of Path.
  std::string EscapedPath() const;
  // The text form: scheme://user:pass@host/escaped-path?query#fragment.
  std::string String() const;
  // The text form with the password, when set, replaced by "xxxxx".
  std::string Redacted() const;
  // Host without port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The port, or "" when none is written.
  std::string Port() const;
  // EscapedPath (or "/" when empty), then "?" and RawQuery when present.
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // Resolves `ref` against this URL (RFC 3986 section 5.2, dot segments
  // removed).
  URL ResolveReference(const URL& ref) const;
};

// Parses a URL reference (absolute or relative).  Rejects plainly malformed
// input (a bad percent escape, control bytes, a bad port, a missing scheme
// before ":" in the first segment, ...); the error text names the URL.
[[nodiscard]] Result<URL> Parse(std::string_view raw);

// Query escaping: A-Z a-z 0-9 - _ . ~ stay, a blank becomes "+", every other
// byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// Percent-decodes, "+" becoming a blank.  Fails on a bad escape.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);

// Query parameters: name -> values in order.  std::map keeps names sorted.
using Values = std::map<std::string, std::vector<std::string>>;
// Parses "a=1&b=2"; pieces that fail to decode are skipped, the first error
// is returned beside the values.
[[nodiscard]] Result<Values> ParseQuery(std::string_view query);
// Form encoding: name=value pairs in ascending name order, joined by "&".
std::string Encode(const Values& values);

}  // namespace velmic::net
