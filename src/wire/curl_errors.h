// The libcurl transport's error texts, from the facts of a failure.
//
// The transport gathers what libcurl tells about a failed transfer (its
// result code and message, the OS errno, how far the exchange got, the
// certificate check's result...) into a CurlFailure; CurlErrorText words it.
// Keeping the wording apart from libcurl makes every text testable, also
// those no loopback server can provoke.  Pure and thread-safe.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmic::net {

// How far a transfer got before it failed, as its time-out is worded.
enum class CurlPhase {
  kConnect,       // no socket connected and nothing sent
  kTLSHandshake,  // an https transfer connected but not through its handshake
  kExchange,      // past the connection (and handshake)
};

struct CurlFailure {
  CURLcode code = CURLE_OK;
  // libcurl's text: its error buffer, or its text for `code` when the
  // buffer is empty.
  std::string message;
  long os_errno = 0;     // CURLINFO_OS_ERRNO; 0 when none
  int socket_errno = 0;  // why socket(2) failed for want of resources; 0 when it did not
  std::string host;      // the request's host, without brackets
  std::string dialled;   // the address dialled (DialledAddress)
  bool via_proxy = false;
  CurlPhase phase = CurlPhase::kExchange;
  long verify_result = 0;  // CURLINFO_SSL_VERIFYRESULT: OpenSSL's X509_V_ERR_* code
  long connect_code = 0;   // CURLINFO_HTTP_CONNECTCODE: the proxy's answer to CONNECT
};

// The cause of the failure ("dial tcp 127.0.0.1:1: connect: connection
// refused", "TLS handshake timeout", "tls: failed to verify certificate:
// x509: ..."): fixed words of velmic's own for the causes a user meets most,
// so that a log reads the same whatever libcurl version is loaded and
// scripts can match it; libcurl's own message, tidied, for the rest.
std::string CurlErrorText(const CurlFailure& failure);

// The kind of the failure (base/error.h), the one the socket transport
// gives for the same cause.
ErrorKind CurlErrorKind(const CurlFailure& failure);

// The address an error names as dialled: libcurl's primary address and port
// when it got that far, else the proxy's host:port (without scheme and
// credentials) when `proxy` is set, else `host`:`port`.
std::string DialledAddress(const std::string& host, const std::string& port, std::string_view proxy,
                           std::string_view primary_ip, long primary_port);

// A span as error texts write it: "300ms", "1.5s", "5m0s", "1h0m0s".
std::string DurationText(std::chrono::milliseconds span);

}  // namespace velmic::net
