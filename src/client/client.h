// The per-request HTTP client: cookies, redirects and the exact header lines
// of every hop, over a Transport (transport.h) that only moves bytes.
//
// A Client and its jar belong to one request on one thread; the transport
// it points to may be shared when that transport is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "http/cookie_jar.h"
#include "http/header.h"
#include "http/request.h"
#include "http/retarget.h"
#include "wire/transport.h"
#include "http/url.h"

namespace velmic::net {

// Called before each redirected hop is sent: `r` is that hop, `via` the hops
// already sent in the chain, oldest first.  An error ends the chain with it.
using RedirectHook = Error (*)(Request& r, const std::vector<const Request*>& via);

// The replay commands' hook: accepts every redirect (within the client's own
// limit) and leaves the hop as the client built it.  Always returns no error.
Error AcceptRedirect(Request& r, const std::vector<const Request*>& via);

struct Client {
  // Where hops go; nullptr means DefaultTransport().  Not owned: it must
  // outlive every Do with this client.
  net::Transport* Transport = nullptr;
  RedirectHook CheckRedirect = nullptr;  // nullptr: redirects followed as they are
  std::shared_ptr<CookieJar> Jar;        // nullptr: no cookies kept
  // False: the first response is the final one whatever its status, so a
  // redirect is answered with its own status and its body is handled as the
  // mode given to Do says (the load test measures each request on its own).
  bool FollowRedirects = true;
  // Where a redirect goes instead of the Location's origin, when a rule maps
  // it; nullptr: none.  Not owned.
  const Retargets* Targets = nullptr;
  // A limit for the whole chain in nanoseconds, 0 for none.  Only 0 is
  // supported: the replay commands set no overall limit.
  int64_t Timeout = 0;
};

// Cookie-jar seeding: a fresh jar holding RequestCookies(req), stored for
// req.URL (nothing is stored for a URL that is not http/https or has no valid
// host).
std::shared_ptr<CookieJar> SeedCookieJar(const Request& req);

// The per-request client of run, fetch and load: `transport` (nullptr: the
// shared default transport), the AcceptRedirect hook, a jar seeded
// from `req` with SeedCookieJar, no time-out.
Client NewReplayClient(const Request& req, net::Transport* transport = nullptr);

// The final response of a chain.  The body has been dealt with as the
// BodyMode given to Do said; nothing needs closing.
struct Response {
  int StatusCode = 0;
  std::string Proto;           // "HTTP/1.1", "HTTP/2", ...
  net::Header Header;          // canonical names, values in order received
  int64_t ContentLength = -1;  // -1: unknown, or gzip undone by the client
  bool Uncompressed = false;   // the client asked for gzip and undid it
  Error BodyError;             // the body could not be read or written to its end
  std::string URL;             // text form of the URL that gave this response
};

// Sends `req` with its Body, when it has one (with its length in a
// Content-Length line; POST and PUT without a body get "Content-Length: 0"),
// and follows redirects:
//  - every method follows 307 and 308 with the same method and body; GET and
//    HEAD ("" counts as GET) also follow 301, 302 and 303; POST and PUT
//    follow 302 and 303 as a GET without a body; other methods follow no
//    other redirect.
//  - a redirected hop goes to the Location resolved against the previous
//    hop's URL (its origin mapped by the client's Targets).  Its target is
//    that path and query with the escapes the server wrote, none decoded
//    ("/My%20File.txt?a=%26b" goes out so); only a byte that no path may
//    hold (a blank, a non-ASCII byte, or one of < > " \ ^ ` { | }) is
//    escaped in the path, and a blank in the query.
//  - a redirected hop has none of `req`'s headers (after a 307 or 308 but
//    its Content-Type, with the body), a Referer (the previous URL without
//    user info; none from https to http), the jar's cookies, and the hook
//    applied; the redirect's own body is discarded.
//  - each hop carries its own Cookie header, then the jar's cookies whose
//    names that header does not hold: a jar seeded from `req` adds nothing
//    to the first hop, and serves the redirected ones.
//  - a redirect without a usable Location, a hook error, or a tenth redirect
//    ends the chain with an error ("stopped after 10 redirects").
// Each hop's Set-Cookie lines go into the jar.  The final response's body is
// handled as `mode` says (`body` is used with kRead only).  Any status is a
// success.  Errors read `Get "http://host/": connection refused`: the
// method with only its first letter upper case, the failing hop's URL
// (password hidden) and the cause.
[[nodiscard]] Result<Response> Do(const Client& client, const Request& req,
                                  BodyMode mode = BodyMode::kClose, BodyWriter* body = nullptr);

// What Do sends first for `req` with `client`, without sending it: the wire
// request (or why there is none: Do fails with ErrorPrefix and that
// cause), and the start of every error text of that hop
// ("Get \"http://host/\": ").  For senders that send the same request many
// times and make it once.
struct FirstHop {
  Result<WireRequest> Wire;
  std::string ErrorPrefix;
};
[[nodiscard]] FirstHop FirstHopOf(const Client& client, const Request& req);

// One hop as it goes on the wire, without sending it: the request line
// target, Host, User-Agent, Content-Length, the other headers sorted by name
// (an Authorization made from the URL's user info among them when the request
// has none), Accept-Encoding.  `req`'s Cookie header must already hold
// the jar's cookies.  Fails when the URL is not http/https ("unsupported
// protocol scheme \"ftp\""), has no host ("http: no Host in request URL"),
// when a header name or value is not valid (the error names the field), or
// when the target or Host would hold a control byte.  The error is the cause
// only, without method and URL.
[[nodiscard]] Result<WireRequest> BuildWireRequest(const Request& req);

// The user agent sent when the request has no User-Agent header.
inline constexpr const char* kDefaultUserAgent = "velmic/" VELMIC_VERSION;

}  // namespace velmic::net
