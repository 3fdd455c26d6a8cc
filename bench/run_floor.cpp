// Floors for `velmic run` (bench/run.sh): COUNT GETs of one plain-http URL,
// one after the other, each on a fresh connection that is closed (FIN, not
// reset) once the response headers are in, sending the given header lines.
//
//   bench_run_floor curl   URL COUNT [HEADER...]   libcurl alone: one easy
//                          handle, fresh connection, body not wanted
//   bench_run_floor socket URL COUNT [HEADER...]   by hand: connect, one
//                          write, read to the end of the headers, close
//
// URL is http://IP:PORT/PATH.  Exits 1 on the first failed request.  What
// separates the two is what libcurl costs per request; what separates
// velmic from the curl floor is the tool's own work.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Target {
  std::string host;  // IP literal
  int port = 80;
  std::string path;
};

bool ParseURL(std::string_view url, Target& t) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  size_t slash = url.find('/');
  std::string_view hostport = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  size_t colon = hostport.rfind(':');
  t.host = std::string(hostport.substr(0, colon));
  if (colon != std::string_view::npos) t.port = std::atoi(std::string(hostport.substr(colon + 1)).c_str());
  return !t.host.empty() && t.port > 0;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Stops the transfer at the blank line that ends the final headers, as
// velmic does when it closes a body unread.
size_t StopAtHeadersEnd(char* data, size_t size, size_t n, void* stopped) {
  const size_t len = size * n;
  if (len == 2 && data[0] == '\r' && data[1] == '\n') {
    *static_cast<bool*>(stopped) = true;
    return 0;
  }
  return len;
}

int CurlFloor(const char* url, int count, int nheaders, char** headers) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  curl_slist* list = nullptr;
  for (int i = 0; i < nheaders; ++i) list = curl_slist_append(list, headers[i]);
  bool stopped = false;
  curl_easy_setopt(e, CURLOPT_URL, url);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &StopAtHeadersEnd);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &stopped);
  for (int i = 0; i < count; ++i) {
    stopped = false;
    CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && stopped)) {
      std::fprintf(stderr, "request %d: %s\n", i, curl_easy_strerror(rc));
      return 1;
    }
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(list);
  return 0;
}

int SocketFloor(const Target& t, int count, int nheaders, char** headers) {
  std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) + "\r\n";
  for (int i = 0; i < nheaders; ++i) req += std::string(headers[i]) + "\r\n";
  req += "\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(t.port));
  if (inet_pton(AF_INET, t.host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", t.host.c_str());
    return 1;
  }
  char buf[16384];
  std::string got;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      std::perror("write");
      return 1;
    }
    got.clear();
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "request %d: short answer\n", i);
        return 1;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Target t;
  if (argc < 4 || (std::strcmp(argv[1], "curl") != 0 && std::strcmp(argv[1], "socket") != 0) ||
      !ParseURL(argv[2], t)) {
    std::fprintf(stderr, "usage: %s curl|socket http://IP:PORT/PATH COUNT [HEADER...]\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[3]);
  if (std::strcmp(argv[1], "curl") == 0) return CurlFloor(argv[2], count, argc - 4, argv + 4);
  return SocketFloor(t, count, argc - 4, argv + 4);
}
