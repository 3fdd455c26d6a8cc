// A connected socket as an exchange sees it, plain or through TLS: steps of
// reading, writing and closing that never wait, each saying whether it went,
// would block (and on what) or failed.  The exchange waits on `pollable()`
// for what a step asks and takes the step again; it never asks which kind
// of stream it holds.
//
// Not thread-safe; a stream belongs to the coroutine that owns its socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "wire/io_loop.h"

namespace velmic::net {

// What one step came to.  kWantRead / kWantWrite: wait until the socket is
// readable / writable, then take the same step again.
enum class IoStep { kOk, kWantRead, kWantWrite, kEof, kError };

class TlsSession;

class Stream {
 public:
  explicit Stream(Pollable& socket) : socket_(socket) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The socket to wait on (not owned; it outlives the stream).
  Pollable& pollable() const { return socket_; }

  // Writes as much of `data` as goes now; `*written` is the count on kOk (at
  // least one byte).  On kError, `err` holds the cause ("write: broken
  // pipe") and its kind.
  virtual IoStep Write(std::string_view data, size_t* written, Error* err) = 0;
  // Reads what has arrived (at least one byte) into `buf`; `*got` is the
  // count on kOk.  kEof: the peer closed.  On kError, `err` holds the cause
  // ("read: connection reset by peer") and its kind.
  virtual IoStep Read(char* buf, size_t size, size_t* got, Error* err) = 0;
  // A request has just gone out: its answer cannot be there yet, so the
  // next Read may ask for a wait at once instead of trying the socket.
  virtual void AnswerPending() {}
  // Ends the stream politely if that can go at once (TLS's close alert);
  // never waits.  The socket itself is closed by its owner.
  virtual void Close() {}

 private:
  Pollable& socket_;
};

// A plain TCP stream on `socket` (connected, non-blocking).
class PlainStream final : public Stream {
 public:
  explicit PlainStream(Pollable& socket) : Stream(socket) {}
  IoStep Write(std::string_view data, size_t* written, Error* err) override;
  IoStep Read(char* buf, size_t size, size_t* got, Error* err) override;
  void AnswerPending() override { wait_first_ = true; }

 private:
  // A loop reports readability as an edge: once when bytes come, not again
  // for bytes that were there already.  So a wait may only follow a read
  // that found the socket empty, or a request just sent.
  bool wait_first_ = false;
};

// A TLS stream: `session`'s records over `socket`, the handshake done.
class TlsStream final : public Stream {
 public:
  TlsStream(Pollable& socket, std::unique_ptr<TlsSession> session);
  ~TlsStream() override;
  IoStep Write(std::string_view data, size_t* written, Error* err) override;
  // The session reads the socket itself and asks for a wait only once the
  // socket had nothing more and it holds no whole record.
  IoStep Read(char* buf, size_t size, size_t* got, Error* err) override;
  // The next Read asks for a wait at once unless the session holds bytes
  // read before.
  void AnswerPending() override;
  void Close() override;

 private:
  std::unique_ptr<TlsSession> session_;
  bool wait_first_ = false;
};

}  // namespace velmic::net
