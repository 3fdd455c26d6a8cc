// Client TLS over a connected socket, through OpenSSL (the libssl that
// libcurl loads too, opened on first use so that the offline commands never
// load it).
//
// Every session is a full handshake: no session tickets, no session cache,
// so each request costs what a fresh client's first request costs.  ALPN
// offers only "http/1.1".  The key-exchange groups offered are the caller's,
// in its order, with a key share for the first; the load test offers
// kBrowserTlsGroups unless told otherwise, so that the server does the work
// a browser's visit gives it and the client pays what a browser pays,
// whatever the machine's OpenSSL configuration prefers (one that puts P-384
// first costs the client some four times the processor time of X25519 per
// handshake).  The certificate chain is checked against the
// trusted roots, and the name against the host: the SNI name for a host
// name, the address for an IP literal.
//
// Thread-safe; a TlsSession belongs to one thread at a time.  Shared by
// all threads: libssl itself, loaded once.  Per thread: for each set of
// trusted roots and list of groups, an OpenSSL library context and an SSL
// context made with it, with the roots loaded into it, on the thread's
// first handshake with that set.  OpenSSL 3.0 takes read locks of the
// library context thousands of times a handshake (decoding the server's
// certificate looks its decoders up afresh each time) and locks the roots' store to verify: with one
// context for all, threads on different processors spent a third of the
// client's time passing those locks between them.  The cost is the roots
// read and held once per thread: for the system's bundle of 150, some 35 ms
// of processor time and 1.2 MB per thread.  A thread's library context gets
// the providers of the process's default one, by name; when one of them
// cannot be loaded that way, the thread's SSL contexts are made in the
// default library context instead (slower, the same otherwise).  Contexts
// are never freed: a session may go on after its thread has ended, and the
// next thread to need the same roots takes over that thread's contexts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/stream.h"

namespace velmic::net {

// The groups browsers offer, in their order, as OpenSSL names them.
inline constexpr char kBrowserTlsGroups[] = "X25519:P-256:P-384";

// Whether OpenSSL offers `groups` (its names, colon-separated, as
// TlsSession::Start takes them): "" when it does, else the problem ("unknown
// group P-999", "an empty group name", "P-256 and prime256v1 are the same
// group").  "" too when OpenSSL cannot be loaded: no session starts then.
[[nodiscard]] Error CheckTlsGroups(const std::string& groups);

class TlsSession {
 public:
  // What one step of the handshake, a read or a write came to.  The
  // session never waits: on kWantRead / kWantWrite the caller waits until
  // the socket is readable / writable and takes the same step again.
  using Step = IoStep;

  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // A client session on `fd` (connected, non-blocking; not owned) for
  // `host` (without brackets).  The trusted roots are `ca_file` and
  // `ca_dir` when given, else the system's; the key-exchange groups offered
  // are `groups` (one that CheckTlsGroups accepts), "" for those of the
  // OpenSSL configuration.  This thread's context for each of these triples
  // is made on its first use here (reading the roots) and kept for the life
  // of the process.  Fails when OpenSSL cannot be loaded, the roots cannot
  // be read or the groups not offered; a failure is not remembered, the next
  // Start tries again.
  [[nodiscard]] static Result<std::unique_ptr<TlsSession>> Start(int fd, const std::string& host,
                                                                 const std::string& ca_file,
                                                                 const std::string& ca_dir,
                                                                 const std::string& groups);

  // Goes on with the handshake.  On kError, `err` holds the cause
  // ("tls: failed to verify certificate: x509: ...").
  Step Handshake(Error* err);
  // Writes as much of `data` as goes now; `*written` is the count on kOk
  // (at least one byte).
  Step Write(std::string_view data, size_t* written, Error* err);
  // Reads what has arrived (at least one byte) into `buf`; `*got` is the
  // count on kOk.  A close without the closing alert is kEof too.
  Step Read(char* buf, size_t size, size_t* got, Error* err);
  // Whether bytes read off the socket wait in the session, a record or a
  // part of one: a Read may then go on without a wait.
  bool HasPending() const;
  // Sends the close alert if it can go at once; never waits.
  void Close();

 private:
  struct Impl;
  explicit TlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// SHA-256 through the same OpenSSL (its EVP digests), loaded on first use.
// Belongs to one thread at a time.
class Sha256 {
 public:
  // Fails when OpenSSL cannot be loaded or gives no SHA-256.
  [[nodiscard]] static Result<std::unique_ptr<Sha256>> New();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far as 64 lower-case hex digits;
  // call once, after the last Update.
  std::string HexDigest();

 private:
  explicit Sha256(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // an EVP_MD_CTX
};

}  // namespace velmic::net
