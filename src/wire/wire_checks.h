// The checks both transports make of a WireRequest before they connect, so
// that a request is refused alike, and in the same words, whichever one
// carries it.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/transport.h"

namespace velmic::net {

// Whether `s` holds a CR, LF or NUL: bytes that would end a request line or
// a header line early, or cut a C string short.
bool HasLineBreakOrNul(std::string_view s);

// Where a request goes once it passed CheckWireTarget.
struct WireTarget {
  std::string host;  // without brackets
  std::string port;  // as written, or the scheme's default
};

// The request line's and the address's checks, in this order: the scheme
// is http or https ("unsupported protocol scheme \"ftp\""), the URL has a
// host ("http: no Host in request URL"), `method` (the one to be sent) has
// no blank, CR, LF or NUL ("net/http: invalid method \"GE T\""), the target
// and the Host line hold no CR, LF or NUL, the host holds none of the bytes
// that would change which parts a URL has ("invalid host ..."), the port
// is 1 to 18 digits up to 65535 ("invalid port ...").  The target is never
// quoted in an error: its query may carry a secret.
[[nodiscard]] Error CheckWireTarget(const WireRequest& req, std::string_view method,
                                    WireTarget* target);

// The first header that may not go on the wire, as its error; none when all
// may.  Names must be tokens; values must hold no CR, LF or NUL.
[[nodiscard]] Error CheckHeaderLines(const HeaderLines& headers);

}  // namespace velmic::net
