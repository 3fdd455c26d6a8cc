/*
 * Turns send, recv and TLS session calls into IoSteps, leaving the waits to the caller. After
 * AnswerPending the next Read may return kWantRead untried; the one after it reaches the socket or
 * session.
 */
#include "wire/stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "wire/errno_text.h"
#include "wire/tls_client.h"

namespace velmic::net {

IoStep PlainStream::Write(std::string_view data, size_t* written, Error* err) {
  for (;;) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of raising SIGPIPE.
    const ssize_t n = send(pollable().fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return IoStep::kOk;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep::kWantWrite;
    // Saved first, since building the message may change errno.
    const int why = errno;
    *err = Error(TransferErrnoKind(why, ErrorKind::kWriteFailed), "write: " + SocketErrnoText(why));
    return IoStep::kError;
  }
}

IoStep PlainStream::Read(char* buf, size_t size, size_t* got, Error* err) {
  if (wait_first_) {
    wait_first_ = false;
    return IoStep::kWantRead;
  }
  for (;;) {
    const ssize_t n = recv(pollable().fd(), buf, size, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return IoStep::kOk;
    }
    // A zero `size` also makes recv return 0 and would pass for the end.
    if (n == 0) return IoStep::kEof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep::kWantRead;
    const int why = errno;
    *err = Error(TransferErrnoKind(why, ErrorKind::kReadFailed), "read: " + SocketErrnoText(why));
    return IoStep::kError;
  }
}

TlsStream::TlsStream(Pollable& socket, std::unique_ptr<TlsSession> session)
    : Stream(socket), session_(std::move(session)) {}

// Defined here because unique_ptr needs the complete TlsSession to delete it.
TlsStream::~TlsStream() = default;

IoStep TlsStream::Write(std::string_view data, size_t* written, Error* err) {
  return session_->Write(data, written, err);
}

IoStep TlsStream::Read(char* buf, size_t size, size_t* got, Error* err) {
  if (wait_first_) {
    wait_first_ = false;
    return IoStep::kWantRead;
  }
  return session_->Read(buf, size, got, err);
}

// Bytes the session has already taken off the socket raise no new edge, so waiting for them could
// hang.
void TlsStream::AnswerPending() { wait_first_ = !session_->HasPending(); }

void TlsStream::Close() { session_->Close(); }

}  // namespace velmic::net
