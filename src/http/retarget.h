// Sending an archive's requests to another server than the one it was
// recorded against: rules that map one origin (scheme://host[:port]) to
// another, applied to an entry's URL, to the Host, Origin and Referer values
// it carries, and to the Location of a redirect.
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "har/archive.h"
#include "http/url.h"

namespace velmic::net {

// An origin as a user writes it: "http://localhost:8080".
struct Origin {
  std::string scheme;     // "http" or "https", lower case
  std::string host;       // as written, IPv6 literals in brackets
  std::string port;       // as written; "" when none is
  std::string authority;  // host, then ":" and the port when one is written

  // The port that is meant: the written one, or the scheme's default.
  std::string EffectivePort() const;
};

// FROM=TO: the requests to origin `from` go to `to`.  Without `from`: every
// http and https request goes to `to`.
struct Retarget {
  std::optional<Origin> from;
  Origin to;
};

// In the order given; the first rule that matches is applied.
using Retargets = std::vector<Retarget>;

// Reads "FROM=TO" or "TO".  An origin is "http" or "https" (any letter
// case), "://", a host (a name of letters, digits, "-", "." and "_", or an
// IPv6 literal in brackets) and optionally ":" and a port from 1 to 65535,
// nothing else: no path, not even "/", no user info, no query.  Fails with
// the error "not an origin: " and the offending part quoted
// (not an origin: "http://a/").
[[nodiscard]] Result<Retarget> ParseRetarget(std::string_view text);

// The origin of the absolute http or https URL text `url`, as the first
// matching rule maps it, spliced in place of the URL's scheme and
// host[:port]: user info, path, query and fragment stay byte for byte.
// nullopt when no rule matches, or the text is no absolute http or https
// URL.  A URL matches FROM when its scheme and host equal FROM's apart from
// letter case and its port (written, or the scheme's default) equals FROM's.
[[nodiscard]] std::optional<std::string> RetargetURLText(const Retargets& rules,
                                                         std::string_view url);

// The same for a parsed URL (a redirect's Location, resolved): Scheme and
// Host replaced.  Returns whether a rule matched.
bool RetargetURL(const Retargets& rules, URL& url);

// Retargets an entry as it is sent: its URL by RetargetURLText and, when that
// changed it, every archived Host header to the new host[:port]; archived
// Origin and Referer values whose origin a rule maps, by that rule (servers
// compare them with their own origin).  Returns whether the URL changed.
bool RetargetEntry(const Retargets& rules, har::Entry& entry);

}  // namespace velmic::net
