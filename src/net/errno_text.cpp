/*
 * Fixed wording for common socket failures comes from a switch, and other errno values fall back
 * to the system's text.
 */
#include "net/errno_text.h"

#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace velmic::net {

std::string SocketErrnoText(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case ETIMEDOUT:
      return "i/o timeout";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case EPIPE:
      return "broken pipe";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    default: {
      // The copy is needed because strerror's own buffer must not be modified.
      std::string s = std::strerror(err);
      if (!s.empty()) s[0] = AsciiLower(s[0]);
      return s;
    }
  }
}

}  // namespace velmic::net
