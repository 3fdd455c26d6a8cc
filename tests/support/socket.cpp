#include "support/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace velmic::testing {
namespace {

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Binds `fd` to 127.0.0.1 at a port the kernel picks and returns the port,
// or 0.
int BindLoopback(int fd) {
  // The port stays 0 from the zeroed struct, which is what asks the kernel to choose; getsockname
  // then reads the choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace

Socket ConnectLoopback(int port, const std::string& ip) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Socket();
  // From here `s` owns the descriptor, so the failure returns below close it.
  Socket s(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return Socket();
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Socket();
  SetNoDelay(fd);
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

long ReadSome(int fd, std::string* out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Recomputed after each EINTR, so signals cannot stretch the wait. A remainder under 1 ms
    // truncates to 0 and counts as expired, and poll never gets a negative time-out, which would
    // mean waiting forever.
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    char buf[16384];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) out->append(buf, static_cast<size_t>(r));
    return r;
  }
}

std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  for (;;) {
    // The deadline restarts with each piece: with 5 s, a peer sending one byte every 4 s keeps
    // this loop going.
    long r = ReadSome(fd, &out, std::chrono::steady_clock::now() + timeout);
    if (r <= 0) return out;
  }
}

int FreePort() {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int port = s.valid() ? BindLoopback(s.fd()) : 0;
  if (port == 0) ADD_FAILURE() << "FreePort: " << strerror(errno);
  return port;
}

RefusingPort::RefusingPort() : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  port_ = socket_.valid() ? BindLoopback(socket_.fd()) : 0;
  if (port_ == 0) ADD_FAILURE() << "RefusingPort: " << strerror(errno);
}

LoopbackListener::LoopbackListener(int backlog) {
  listen_ = Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_.valid()) {
    ADD_FAILURE() << "socket: " << strerror(errno);
    return;
  }
  int one = 1;
  // Has to precede the bind to have an effect on it.
  setsockopt(listen_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port_ = BindLoopback(listen_.fd());
  if (port_ == 0 || listen(listen_.fd(), backlog) != 0) {
    ADD_FAILURE() << "bind/listen: " << strerror(errno);
    return;
  }
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  ok_ = true;
}

LoopbackListener::~LoopbackListener() {
  // Entries are still -1 when the constructor gave up before creating the pipe.
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

int LoopbackListener::Accept(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{listen_.fd(), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  int rc = poll(fds, 2, static_cast<int>(wait.count()));
  // Checked before the socket, so a wake-up wins over a connection that is already queued.
  if (fds[1].revents & POLLIN) return kStopped;
  if (rc <= 0 || !(fds[0].revents & POLLIN)) return -1;
  int fd = accept4(listen_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) SetNoDelay(fd);
  return fd;
}

void LoopbackListener::Wake() {
  // The byte is never read, so every later poll sees it too.
  char c = 'x';
  if (wake_pipe_[1] >= 0) (void)!write(wake_pipe_[1], &c, 1);
}

}  // namespace velmic::testing
