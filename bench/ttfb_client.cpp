// The floor for time to headers: a bare socket client that, for each
// request, connects to 127.0.0.1:PORT, writes one GET, reads until the end of
// the response headers and closes.  No library, no parsing beyond finding
// the blank line.  Prints the median and the 90th percentile of the time
// from just before connect() to the end of the headers, in milliseconds.
//
//   bench_ttfb_client PORT PATH COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT PATH COUNT\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string req = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          argv[1] + "\r\nUser-Agent: bare\r\nAccept-Encoding: gzip\r\n\r\n";
  const int count = std::atoi(argv[3]);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  char buf[16384];
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 1;
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "short answer\n");
        return 1;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    auto t1 = std::chrono::steady_clock::now();
    // Abortive close: no TIME_WAIT pile-up over many rounds.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median_ms %.4f p90_ms %.4f n %d\n", ms[ms.size() / 2], ms[ms.size() * 9 / 10],
              count);
  return 0;
}
