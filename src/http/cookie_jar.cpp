/*
 * Parses Set-Cookie and Cookie header lines into HttpCookie records and keeps the jar that decides
 * which cookies go back to a URL. SetCookies reduces the URL to a canonical host, checks each
 * Domain attribute against it, works out an expiry in Unix nanoseconds, and stores, replaces or
 * removes an entry. Cookies drops expired entries, then selects by domain, path and scheme. Both
 * work on entries_, whose Domain values are matched against a host put in the same canonical form.
 */
#include "http/cookie_jar.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/civil_date.h"
#include "base/quote.h"
#include "http/header.h"
#include "http/hostport.h"

namespace velmic::net {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// The white space a Set-Cookie or Cookie line may carry around its parts.
std::string_view Trim(std::string_view s) { return velmic::Trim(s, " \t\r\n"); }

bool IsCookieNameValid(std::string_view name) { return IsToken(name); }

// The value with one pair of surrounding quotes removed (when allowed), or
// nothing when a byte is not allowed in a cookie value.
std::optional<std::string_view> ParseCookieValue(std::string_view raw, bool allow_quotes) {
  // A lone quote is not a pair, so it stays and fails the byte check below. A pair with nothing
  // inside gives an empty value, which is valid.
  if (allow_quotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (char c : raw) {
    if (!ValidCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return raw;
}

// ASCII lower case; nothing when `s` holds a non-ASCII byte.
std::optional<std::string> LowerIfAscii(std::string_view s) {
  for (unsigned char u : s) {
    if (u >= 0x80) return std::nullopt;
  }
  return AsciiLower(s);
}

// The month must be 1 to 12, since it indexes the table directly. Leap years follow the Gregorian
// rule: 2000 has a 29 February, 1900 does not.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `n` digits at `pos`.
std::optional<int> Digits(std::string_view s, size_t& pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // The position moves only after all n digits were read, so a caller can retry at the same place
  // with another width.
  pos += n;
  return v;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// A time-zone abbreviation as the usual date parsers take it: UTC, GMT, or
// three upper-case letters, or four or five ending in "T".  All of them are
// read as UTC: the date forms of cookies are always meant in GMT.
bool IsZoneAbbreviation(std::string_view z) {
  if (z == "UTC" || z == "GMT") return true;
  if (z.size() < 3 || z.size() > 5) return false;
  for (char c : z) {
    if (c < 'A' || c > 'Z') return false;
  }
  return z.size() == 3 || z.back() == 'T';
}

// Parses "Mon, 02 Jan 2006 15:04:05 GMT" or "Mon, 02-Jan-2006 15:04:05 GMT"
// into Unix seconds.
std::optional<int64_t> ParseCookieDate(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Five bytes cover the day name and the comma and blank after it. The day name must be a known
  // one, but it is not compared with the date.
  if (s.size() < 5) return std::nullopt;
  bool day_name_ok = std::any_of(std::begin(kDays), std::end(kDays),
                                 [&](std::string_view d) { return EqualsIgnoringCase(d, s.substr(0, 3)); });
  if (!day_name_ok || s.substr(3, 2) != ", ") return std::nullopt;
  size_t pos = 5;
  std::optional<int> day = Digits(s, pos, 2);
  if (!day || pos >= s.size() || (s[pos] != ' ' && s[pos] != '-')) return std::nullopt;
  // The separator found here is required again after the month, so "02-Jan 2006" is refused.
  char sep = s[pos++];
  if (pos + 3 > s.size()) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (EqualsIgnoringCase(kMonths[i], s.substr(pos, 3))) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  pos += 3;
  if (!Expect(s, pos, sep)) return std::nullopt;
  std::optional<int> year = Digits(s, pos, 4);
  if (!year || !Expect(s, pos, ' ')) return std::nullopt;
  // The hour may be written with one digit.
  std::optional<int> hour = Digits(s, pos, 2);
  // For "5:04:05" the two-digit read fails at the colon and leaves pos on the 5, which the
  // one-digit read then takes.
  if (!hour) {
    hour = Digits(s, pos, 1);
    if (!hour) return std::nullopt;
  }
  if (!Expect(s, pos, ':')) return std::nullopt;
  std::optional<int> minute = Digits(s, pos, 2);
  if (!minute || !Expect(s, pos, ':')) return std::nullopt;
  std::optional<int> second = Digits(s, pos, 2);
  if (!second) return std::nullopt;
  // A fraction of a second is accepted and dropped.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  }
  if (!Expect(s, pos, ' ') || !IsZoneAbbreviation(s.substr(pos))) return std::nullopt;
  // Two digits can hold up to 99, so the ranges are checked before the arithmetic. A leap second
  // (60) is refused.
  if (*day < 1 || *day > DaysIn(month, *year) || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // For 02 Jan 2006 15:04:05 this is 13150 days * 86400 + 54245 = 1136214245.
  return DaysFromCivil(*year, month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// 0001-01-01T00:00:00Z: the "no time" value of the usual date libraries; an
// Expires of exactly that is taken as no Expires at all.
constexpr int64_t kZeroTimeUnix = -62135596800;

// The first part must be name=value with a valid name and value, or the whole line yields nothing.
// A problem in a later attribute costs just that attribute. When an attribute is repeated, the
// later valid one overwrites the earlier.
std::optional<HttpCookie> ParseSetCookie(const std::string& line) {
  std::string_view rest = Trim(line);
  if (rest.empty()) return std::nullopt;
  size_t semi = rest.find(';');
  std::string_view pair = Trim(rest.substr(0, semi));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = Trim(pair.substr(0, eq));
  if (!IsCookieNameValid(name)) return std::nullopt;
  std::optional<std::string_view> value = ParseCookieValue(Trim(pair.substr(eq + 1)), true);
  if (!value) return std::nullopt;

  HttpCookie c;
  c.Name = std::string(name);
  c.Value = std::string(*value);
  c.Raw = line;
  // An explicit flag is needed because rest keeps its last part once no semicolon is left. It is
  // updated before any continue below, so each skipped part still moves the loop forward.
  bool more = semi != std::string_view::npos;
  while (more) {
    semi = rest.find(';');
    std::string_view part = Trim(rest.substr(0, semi));
    more = semi != std::string_view::npos;
    if (more) rest = rest.substr(semi + 1);
    if (part.empty()) continue;
    size_t peq = part.find('=');
    std::optional<std::string> attr = LowerIfAscii(Trim(part.substr(0, peq)));
    // An attribute name with non-ASCII bytes is dropped without a trace, while a bad attribute
    // value is recorded in Unparsed.
    if (!attr) continue;
    std::optional<std::string_view> val = ParseCookieValue(
        peq == std::string_view::npos ? std::string_view() : Trim(part.substr(peq + 1)), false);
    if (!val) {
      c.Unparsed.emplace_back(part);
      continue;
    }
    if (*attr == "samesite") {
      std::optional<std::string> mode = LowerIfAscii(*val);
      if (mode && *mode == "lax") {
        c.SameSite = SameSiteMode::kLax;
      } else if (mode && *mode == "strict") {
        c.SameSite = SameSiteMode::kStrict;
      } else if (mode && *mode == "none") {
        c.SameSite = SameSiteMode::kNone;
      } else {
        c.SameSite = SameSiteMode::kDefault;
      }
      continue;
    }
    if (*attr == "secure") {
      c.Secure = true;
      continue;
    }
    if (*attr == "httponly") {
      c.HttpOnly = true;
      continue;
    }
    if (*attr == "domain") {
      c.Domain = std::string(*val);
      continue;
    }
    if (*attr == "path") {
      c.Path = std::string(*val);
      continue;
    }
    if (*attr == "max-age") {
      std::optional<int64_t> secs = ParseInt64(*val);
      // A leading zero ("05") is not a Max-Age a server means.
      if (secs && !(*secs != 0 && (*val)[0] == '0')) {
        // Zero and negative ages are stored as -1, because SetCookies reads 0 as "no Max-Age" and
        // would go on to look at Expires. "Max-Age=0" therefore removes the cookie.
        c.MaxAge = *secs <= 0 ? -1 : *secs;
        continue;
      }
    } else if (*attr == "expires") {
      c.RawExpires = std::string(*val);
      std::optional<int64_t> when = ParseCookieDate(*val);
      if (when) {
        c.HasExpires = *when != kZeroTimeUnix;
        c.Expires = c.HasExpires ? *when : 0;
        continue;
      }
      // An unreadable date also cancels an earlier valid Expires on the same line. The text stays
      // in RawExpires, and the part is added to Unparsed below.
      c.HasExpires = false;
      c.Expires = 0;
    }
    c.Unparsed.emplace_back(part);
  }
  return c;
}

// --- Host names -----------------------------------------------------------

// Punycode (RFC 3492) of one label's code points.
std::optional<std::string> PunycodeEncode(const std::vector<char32_t>& label) {
  constexpr int64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Values 0 to 25 become a to z and 26 to 35 become 0 to 9.
  auto digit = [](int64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Recomputes the bias after each encoded code point, so that the digit thresholds suit the size
  // of the deltas seen so far. The first delta is damped much more strongly, as it has to jump
  // from 128 up to the label's script.
  auto adapt = [&](int64_t delta, int64_t num_points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / num_points;
    int64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };

  // ASCII characters are copied first, in order, followed by a hyphen if there were any. The rest
  // is written as deltas that tell a decoder which code point to insert where. For "bücher" the
  // output starts as "bcher-".
  std::string out;
  int64_t basic = 0;
  for (char32_t r : label) {
    if (r < 0x80) {
      out += static_cast<char>(r);
      ++basic;
    }
  }
  int64_t handled = basic;
  if (basic > 0) out += '-';
  int64_t n = 128, delta = 0, bias = 72;
  const int64_t total = static_cast<int64_t>(label.size());
  while (handled < total) {
    int64_t m = kMax + 1;
    for (char32_t r : label) {
      // Finds the smallest code point not yet handled; each pass of the outer loop encodes all
      // occurrences of that one value.
      if (r >= n && r < m) m = r;
    }
    // Skipping from n to m passes over handled + 1 insertion positions per code point. In "bücher"
    // this is (252 - 128) * 6 = 744, and the b before the ü makes it 745.
    delta += (m - n) * (handled + 1);
    if (delta > kMax) return std::nullopt;
    n = m;
    for (char32_t r : label) {
      if (r < n) {
        if (++delta > kMax) return std::nullopt;
        continue;
      }
      if (r > n) continue;
      int64_t q = delta;
      // Writes delta as a variable-length number, least significant digit first; a digit below its
      // threshold t ends it. With the starting bias of 72, 745 gives the digits 10, 21 and 0,
      // hence "kva" and the label "bcher-kva".
      for (int64_t k = kBase;; k += kBase) {
        int64_t t = std::clamp(k - bias, kTMin, kTMax);
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Host names cannot hold ":" or "%", so such a host is taken as an IP
// address (an IPv6 literal, perhaps with a zone), the conservative choice.
bool IsIP(std::string_view host) {
  return host.find_first_of(":%") != std::string_view::npos || IsIPv4Literal(host);
}

bool HasDotSuffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s[s.size() - suffix.size() - 1] == '.' &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// The host a cookie is bound to: lower case, without port, IPv6 brackets or
// trailing dot, in ASCII form.  Nothing for a host that is empty or badly
// formed.
std::optional<std::string> CanonicalHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    // After the bracket there may be nothing or one colon and a port: "[::1]:8080" becomes "::1".
    if (!after.empty() && (after[0] != ':' || after.find(':', 1) != std::string_view::npos)) {
      return std::nullopt;
    }
    host = host.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  // The port has to be gone by now for the dot to be last: "Example.com.:80" ends up as
  // "example.com".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  Result<std::string> ascii = ToASCIIHost(host);
  if (!ascii.ok()) return std::nullopt;
  return LowerIfAscii(ascii.value);
}

// The directory of the request path, without its final slash: "/a/b" and "/a/" give "/a", while
// "/a" gives "/". The result is never empty, which PathMatch relies on.
std::string DefaultPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

struct DomainAndType {
  std::string domain;
  bool host_only = false;
};

// The domain a cookie is stored under, or nothing when its Domain attribute
// may not be set from `host`.
std::optional<DomainAndType> GetDomainAndType(const std::string& host, std::string_view domain) {
  // Without a Domain attribute the cookie goes back to this exact host and to no subdomain.
  if (domain.empty()) return DomainAndType{host, true};
  if (IsIP(host)) {
    // An IP address has no subdomains: the attribute must name the address
    // itself (a leading dot makes no sense there) and the cookie is
    // host-only.
    if (host != domain) return std::nullopt;
    return DomainAndType{host, true};
  }
  if (domain[0] == '.') domain.remove_prefix(1);
  // "Domain=." and "Domain=..x" are malformed.
  if (domain.empty() || domain[0] == '.') return std::nullopt;
  std::optional<std::string> lower = LowerIfAscii(domain);
  // A non-ASCII domain would have to be sent in its A-label form.
  if (!lower) return std::nullopt;
  // "www.example.com." is not a domain that can match a host.
  if (lower->back() == '.') return std::nullopt;
  // Without a public-suffix list every top-level label counts as a public
  // suffix: a single-label Domain may only name the host itself, and that
  // cookie is host-only.  Otherwise "Domain=com" would reach every .com site.
  if (lower->find('.') == std::string::npos) {
    if (host == *lower) return DomainAndType{host, true};
    return std::nullopt;
  }
  if (host != *lower && !HasDotSuffix(host, *lower)) return std::nullopt;
  return DomainAndType{*lower, false};
}

// The limits are tested before adding, because signed overflow is undefined behaviour.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > kMaxInt64 - b) return kMaxInt64;
  if (b < 0 && a < kMinInt64 - b) return kMinInt64;
  return a + b;
}

// Nanoseconds in 64 bits reach 9223372036 seconds, a date in the year 2262. An Expires in 9999 is
// clamped to the maximum instead of wrapping to a negative time that would delete the cookie.
int64_t SecondsToNanos(int64_t s) {
  if (s > kMaxInt64 / kNanosPerSecond) return kMaxInt64;
  if (s < kMinInt64 / kNanosPerSecond) return kMinInt64;
  return s * kNanosPerSecond;
}

// cookie_path must not be empty, as back() is called on it. SetCookies guarantees this by storing
// either a path that starts with "/" or the default path.
bool PathMatch(const std::string& cookie_path, std::string_view request_path) {
  if (request_path == cookie_path) return true;
  if (request_path.size() > cookie_path.size() &&
      request_path.substr(0, cookie_path.size()) == cookie_path) {
    // "/a/" matches "/a/b"; "/a" matches "/a/b" but not "/ab".
    return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
  }
  return false;
}

// A host-only entry matches its own host; any other entry also matches that host's subdomains.
bool DomainMatch(const CookieJar::Entry& e, std::string_view host) {
  if (e.Domain == host) return true;
  return !e.HostOnly && HasDotSuffix(host, e.Domain);
}

// Wall-clock time is needed here, since the result is compared with calendar dates from Expires.
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Printable ASCII except the double quote, semicolon and backslash. Blanks and commas are
// accepted.
bool ValidCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// Lines that do not parse are left out, so the result can be shorter than the input and its
// indexes need not match.
std::vector<HttpCookie> ReadSetCookies(const std::vector<std::string>& lines) {
  std::vector<HttpCookie> out;
  for (const std::string& line : lines) {
    std::optional<HttpCookie> c = ParseSetCookie(line);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

// Looser than ParseSetCookie in one way: a part without "=" is kept as a name with an empty value.
// Blanks next to "=" are not trimmed, so "a= 1" has the value " 1". A bad pair is skipped and the
// rest of the line is still read.
std::vector<HttpCookie> ReadCookies(const std::vector<std::string>& cookie_header_values) {
  std::vector<HttpCookie> out;
  for (const std::string& header : cookie_header_values) {
    std::string_view line = Trim(header);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      if (!IsCookieNameValid(name)) continue;
      std::optional<std::string_view> value =
          ParseCookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1),
                           true);
      if (!value) continue;
      HttpCookie c;
      c.Name = std::string(name);
      c.Value = std::string(*value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Encodes label by label, so ASCII labels stay as they are: "bücher.example" becomes
// "xn--bcher-kva.example". Case is not changed here; CanonicalHost lowers the result.
Result<std::string> ToASCIIHost(std::string_view host) {
  Result<std::string> r;
  if (IsAscii(host)) {
    r.value = std::string(host);
    return r;
  }
  bool first = true;
  size_t pos = 0;
  while (true) {
    size_t dot = host.find('.', pos);
    std::string_view label = host.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (!first) r.value += '.';
    first = false;
    if (IsAscii(label)) {
      r.value += label;
    } else {
      std::vector<char32_t> runes;
      for (size_t i = 0; i < label.size();) {
        DecodedRune d = DecodeRune(label, i);
        runes.push_back(d.rune);
        i += d.width;
      }
      std::optional<std::string> encoded = PunycodeEncode(runes);
      if (!encoded) {
        // The labels already joined are cleared, so a failed result carries no partial host.
        r.value.clear();
        r.error = Error("cookiejar: invalid label " + Quote(label));
        return r;
      }
      r.value += "xn--";
      r.value += *encoded;
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return r;
}

CookieJar::CookieJar() : now_(SystemNow) {}

// An empty function falls back to the system clock. A clock passed in must return Unix
// nanoseconds, because its value is compared with expiry times in that unit.
CookieJar::CookieJar(Clock now) : now_(now ? std::move(now) : Clock(SystemNow)) {}

void CookieJar::SetCookies(const URL& u, const std::vector<HttpCookie>& cookies) {
  if (cookies.empty()) return;
  if (u.Scheme != "http" && u.Scheme != "https") return;
  std::optional<std::string> host = CanonicalHost(u.Host);
  if (!host) return;
  const std::string default_path = DefaultPath(u.Path);
  // One reading serves the whole batch, so new cookies set together share a Creation time and
  // SeqNum decides their order.
  const int64_t now = now_();

  for (const HttpCookie& c : cookies) {
    std::optional<DomainAndType> dt = GetDomainAndType(*host, c.Domain);
    if (!dt) continue;
    Entry e;
    e.Name = c.Name;
    // A missing or relative Path falls back to the directory of the request.
    e.Path = c.Path.empty() || c.Path[0] != '/' ? default_path : c.Path;
    e.Domain = std::move(dt->domain);
    e.HostOnly = dt->host_only;
    bool remove = false;
    // Max-Age wins over Expires.
    if (c.MaxAge < 0) {
      remove = true;
    } else if (c.MaxAge > 0) {
      // Both steps saturate: a Max-Age of 10000000000 seconds exceeds the nanosecond range and
      // becomes the largest expiry, which adding now leaves unchanged.
      e.Expires = SaturatingAdd(now, SecondsToNanos(c.MaxAge));
      e.Persistent = true;
    } else if (c.HasExpires) {
      e.Expires = SecondsToNanos(c.Expires);
      e.Persistent = true;
      // An expiry at or before now is a request to delete, the same limit that Cookies uses when
      // it drops entries.
      remove = e.Expires <= now;
    }
    // Name, domain and path identify a cookie. HostOnly is not part of the key, so a cookie with a
    // Domain attribute replaces a host-only one stored under the same domain.
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& old) {
      return old.Name == e.Name && old.Domain == e.Domain && old.Path == e.Path;
    });
    if (remove) {
      if (same != entries_.end()) entries_.erase(same);
      continue;
    }
    e.Value = c.Value;
    e.Secure = c.Secure;
    e.HttpOnly = c.HttpOnly;
    switch (c.SameSite) {
      case SameSiteMode::kDefault: e.SameSite = "SameSite"; break;
      case SameSiteMode::kStrict: e.SameSite = "SameSite=Strict"; break;
      case SameSiteMode::kLax: e.SameSite = "SameSite=Lax"; break;
      default: break;
    }
    e.LastAccess = now;
    if (same != entries_.end()) {
      // A replaced cookie keeps its age and number, so a new value does not change its place in
      // the order Cookies returns. Both must be copied before the old entry is overwritten.
      e.Creation = same->Creation;
      e.SeqNum = same->SeqNum;
      *same = std::move(e);
    } else {
      e.Creation = now;
      e.SeqNum = next_seq_++;
      entries_.push_back(std::move(e));
    }
  }
}

// Returns names and values alone, ready for a Cookie header. The call also changes the jar:
// expired entries are erased and LastAccess is updated on those selected.
std::vector<HttpCookie> CookieJar::Cookies(const URL& u) {
  std::vector<HttpCookie> out;
  if (u.Scheme != "http" && u.Scheme != "https") return out;
  std::optional<std::string> host = CanonicalHost(u.Host);
  if (!host) return out;
  const int64_t now = now_();
  const bool https = u.Scheme == "https";
  const std::string_view path = u.Path.empty() ? std::string_view("/") : std::string_view(u.Path);

  // Erasing must come before the selection, because it moves entries and would leave the pointers
  // collected below dangling. Session cookies are not Persistent and stay.
  std::erase_if(entries_, [&](const Entry& e) { return e.Persistent && e.Expires <= now; });
  std::vector<Entry*> selected;
  for (Entry& e : entries_) {
    if (!DomainMatch(e, *host) || !PathMatch(e.Path, path) || (e.Secure && !https)) continue;
    e.LastAccess = now;
    selected.push_back(&e);
  }
  // Longer paths come first, so a cookie for "/a/b" precedes one for "/a". Ties go to the older
  // cookie, then to the lower sequence number.
  std::stable_sort(selected.begin(), selected.end(), [](const Entry* a, const Entry* b) {
    if (a->Path.size() != b->Path.size()) return a->Path.size() > b->Path.size();
    if (a->Creation != b->Creation) return a->Creation < b->Creation;
    return a->SeqNum < b->SeqNum;
  });
  out.reserve(selected.size());
  for (const Entry* e : selected) {
    HttpCookie c;
    c.Name = e->Name;
    c.Value = e->Value;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmic::net
