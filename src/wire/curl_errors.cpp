#include "wire/curl_errors.h"

#include "base/ascii.h"
#include "base/duration.h"
#include "wire/errno_text.h"
#include "http/hostport.h"

namespace velmic::net {
namespace {

std::string Errno(long err) { return SocketErrnoText(static_cast<int>(err)); }

std::string Detail(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '.')) s.pop_back();
  for (std::string_view prefix : {"SSL certificate problem: ", "SSL: "}) {
    if (s.rfind(prefix, 0) == 0) s.erase(0, prefix.size());
  }
  // "Failed to ..." reads as "failed to ..."; "SSL_connect" stays.
  if (s.size() > 1 && s[1] >= 'a' && s[1] <= 'z') s[0] = AsciiLower(s[0]);
  return s;
}

}  // namespace

// A span as error texts write it: "300ms", "1.5s", "5m0s", "1h0m0s"; under a
// second always in milliseconds, "0ms" included.
std::string DurationText(std::chrono::milliseconds span) {
  if (span.count() < 1000) return std::to_string(span.count()) + "ms";
  return FormatDuration(span);
}

std::string DialledAddress(const std::string& host, const std::string& port, std::string_view proxy,
                           std::string_view primary_ip, long primary_port) {
  if (!primary_ip.empty() && primary_port > 0) {
    return JoinHostPort(std::string(primary_ip), std::to_string(primary_port));
  }
  if (!proxy.empty()) {
    proxy.remove_prefix(proxy.find("://") + 3);
    if (size_t at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
    return std::string(proxy);
  }
  return host + ":" + port;
}

std::string CurlErrorText(const CurlFailure& f) {
  const std::string detail = Detail(f.message);
  const long os_errno = f.os_errno;
  const std::string dial =
      std::string(f.via_proxy ? "proxyconnect tcp: " : "") + "dial tcp " + f.dialled + ": ";
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + f.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup " + detail;
    case CURLE_COULDNT_CONNECT:
      // socket(2) itself failed for want of descriptors or memory: this
      // machine's shortage, not the server's refusal.
      if (f.socket_errno != 0) return dial + "socket: " + Errno(f.socket_errno);
      return dial + "connect: " + (os_errno ? Errno(os_errno) : detail);
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl's connect time-out covers the handshake too.
      if (f.phase == CurlPhase::kConnect) return dial + "i/o timeout";
      if (f.phase == CurlPhase::kTLSHandshake) return "TLS handshake timeout";
      return "i/o timeout";
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      const std::string prefix = "tls: failed to verify certificate: x509: ";
      switch (CurlErrorKind(f)) {
        case ErrorKind::kTLSNameMismatch:
          return prefix + "certificate is not valid for " + f.host;
        case ErrorKind::kTLSUnknownAuthority:
          return prefix + "certificate signed by unknown authority";
        case ErrorKind::kTLSExpired:
          return prefix + "certificate has expired or is not yet valid";
        default:
          return prefix + detail;
      }
    }
    case CURLE_SSL_CONNECT_ERROR:
      if (detail.find("wrong version number") != std::string::npos) {
        return "tls: first record does not look like a TLS handshake";
      }
      return "tls: handshake failed: " + detail;
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: cannot load the trusted certificates: " + detail;
    case CURLE_GOT_NOTHING:
      return "EOF: the server closed the connection without sending a response";
    case CURLE_RECV_ERROR: {
      if (f.via_proxy && f.connect_code >= 300) {
        return "proxy refused the tunnel: CONNECT answered " + std::to_string(f.connect_code);
      }
      return "read: " + (os_errno ? Errno(os_errno) : detail);
    }
    case CURLE_SEND_ERROR:
      return "write: " + (os_errno ? Errno(os_errno) : detail);
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed HTTP response: " + detail;
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (detail.find("HTTP/0.9") != std::string::npos) {
        return "malformed HTTP response: no status line";
      }
      return detail;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "http2: " + detail;
    case CURLE_BAD_CONTENT_ENCODING:
      return "gzip: " + detail;
    case CURLE_URL_MALFORMAT:
      return "invalid URL: " + detail;
    default:
      return detail;
  }
}

ErrorKind CurlErrorKind(const CurlFailure& f) {
  const int os_errno = static_cast<int>(f.os_errno);
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::kNameLookup;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kProxy;
    case CURLE_COULDNT_CONNECT:
      if (f.socket_errno != 0) return ConnectErrnoKind(f.socket_errno);
      if (f.via_proxy) return ErrorKind::kProxy;
      return os_errno != 0 ? ConnectErrnoKind(os_errno) : ErrorKind::kConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      if (f.phase == CurlPhase::kConnect) return ErrorKind::kConnectTimeout;
      if (f.phase == CurlPhase::kTLSHandshake) return ErrorKind::kTLSHandshakeTimeout;
      return ErrorKind::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION: {
      // libcurl checks the name itself, after OpenSSL accepted the chain.
      const std::string detail = Detail(f.message);
      if (detail.find("subject name") != std::string::npos ||
          detail.find("host name") != std::string::npos) {
        return ErrorKind::kTLSNameMismatch;
      }
      switch (f.verify_result) {
        case 2:
        case 18:
        case 19:
        case 20:
        case 21:
        case 27:
          return ErrorKind::kTLSUnknownAuthority;
        case 9:
        case 10:
          return ErrorKind::kTLSExpired;
        default:
          return ErrorKind::kTLSHandshake;
      }
    }
    case CURLE_SSL_CONNECT_ERROR:
      // A reset in the middle of the handshake is the connection's failure.
      return os_errno != 0 ? TransferErrnoKind(os_errno, ErrorKind::kTLSHandshake)
                           : ErrorKind::kTLSHandshake;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kConnectionClosed;
    case CURLE_RECV_ERROR:
      if (f.via_proxy && f.connect_code >= 300) return ErrorKind::kProxy;
      return TransferErrnoKind(os_errno, ErrorKind::kReadFailed);
    case CURLE_SEND_ERROR:
      return TransferErrnoKind(os_errno, ErrorKind::kWriteFailed);
    case CURLE_WEIRD_SERVER_REPLY:
      return ErrorKind::kMalformedResponse;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // The request's scheme was checked before: what libcurl cannot take
      // here is the server's status line ("... in response", "HTTP/0.9").
      const std::string detail = Detail(f.message);
      return detail.find("HTTP/0.9") != std::string::npos ||
                     detail.find("response") != std::string::npos
                 ? ErrorKind::kMalformedResponse
                 : ErrorKind::kOther;
    }
    case CURLE_URL_MALFORMAT:
      return ErrorKind::kInvalidRequest;
    case CURLE_OUT_OF_MEMORY:
      return ErrorKind::kOutOfMemory;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace velmic::net
