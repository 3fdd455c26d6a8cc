// A loopback HTTP/1.1 server for benchmarks that answers every request with
// a generated body of a given size, produced while sending (never stored on
// disk or held whole in memory).
//
//   bench_fetch_server BYTES  prints its port on standard output, then serves
//                        until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Listens on a loopback port and answers each request head with a 200 and a body of the size given
// on the command line. main sets up the socket, prints the port and starts a detached thread per
// connection running Serve, which owns the descriptor from then on and closes it. Serve sends
// through SendAll, which repeats partial sends until everything is out; false means the connection
// is of no more use.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, a client that hangs up mid-body would raise SIGPIPE and end the whole
    // server, not just this connection.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void Serve(int fd, long long size) {
  // Built once, by the first connection, and only read afterwards, so the threads share it without
  // a lock. The pattern has 64 characters, so the block comes to exactly 262144 bytes.
  static const std::string block = [] {
    std::string b;
    const char pattern[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    while (b.size() < 256 * 1024) b += pattern;
    return b;
  }();
  // Keeps bytes received past the end of one request head, so pipelined requests are answered in
  // turn.
  std::string pending;
  char buf[8192];
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        return;
      }
      pending.append(buf, static_cast<size_t>(r));
    }
    pending.erase(0, end + 4);  // requests of the benchmark have no body
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) break;
    long long left = size;
    while (left > 0) {
      // The last piece may be short: a size of 300000 goes out as 262144 and then 37856 bytes.
      size_t n = left < static_cast<long long>(block.size()) ? static_cast<size_t>(left) : block.size();
      if (!SendAll(fd, block.data(), n)) {
        ::close(fd);
        return;
      }
      left -= static_cast<long long>(n);
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_fetch_server BYTES\n");
    return 2;
  }
  long long size = std::atoll(argv[1]);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one; getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 64) != 0) {
    std::perror("fetch_server: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  // Standard output is fully buffered when piped, and the loop below does not end in normal use,
  // so a script waiting for the port would otherwise see nothing.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("fetch_server: accept");
      return 1;
    }
    std::thread(Serve, fd, size).detach();
  }
}
