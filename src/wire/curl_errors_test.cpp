#include "wire/curl_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace velmic::net {
namespace {

// Every failure the libcurl transport words, from the facts libcurl gives;
// most of them no loopback server can provoke (an unreachable network, a
// proxy refusing CONNECT, a machine out of descriptors, an expired
// certificate...).
TEST(CurlErrorText, WordsAndKindsEachFailure) {
  auto failure = [](CURLcode code, std::string message = "") {
    CurlFailure f;
    f.code = code;
    f.message = std::move(message);
    f.host = "example.localhost";
    f.dialled = "127.0.0.1:8080";
    return f;
  };
  struct Case {
    const char* name;
    CurlFailure failure;
    std::string want;
    ErrorKind kind;  // the socket transport's for the same cause
  };
  auto with = [](CurlFailure f, auto change) {
    change(f);
    return f;
  };
  const Case cases[] = {
      {"name not found", failure(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: x"),
       "dial tcp: lookup example.localhost: no such host",
       ErrorKind::kNameLookup},
      {"refused",
       with(failure(CURLE_COULDNT_CONNECT), [](CurlFailure& f) { f.os_errno = ECONNREFUSED; }),
       "dial tcp 127.0.0.1:8080: connect: connection refused",
       ErrorKind::kConnectionRefused},
      {"unreachable through a proxy",
       with(failure(CURLE_COULDNT_CONNECT),
            [](CurlFailure& f) {
              f.os_errno = ENETUNREACH;
              f.via_proxy = true;
              f.dialled = "10.0.0.1:3128";
            }),
       "proxyconnect tcp: dial tcp 10.0.0.1:3128: connect: network is unreachable",
       ErrorKind::kProxy},
      {"no route",
       with(failure(CURLE_COULDNT_CONNECT), [](CurlFailure& f) { f.os_errno = EHOSTUNREACH; }),
       "dial tcp 127.0.0.1:8080: connect: no route to host",
       ErrorKind::kUnreachable},
      {"connect failed without an errno",
       failure(CURLE_COULDNT_CONNECT, "Failed to connect to x port 1: Couldn't connect to server"),
       "dial tcp 127.0.0.1:8080: connect: failed to connect to x port 1: Couldn't connect to "
       "server",
       ErrorKind::kConnectFailed},
      // The machine's shortage, not the server's refusal, whatever the
      // errno libcurl kept.
      {"out of descriptors",
       with(failure(CURLE_COULDNT_CONNECT),
            [](CurlFailure& f) {
              f.socket_errno = EMFILE;
              f.os_errno = ECONNREFUSED;
            }),
       "dial tcp 127.0.0.1:8080: socket: too many open files",
       ErrorKind::kTooManyOpenFiles},
      {"connect time-out",
       with(failure(CURLE_OPERATION_TIMEDOUT),
            [](CurlFailure& f) { f.phase = CurlPhase::kConnect; }),
       "dial tcp 127.0.0.1:8080: i/o timeout",
       ErrorKind::kConnectTimeout},
      {"handshake time-out",
       with(failure(CURLE_OPERATION_TIMEDOUT),
            [](CurlFailure& f) { f.phase = CurlPhase::kTLSHandshake; }),
       "TLS handshake timeout",
       ErrorKind::kTLSHandshakeTimeout},
      {"time-out after the connection", failure(CURLE_OPERATION_TIMEDOUT), "i/o timeout",
       ErrorKind::kTimeout},
      {"wrong host name",
       failure(CURLE_PEER_FAILED_VERIFICATION,
               "SSL: no alternative certificate subject name matches target host name 'x'"),
       "tls: failed to verify certificate: x509: certificate is not valid for example.localhost",
       ErrorKind::kTLSNameMismatch},
      {"unknown authority (self-signed)",
       with(failure(CURLE_PEER_FAILED_VERIFICATION,
                    "SSL certificate problem: self-signed certificate"),
            [](CurlFailure& f) { f.verify_result = 18; }),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       ErrorKind::kTLSUnknownAuthority},
      {"unknown authority (issuer missing)",
       with(failure(CURLE_PEER_FAILED_VERIFICATION), [](CurlFailure& f) { f.verify_result = 20; }),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       ErrorKind::kTLSUnknownAuthority},
      {"unknown authority (untrusted root)",
       with(failure(CURLE_PEER_FAILED_VERIFICATION), [](CurlFailure& f) { f.verify_result = 27; }),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       ErrorKind::kTLSUnknownAuthority},
      {"expired",
       with(failure(CURLE_PEER_FAILED_VERIFICATION), [](CurlFailure& f) { f.verify_result = 10; }),
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid",
       ErrorKind::kTLSExpired},
      {"not yet valid",
       with(failure(CURLE_PEER_FAILED_VERIFICATION), [](CurlFailure& f) { f.verify_result = 9; }),
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid",
       ErrorKind::kTLSExpired},
      {"other verify failure in libcurl's words",
       with(failure(CURLE_PEER_FAILED_VERIFICATION,
                    "SSL certificate problem: unsuitable certificate purpose"),
            [](CurlFailure& f) { f.verify_result = 26; }),
       "tls: failed to verify certificate: x509: unsuitable certificate purpose",
       ErrorKind::kTLSHandshake},
      {"plain server on a TLS port",
       failure(CURLE_SSL_CONNECT_ERROR,
               "OpenSSL/3.0.15: error:0A00010B:SSL routines::wrong version number"),
       "tls: first record does not look like a TLS handshake",
       ErrorKind::kTLSHandshake},
      {"other handshake failure",
       failure(CURLE_SSL_CONNECT_ERROR,
               "TLS connect error: error:0A000410:SSL routines::sslv3 alert handshake failure"),
       "tls: handshake failed: TLS connect error: error:0A000410:SSL routines::sslv3 alert "
       "handshake failure",
       ErrorKind::kTLSHandshake},
      {"trusted certificates unreadable",
       failure(CURLE_SSL_CACERT_BADFILE, "error setting certificate file: /nonexistent.pem"),
       "tls: cannot load the trusted certificates: error setting certificate file: "
       "/nonexistent.pem",
       ErrorKind::kOther},
      {"closed before answering", failure(CURLE_GOT_NOTHING, "Empty reply from server"),
       "EOF: the server closed the connection without sending a response",
       ErrorKind::kConnectionClosed},
      {"proxy refuses the tunnel",
       with(failure(CURLE_RECV_ERROR, "CONNECT tunnel failed, response 403"),
            [](CurlFailure& f) {
              f.via_proxy = true;
              f.connect_code = 403;
            }),
       "proxy refused the tunnel: CONNECT answered 403",
       ErrorKind::kProxy},
      // A CONNECT code only counts when the request went through a proxy.
      {"reset while reading",
       with(failure(CURLE_RECV_ERROR),
            [](CurlFailure& f) {
              f.os_errno = ECONNRESET;
              f.connect_code = 403;
            }),
       "read: connection reset by peer",
       ErrorKind::kConnectionReset},
      {"read failed without an errno",
       failure(CURLE_RECV_ERROR, "Failure when receiving data from the peer"),
       "read: failure when receiving data from the peer",
       ErrorKind::kReadFailed},
      {"broken pipe while writing",
       with(failure(CURLE_SEND_ERROR), [](CurlFailure& f) { f.os_errno = EPIPE; }),
       "write: broken pipe",
       ErrorKind::kConnectionReset},
      {"body cut short",
       failure(CURLE_PARTIAL_FILE, "transfer closed with 10 bytes remaining to read"),
       "unexpected EOF",
       ErrorKind::kConnectionClosed},
      {"weird reply", failure(CURLE_WEIRD_SERVER_REPLY, "Invalid status line"),
       "malformed HTTP response: invalid status line",
       ErrorKind::kMalformedResponse},
      {"no status line", failure(CURLE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed"),
       "malformed HTTP response: no status line",
       ErrorKind::kMalformedResponse},
      {"other unsupported protocol",
       failure(CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"ftp\" not supported"),
       "protocol \"ftp\" not supported",
       ErrorKind::kOther},
      {"http2 framing", failure(CURLE_HTTP2_STREAM, "Stream error in the HTTP/2 framing layer"),
       "http2: stream error in the HTTP/2 framing layer",
       ErrorKind::kOther},
      {"bad gzip",
       failure(CURLE_BAD_CONTENT_ENCODING,
               "Error while processing content unencoding: invalid code lengths set"),
       "gzip: error while processing content unencoding: invalid code lengths set",
       ErrorKind::kOther},
      {"bad URL", failure(CURLE_URL_MALFORMAT, "URL rejected: Bad hostname"),
       "invalid URL: URL rejected: Bad hostname",
       ErrorKind::kInvalidRequest},
      // libcurl's own text, its full stop and line break dropped.
      {"anything else", failure(CURLE_OUT_OF_MEMORY, "Out of memory.\n"), "out of memory",
       ErrorKind::kOutOfMemory},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CurlErrorText(c.failure), c.want) << c.name;
    EXPECT_EQ(CurlErrorKind(c.failure), c.kind)
        << c.name << ": " << ErrorKindText(CurlErrorKind(c.failure));
  }
}

TEST(CurlErrorText, DialledAddressIsTheOneLibcurlReached) {
  struct Case {
    const char* name;
    const char* proxy;
    const char* primary_ip;
    long primary_port;
    const char* want;
  };
  const Case cases[] = {
      {"direct, before any address", "", "", 0, "example.localhost:8080"},
      {"direct, address reached", "", "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"IPv6 address in brackets", "", "::1", 8080, "[::1]:8080"},
      {"proxy, before any address", "http://user:secret@proxy.localhost:3128", "", 0,
       "proxy.localhost:3128"},
      {"proxy without credentials", "socks5h://proxy.localhost:1080", "", 0,
       "proxy.localhost:1080"},
      {"proxy, its address reached", "http://proxy.localhost:3128", "127.0.0.2", 3128,
       "127.0.0.2:3128"},
      {"address without a port", "", "127.0.0.1", 0, "example.localhost:8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DialledAddress("example.localhost", "8080", c.proxy, c.primary_ip, c.primary_port),
              c.want)
        << c.name;
  }
}

TEST(DurationText, WritesSpansAsErrorsDo) {
  struct Case {
    long long ms;
    const char* want;
  };
  const Case cases[] = {
      {0, "0ms"},      {300, "300ms"},   {999, "999ms"},      {1000, "1s"},
      {1500, "1.5s"},  {1050, "1.05s"},  {1004, "1.004s"},    {59999, "59.999s"},
      {60000, "1m0s"}, {300000, "5m0s"}, {3600000, "1h0m0s"}, {3723004, "1h2m3.004s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationText(std::chrono::milliseconds(c.ms)), c.want) << c.ms;
  }
}

}  // namespace
}  // namespace velmic::net
