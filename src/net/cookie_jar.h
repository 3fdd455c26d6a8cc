// HTTP cookies (RFC 6265): parsing of Set-Cookie and Cookie lines, and an
// in-memory cookie jar without a public-suffix list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"

namespace velmic::net {

// One cookie as read from a Set-Cookie or Cookie line.
struct HttpCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  int64_t Expires = 0;      // Unix seconds; meaningful when HasExpires
  bool HasExpires = false;
  int64_t MaxAge = 0;       // 0: not given; < 0: delete now; > 0: seconds
  bool Secure = false;
  bool HttpOnly = false;
  std::string Raw;
};

// Parses the Set-Cookie lines of one response; malformed lines are skipped.
std::vector<HttpCookie> ReadSetCookies(const std::vector<std::string>& lines);

// Reads cookies back from the values of a request's Cookie header, in order
// (pieces with an invalid name or value are skipped).
std::vector<HttpCookie> ReadCookies(const std::vector<std::string>& cookie_header_values);

// An in-memory cookie store.  Not thread-safe: each request owns its own.
class CookieJar {
 public:
  // Stores `cookies` as set by a response (or seeded) for `u`.  Nothing is
  // stored for schemes other than http/https or an invalid host.
  void SetCookies(const URL& u, const std::vector<HttpCookie>& cookies);

  // The cookies to send to `u` (name and value filled), longer path first,
  // then in the order they were first stored.  Expired cookies are dropped.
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
  };
  // The stored cookies, in the order they were first stored.
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  uint64_t next_seq_ = 0;
};

}  // namespace velmic::net
