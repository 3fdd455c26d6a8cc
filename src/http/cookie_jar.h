// HTTP cookies (RFC 6265): parsing of Set-Cookie and Cookie lines, and an
// in-memory cookie jar without a public-suffix list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

namespace velmic::net {

// The SameSite attribute of a Set-Cookie line.  Parsed and kept, but the jar
// does not act on it (a replayed request has no site context).
enum class SameSiteMode {
  kUnset,    // no SameSite attribute
  kDefault,  // an attribute with an empty or unknown value
  kLax,
  kStrict,
  kNone,
};

// One cookie as read from a Set-Cookie or Cookie line.
struct HttpCookie {
  std::string Name;
  std::string Value;        // without the surrounding double quotes, if any
  std::string Path;
  std::string Domain;       // as written (a leading dot kept)
  int64_t Expires = 0;      // Unix seconds; meaningful when HasExpires
  bool HasExpires = false;
  int64_t MaxAge = 0;       // 0: not given; < 0: delete now; > 0: seconds
  bool Secure = false;
  bool HttpOnly = false;
  std::string Raw;          // the whole Set-Cookie line
  SameSiteMode SameSite = SameSiteMode::kUnset;
  std::string RawExpires;   // the Expires attribute's text, even when unparsable
  std::vector<std::string> Unparsed;  // attributes not understood, as written
};

// Whether `b` may appear in a cookie value: 0x20..0x7E except " ; and \.
bool ValidCookieValueByte(unsigned char b);

// Parses the Set-Cookie lines of one response; malformed lines are skipped.
// A line is "name=value" followed by "; attribute" pieces.  The line, name
// and value are trimmed of blanks, tabs, CR and LF; the name must be a
// non-empty token; the value loses one pair of surrounding double quotes and
// must then hold only valid cookie value bytes.  Attribute names are matched
// without regard to case: Domain, Path, Expires (IMF-fixdate
// "Mon, 02 Jan 2006 15:04:05 GMT" or "Mon, 02-Jan-2006 15:04:05 GMT"),
// Max-Age (digits without a leading zero, optional sign; 0 or less becomes
// -1), Secure, HttpOnly, SameSite.  An attribute with an invalid value, or
// one not known, goes to Unparsed.
std::vector<HttpCookie> ReadSetCookies(const std::vector<std::string>& lines);

// Reads cookies back from the values of a request's Cookie header, in order.
// Each value is trimmed and split at ";"; each piece is trimmed, empty pieces
// skipped; the name is the text before the first "=" (the whole piece when
// there is none), the value the rest.  A piece is skipped when its name is
// empty or not a token, or when its value, after one pair of surrounding
// double quotes is removed, holds a byte that is not a valid cookie value
// byte.  Only Name and Value are filled.
std::vector<HttpCookie> ReadCookies(const std::vector<std::string>& cookie_header_values);

// The ASCII-compatible form of a host name: every label holding a non-ASCII
// byte becomes "xn--" and its Punycode (RFC 3492) encoding; invalid UTF-8
// counts as U+FFFD.  Fails only on labels too long to encode.
[[nodiscard]] Result<std::string> ToASCIIHost(std::string_view host);

// An in-memory cookie store (RFC 6265 section 5.3, without a public-suffix
// list: a Domain attribute of a single label is accepted only when it names
// the host itself, and then gives a host-only cookie).  Not thread-safe:
// each request owns its own.
class CookieJar {
 public:
  // The clock the jar reads, in Unix nanoseconds.
  using Clock = std::function<int64_t()>;

  // A jar that reads the system clock.
  CookieJar();
  // A jar that reads `now` (for tests).
  explicit CookieJar(Clock now);

  // Stores `cookies` as set by a response (or seeded) for `u`.  Nothing is
  // stored for schemes other than http/https or a host that is empty or
  // cannot be put in ASCII form.  The host is taken in lower case, without
  // port, IPv6 brackets or trailing dot.  A cookie without Domain is
  // host-only; a Domain (leading dot ignored) must be the host or a parent
  // domain of it (an IP host: the host itself, host-only), or the cookie is
  // dropped.  A Path not beginning with "/" gives the default path: the URL
  // path up to its last "/", or "/" when the path is empty, does not begin
  // with "/" or has no other "/".  Max-Age wins over Expires; a negative
  // Max-Age or an Expires not after now deletes the stored cookie of the same
  // name, domain and path.  A stored cookie with the same name, domain and
  // path is replaced in place: it keeps its creation time and sequence.
  void SetCookies(const URL& u, const std::vector<HttpCookie>& cookies);

  // The cookies to send to `u` (Name and Value filled): those whose domain
  // matches the host (host-only: equal; domain cookie: equal or a parent),
  // whose path is the URL path (empty counts as "/") or a parent of it, and
  // that are not Secure unless the scheme is https.  Longer path first, then
  // earlier creation, then the order first stored.  Expired cookies are
  // removed from the jar; the sent ones get their LastAccess updated.
  // Nothing for schemes other than http/https.
  std::vector<HttpCookie> Cookies(const URL& u);

  // One stored cookie, as the jar keeps it (for the deep dump of fetch).
  struct Entry {
    std::string Name;
    std::string Value;
    std::string Domain;
    std::string Path;
    bool Secure = false;
    bool HttpOnly = false;
    bool Persistent = false;
    bool HostOnly = false;
    int64_t Expires = 0;   // Unix nanoseconds, for persistent cookies
    int64_t Creation = 0;  // Unix nanoseconds
    int64_t LastAccess = 0;
    uint64_t SeqNum = 0;
    std::string SameSite;  // "", "SameSite", "SameSite=Lax", "SameSite=Strict"
  };
  // The stored cookies, in the order they were first stored.
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  Clock now_;
  std::vector<Entry> entries_;
  uint64_t next_seq_ = 0;
};

}  // namespace velmic::net
