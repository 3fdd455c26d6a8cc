// URLs: parsing of URL references, their text forms, reference resolution
// (RFC 3986), query escaping and form encoding.  A URL keeps both what it
// means and how it was written: a decoded path beside the escaping as
// written (so that a request goes out with the path the archive recorded,
// byte for byte), the query raw (servers read their own query syntax), user
// info with a password that may be set and empty ("user:@host").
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

// What every text velmic shows in place of a password (in URLs of error
// texts and log lines), so that a log can be handed on without the secret.
inline constexpr std::string_view kHiddenPassword = "xxxxx";

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;  // "user:" has an empty password that is set

  // "user" or "user:password", each part escaped for user info.
  std::string String() const;
};

// A parsed URL reference: scheme://userinfo@host/path?query#fragment.
struct URL {
  std::string Scheme;     // lower case
  std::string Opaque;     // for scheme:opaque forms without "//" (not decoded)
  std::optional<Userinfo> User;  // decoded
  std::string Host;       // host or host:port, decoded ("[::1]:80" for IPv6)
  std::string Path;       // decoded
  std::string RawPath;    // the escaping as written, only when it differs from
                          // the default escaping of Path and is a valid one
  bool ForceQuery = false;  // a "?" with an empty query
  std::string RawQuery;   // as written, without the "?"
  std::string Fragment;   // decoded
  std::string RawFragment;  // like RawPath, for the fragment
  // "scheme:/path" was written without "//": String() leaves the empty
  // authority out again.
  bool OmitHost = false;

  // The path in escaped form: RawPath when it is a valid escaping of Path,
  // else the canonical escaping of Path.
  std::string EscapedPath() const;
  // The fragment in escaped form, by the same rule as EscapedPath.
  std::string EscapedFragment() const;
  // The text form: scheme://user:pass@host/escaped-path?query#fragment
  // (scheme:opaque?query#fragment when Opaque is set).  For a URL that came
  // from Parse, the text parses again.
  std::string String() const;
  // The text form with the password, when set, replaced by kHiddenPassword.
  std::string Redacted() const;
  // Host without port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The port, or "" when none is written ("host:" has an empty port).
  std::string Port() const;
  // The request target: EscapedPath (or "/" when empty), or Opaque when set
  // (preceded by "scheme:" when it begins with "//"); then "?" and RawQuery
  // when there is a query or ForceQuery.
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // Resolves `ref` against this URL (RFC 3986 section 5.2, dot segments
  // removed).  Never fails.
  URL ResolveReference(const URL& ref) const;
};

// Parses a URL reference (absolute or relative).  Rejects plainly malformed
// input: a bad percent escape in the user info, host, path or fragment, an
// ASCII control byte before the fragment, a character not allowed in a host
// name, a port that is not all digits, invalid user info, a missing scheme
// before ":" ("missing protocol scheme"), a colon in the first segment of a
// relative path.  The error text names the URL, e.g.
//   parse "http://a b.com/": invalid character " " in host name
[[nodiscard]] Result<URL> Parse(std::string_view raw);

// Query escaping: A-Z a-z 0-9 - _ . ~ stay, a blank becomes "+", every other
// byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// Percent-decodes, "+" becoming a blank.  Fails on a bad escape
// (invalid URL escape "%zz").
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// Percent-decodes a path ("+" stays "+").  Fails on a bad escape, as
// QueryUnescape does.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

// Query parameters: name -> values in order.  std::map keeps names sorted.
using Values = std::map<std::string, std::vector<std::string>>;
// Parses "a=1&b=2"; pieces that fail to decode (or hold a ";") are skipped,
// the first error is returned beside the values.
[[nodiscard]] Result<Values> ParseQuery(std::string_view query);
// Form encoding: name=value pairs in ascending (byte) name order, the values
// of one name in their order, joined by "&"; names and values query-escaped.
std::string Encode(const Values& values);

}  // namespace velmic::net
