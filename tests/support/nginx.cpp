/*
 * Runs a throwaway nginx on three loopback ports and gives tests its URLs, document root and
 * parsed logs. Start lays out a temporary directory, has openssl make two unrelated CA and
 * certificate pairs, and hands over to Launch, which writes the text from Config and starts the
 * child, with new ports if one was taken. The log format in Config and the parser in AccessLog
 * depend on each other and must change together. SharedNginx keeps one instance for the whole
 * process, behind a mutex.
 */
#include "support/nginx.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/socket.h"

namespace velmic::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kNginx[] = "/usr/sbin/nginx";

// Reports failure by its return value, so the caller chooses the form: Launch and MakeCertificates
// return an Error, while Nginx::WriteFile adds a gtest failure.
bool WriteText(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(f);
}

// A file that cannot be opened reads as "", so the access log can be polled before nginx has
// created it.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs in `cwd`, which lets MakeCertificates use bare file names. `args` must not be empty, since
// args[0] names the subcommand in the error. A run killed at the 30 second limit has status 128 +
// 9 = 137 and so also ends as an Error.
Error RunOpenssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.cwd = cwd;
  opts.timeout_seconds = 30;
  ProcessResult r = RunProcess(argv, opts);
  if (r.status != 0) return Error("openssl " + args[0] + " failed: " + r.err);
  return Error();
}

// Creates ca.pem/ca.key (the CA `name`) and, signed by it, cert.pem/key.pem
// named `prefix`.
Error MakeCertificates(const std::string& dir, const std::string& prefix, const std::string& ca_name) {
  // For the prefix "server" these are server-ca.key, server-ca.pem, server.key, server.csr,
  // server.pem and server.ext. Config and Start spell out some of these names themselves, so a
  // renaming must reach them too.
  const std::string ca_key = prefix + "-ca.key", ca_pem = prefix + "-ca.pem";
  const std::string key = prefix + ".key", csr = prefix + ".csr", pem = prefix + ".pem";
  const std::string ext = prefix + ".ext";
  // First the self-signed CA. With -nodes the key has no passphrase, so nothing prompts during the
  // run, and CA:TRUE lets clients accept it as an issuer.
  if (Error e = RunOpenssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca_pem,
                            "-days", "30", "-subj", "/CN=" + ca_name, "-addext",
                            "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"},
                           dir)) {
    return e;
  }
  // Then the server's key and a signing request. The request carries only the common name; the
  // host names are added at signing.
  if (Error e = RunOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"},
                           dir)) {
    return e;
  }
  if (!WriteText(dir + "/" + ext,
                 "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.localhost,DNS:a.localhost,"
                 "DNS:b.localhost,DNS:www.localhost,DNS:*.test.localhost\n"
                 "basicConstraints=critical,CA:FALSE\n"
                 "keyUsage=critical,digitalSignature\n"
                 "extendedKeyUsage=serverAuth\n")) {
    return Error("cannot write " + ext);
  }
  // Signing ties the two together. The serial falls between 1000 and 1000999, and giving it here
  // spares the CA a serial file.
  return RunOpenssl({"x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-set_serial",
                     std::to_string(1000 + std::rand() % 1000000), "-out", pem, "-days", "30",
                     "-extfile", ext},
                    dir);
}

std::string Config(const std::string& dir, const std::string& root, int http, int https, int untrusted,
                   const NginxOptions& o) {
  // Shared by the three server blocks, so extra_server takes effect on each listener, while
  // extra_http appears once in the enclosing block. Both are inserted verbatim and must bring
  // their own semicolons.
  std::string server_common = "    root " + root + ";\n" + o.extra_server + "\n";
  std::string c;
  // In the foreground nginx stays the direct child. If it became a daemon, the started process
  // would exit and Launch would take that for a failed start.
  c += "daemon off;\n";
  c += std::string("master_process ") + (o.master_process ? "on" : "off") + ";\n";
  c += "worker_processes " + std::to_string(o.worker_processes) + ";\n";
  // Workers of a master started as root would switch to "nobody", who
  // cannot read the private temporary directory.
  if (o.master_process && geteuid() == 0) c += "user root;\n";
  c += "pid " + dir + "/nginx.pid;\n";
  c += "lock_file " + dir + "/nginx.lock;\n";
  c += "error_log " + dir + "/error.log warn;\n";
  c += "events { worker_connections 4096; }\n";
  c += "http {\n";
  // No mime.types file is included, so an extension missing from this list is served with the
  // default_type below.
  c += "  types {\n"
       "    text/html html htm;\n"
       "    text/css css;\n"
       "    text/plain txt;\n"
       "    application/javascript js;\n"
       "    application/json json har;\n"
       "    image/png png;\n"
       "    image/svg+xml svg;\n"
       "    image/x-icon ico;\n"
       "  }\n";
  c += "  default_type application/octet-stream;\n";
  c += "  log_format velmic '\"$request\" $status $server_protocol $connection $connection_requests "
       "$body_bytes_sent \"$http_user_agent\"';\n";
  c += "  access_log " + dir + "/access.log velmic;\n";
  // nginx's built-in temp paths are usually not writable for an ordinary user. It creates these
  // last directories itself but not their parent, which is why Start makes tmp first.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + kind + "_temp_path " + dir + "/tmp/" + kind + ";\n";
  }
  // nginx closes a connection once it has served this many requests; a high limit keeps that from
  // disturbing tests that count connections.
  c += "  keepalive_requests 100000;\n";
  c += "  " + o.extra_http + "\n";
  c += "  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n" + server_common + "  }\n";
  c += "  server {\n    listen 127.0.0.1:" + std::to_string(https) + " ssl http2;\n";
  c += "    ssl_certificate " + dir + "/server.pem;\n";
  c += "    ssl_certificate_key " + dir + "/server.key;\n" + server_common + "  }\n";
  c += "  server {\n    listen 127.0.0.1:" + std::to_string(untrusted) + " ssl http2;\n";
  c += "    ssl_certificate " + dir + "/untrusted.pem;\n";
  c += "    ssl_certificate_key " + dir + "/untrusted.key;\n" + server_common + "  }\n";
  c += "}\n";
  return c;
}

// Connects and closes at once, without a TLS handshake or a request, so a probe adds no access log
// line. It does use up a connection serial, so tests should compare serials rather than expect
// them to begin at 1.
bool Accepts(int port) { return ConnectLoopback(port).valid(); }

}  // namespace

// An early return destroys `n`, whose destructor removes whatever was created so far. The caller
// gets the object only after Launch has succeeded. The certificates name hosts, not ports, so one
// set serves all of Launch's attempts.
Result<std::unique_ptr<Nginx>> Nginx::Start(const NginxOptions& options) {
  Result<std::unique_ptr<Nginx>> r;
  std::unique_ptr<Nginx> n(new Nginx());
  n->dir_ = MakeTempDir();
  if (n->dir_.empty()) {
    r.error = Error("no temporary directory");
    return r;
  }
  n->root_ = n->dir_ + "/root";
  std::error_code ec;
  fs::create_directories(n->root_, ec);
  fs::create_directories(n->dir_ + "/tmp", ec);
  if (Error e = MakeCertificates(n->dir_, "server", "velmic test CA")) {
    r.error = e;
    return r;
  }
  if (Error e = MakeCertificates(n->dir_, "untrusted", "velmic untrusted CA")) {
    r.error = e;
    return r;
  }
  // Only the first CA is exposed. A client given this file rejects the "untrusted" listener, whose
  // certificate comes from the other CA.
  n->ca_file_ = n->dir_ + "/server-ca.pem";
  if (Error e = n->Launch(options)) {
    r.error = e;
    return r;
  }
  r.value = std::move(n);
  return r;
}

// Retries only when the log shows a port conflict; another cause would fail the same way again.
// The ports are members, so after success the URL methods use those of the attempt that worked.
Error Nginx::Launch(const NginxOptions& options) {
  std::string last_log;
  // A port picked free may be taken by someone else before nginx binds it;
  // a few attempts make that harmless.
  for (int attempt = 0; attempt < 5; ++attempt) {
    http_port_ = FreePort();
    https_port_ = FreePort();
    untrusted_port_ = FreePort();
    // FreePort releases each port before the next call, so the kernel may return the same number
    // twice. Such a draw uses up one attempt.
    if (http_port_ == https_port_ || https_port_ == untrusted_port_ || http_port_ == untrusted_port_) continue;
    const std::string conf = dir_ + "/nginx.conf";
    if (!WriteText(conf, Config(dir_, root_, http_port_, https_port_, untrusted_port_, options))) {
      return Error("cannot write " + conf);
    }
    std::error_code ec;
    // nginx appends to this log, so an old "Address already in use" would be mistaken for the
    // result of this attempt.
    fs::remove(dir_ + "/error.log", ec);
    // The -e option covers messages written before the configuration has been read, so early
    // errors land in the same log.
    auto started =
        ChildProcess::Start({kNginx, "-p", dir_, "-c", conf, "-e", dir_ + "/error.log"});
    if (!started.ok()) return started.error;
    process_ = std::move(started.value);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_.Wait(0) != -1) break;  // ended: look at the log
      if (Accepts(http_port_) && Accepts(https_port_) && Accepts(untrusted_port_)) return Error();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stopped before reading, so the log is complete when it is searched.
    process_.Stop();
    last_log = ErrorLog() + process_.ReadStderr();
    if (last_log.find("Address already in use") == std::string::npos) break;
  }
  return Error("nginx did not start: " + last_log);
}

Nginx::~Nginx() {
  process_.Stop();
  // dir_ is empty when MakeTempDir failed, and then there is nothing to delete. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// `path` is appended as it is, so it must begin with a slash; the https variants work the same
// way.
std::string Nginx::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string Nginx::https_url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(https_port_) + std::string(path);
}

std::string Nginx::untrusted_https_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(untrusted_port_) + std::string(path);
}

std::string Nginx::WriteFile(std::string_view relative_path, std::string_view content) const {
  // relative_path() strips a leading slash, so "/a/x.html" and "a/x.html" name the same file.
  // Without it, operator/ would drop root_ when given an absolute path.
  fs::path path = fs::path(root_) / fs::path(relative_path).relative_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (!WriteText(path.string(), content)) ADD_FAILURE() << "cannot write " << path;
  return path.string();
}

std::string Nginx::ErrorLog() const { return ReadText(dir_ + "/error.log"); }

std::vector<AccessLogEntry> Nginx::AccessLog() const {
  std::vector<AccessLogEntry> out;
  std::istringstream in(ReadText(dir_ + "/access.log"));
  std::string line;
  while (std::getline(in, line)) {
    // "<request>" status protocol connection requests bytes "<agent>"
    if (line.size() < 2 || line[0] != '"') continue;
    // nginx escapes quotes inside logged values, so the first quote followed by a space ends the
    // request line.
    size_t close_quote = line.find("\" ", 1);
    if (close_quote == std::string::npos) continue;
    AccessLogEntry e;
    e.request_line = line.substr(1, close_quote - 1);
    std::istringstream rest(line.substr(close_quote + 2));
    rest >> e.status >> e.protocol >> e.connection >> e.connection_requests >> e.body_bytes;
    std::string agent;
    // The agent may contain spaces, so the rest of the line is taken whole and cut at its outer
    // quotes. For ` "my tool/1.0"` the quotes are at 1 and 13, which leaves the 11 characters
    // between them.
    std::getline(rest, agent);
    size_t q1 = agent.find('"'), q2 = agent.rfind('"');
    if (q1 != std::string::npos && q2 > q1) e.user_agent = agent.substr(q1 + 1, q2 - q1 - 1);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<AccessLogEntry> Nginx::WaitForAccessLog(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The log is read before the clock is checked, so a zero timeout still gets one look. On
    // timeout the result may hold fewer than `n` entries, and the caller must check.
    std::vector<AccessLogEntry> log = AccessLog();
    if (log.size() >= n || std::chrono::steady_clock::now() >= deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Nginx* SharedNginx() {
  static std::mutex mu;
  static std::unique_ptr<Nginx> shared;
  static bool tried = false;
  // Held during Start as well, so a second thread waits for the outcome instead of starting
  // another server.
  std::lock_guard<std::mutex> lock(mu);
  if (!tried) {
    // Set before the attempt, so a failed start is not repeated for each test. Later calls add a
    // failure of their own and return null.
    tried = true;
    auto started = Nginx::Start();
    if (started.ok()) {
      shared = std::move(started.value);
    } else {
      ADD_FAILURE() << started.error.message();
    }
  }
  if (!shared) ADD_FAILURE() << "the shared nginx is not running";
  return shared.get();
}

}  // namespace velmic::testing
