// Client TLS over a connected socket, through OpenSSL (the libssl that
// libcurl loads too, opened on first use so that the offline commands never
// load it).
//
// Every session is a full handshake: no session tickets, no session cache,
// so each request costs what a fresh client's first request costs.  ALPN
// offers only "http/1.1".  The certificate chain is checked against the
// trusted roots, and the name against the host: the SNI name for a host
// name, the address for an IP literal.
//
// Thread-safe: contexts are made once per set of trusted roots and shared;
// a TlsSession belongs to one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmic::net {

class TlsSession {
 public:
  using Clock = std::chrono::steady_clock;

  // What a read or write came to.
  enum class Io { kOk, kEof, kTimeout, kError };

  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // A client session on `fd` (connected, non-blocking; not owned) for
  // `host` (without brackets).  The trusted roots are `ca_file` and
  // `ca_dir` when given, else the system's; the context for each pair is
  // made on its first use and kept for the life of the process.  Fails
  // when OpenSSL cannot be loaded or the roots cannot be read.
  [[nodiscard]] static Result<std::unique_ptr<TlsSession>> Start(int fd, const std::string& host,
                                                                 const std::string& ca_file,
                                                                 const std::string& ca_dir);

  // Runs the handshake; kTimeout once `deadline` passes first.  On kError,
  // `err` holds the cause ("tls: failed to verify certificate: x509: ...").
  Io Handshake(Clock::time_point deadline, Error* err);
  // Writes all of `data`, waiting at most until `deadline`.
  Io Write(std::string_view data, Clock::time_point deadline, Error* err);
  // Reads what has arrived (at least one byte) into `buf`, waiting at most
  // until `deadline`; `*got` is the count on kOk.
  Io Read(char* buf, size_t size, Clock::time_point deadline, size_t* got, Error* err);
  // Sends the close alert if it can go at once; never waits.
  void Close();

 private:
  struct Impl;
  explicit TlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); false when the
// deadline passed first.  Shared by the socket transport and TLS.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace velmic::net
