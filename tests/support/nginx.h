// A private nginx (Debian's /usr/sbin/nginx) for tests that need real TLS
// and HTTP/2.
//
//   auto started = Nginx::Start();
//   ASSERT_TRUE(started.ok()) << started.error.message();
//   Nginx& nginx = *started.value;
//   nginx.WriteFile("a/index.html", "<p>hi</p>");
//   ... run the client with SSL_CERT_FILE=nginx.ca_file() against
//       nginx.https_url("/a/index.html") ...
//
// Everything lives in a fresh temporary directory: a throwaway test CA, a
// server certificate from it, a second certificate from a CA nobody trusts,
// the configuration, logs, pid and temp paths, and the document root.  Three
// listeners on 127.0.0.1, each on a port picked free at start: plain http
// (HTTP/1.1), https with HTTP/2 offered by ALPN, and https with the untrusted
// certificate.
//
// The certificates name 127.0.0.1, localhost, a.localhost, b.localhost,
// www.localhost, *.test.localhost and *.localhost.  curl (and OpenSSL) do not
// accept a wildcard directly below "localhost", so for other names use
// NAME.test.localhost.  Names under ".localhost" only reach the server with
// clients that map them to loopback themselves (curl does).
//
// The access log has one line per request in the format
//   "<request line>" <status> <protocol> <connection serial> <request number on it> <body bytes> "<user agent>"
// and AccessLog() parses it, so tests can count requests and see which went
// over HTTP/2 or shared a connection.
//
// Stopped (SIGTERM, then SIGKILL) and its directory removed when destroyed.
// Not thread-safe except the read-only accessors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/process.h"

namespace velmic::testing {

struct NginxOptions {
  // Run a master and worker processes instead of one single process.
  bool master_process = false;
  int worker_processes = 1;  // used with master_process
  // Directives added inside the http block and inside each server block.
  std::string extra_http;
  std::string extra_server;
};

struct AccessLogEntry {
  std::string request_line;  // "GET /a HTTP/2.0"
  int status = 0;
  std::string protocol;  // "HTTP/1.1", "HTTP/2.0"
  int64_t connection = 0;
  int64_t connection_requests = 0;  // 1 for the first request on its connection
  int64_t body_bytes = 0;
  std::string user_agent;  // "-" when none was sent
};

class Nginx {
 public:
  // Generates the certificates, writes the configuration and starts nginx,
  // retrying with other ports when one was taken meanwhile.  Returns once
  // all listeners accept connections; fails with nginx's error log in the
  // message.
  static Result<std::unique_ptr<Nginx>> Start(const NginxOptions& options = {});

  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  int untrusted_https_port() const { return untrusted_port_; }

  // "http://127.0.0.1:PORT" + path.
  std::string http_url(std::string_view path = "/") const;
  // "https://HOST:PORT" + path; `host` should be one the certificate names.
  std::string https_url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  // The same on the listener whose certificate no trusted CA signed.
  std::string untrusted_https_url(std::string_view path = "/") const;

  // The document root, served by all listeners.
  const std::string& root() const { return root_; }
  // Writes `content` to root()/relative_path, creating directories; returns
  // the full path.
  std::string WriteFile(std::string_view relative_path, std::string_view content) const;

  // The test CA's certificate in PEM form: the value for SSL_CERT_FILE or a
  // client's CA file option.
  const std::string& ca_file() const { return ca_file_; }
  // The directory holding everything.
  const std::string& dir() const { return dir_; }

  // The requests logged so far.  nginx writes a line only after the answer
  // has gone out, possibly after the client has already read it, so a test
  // that expects lines should use WaitForAccessLog.
  std::vector<AccessLogEntry> AccessLog() const;
  // Waits until the access log holds at least `n` lines or `timeout` passes,
  // then returns what it holds.
  std::vector<AccessLogEntry> WaitForAccessLog(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::string ErrorLog() const;

 private:
  Nginx() = default;
  Error Launch(const NginxOptions& options);

  std::string dir_;
  std::string root_;
  std::string ca_file_;
  int http_port_ = 0;
  int https_port_ = 0;
  int untrusted_port_ = 0;
  ChildProcess process_;
};

// One nginx for the whole test binary, started on first use with default
// options and stopped at exit.  Tests sharing it should put their files in
// a directory of their own under root().  nullptr, with a gtest failure,
// when it cannot start.
Nginx* SharedNginx();

}  // namespace velmic::testing
