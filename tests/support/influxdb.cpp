/*
 * Runs a private influxd for tests and talks to it over plain sockets. Start writes a
 * configuration and hands over to Launch, which spawns the process and polls /ping through
 * HttpExchange; KillAndRestart goes through Launch again with the same configuration file. Query
 * and Select use HttpExchange too, Select turning the JSON answer into rows. The directory, the
 * configuration path and the HTTP port are fixed before the first Launch and must stay unchanged
 * while the object lives, since restarts, queries and cleanup rely on them.
 */
#include "support/influxdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace velmic::testing {

namespace {

// Binding with port 0 lets the kernel choose a free port, and getsockname reads the choice back.
// The socket is closed before returning so that influxd can bind the port itself. Gives 0 when a
// call fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Percent-encodes all but letters, digits and - _ . ~, so "a b" becomes "a%20b". The unsigned char
// keeps the argument of isalnum in range and c >> 4 between 0 and 15.
std::string Escape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string JsonText(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

}  // namespace

Result<HttpAnswer> HttpExchange(int port, const std::string& method, const std::string& target,
                                const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, Error(std::string("socket: ") + strerror(errno))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error err(std::string("connect: ") + strerror(errno));
    close(fd);
    return {{}, err};
  }
  // Under HTTP/1.0 without keep-alive the server closes the connection after its answer, so the
  // read loop below can take the end of the stream as the end of the body.
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  // One write may take only part of the request, so `at` moves on by what was accepted.
  for (size_t at = 0; at < req.size();) {
    ssize_t n = write(fd, req.data() + at, req.size() - at);
    if (n <= 0) {
      close(fd);
      return {{}, Error("write failed")};
    }
    at += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The deadline is looked at only after a second without data. Running out of time is not an
    // error in itself: what has arrived is judged below, and an empty answer counts as malformed.
    if (poll(&p, 1, 1000) == 0) {
      if (std::chrono::steady_clock::now() > deadline) break;
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) {
    return {{}, Error("malformed answer: " + raw.substr(0, 200))};
  }
  HttpAnswer a;
  // For "HTTP/1.1 204 No Content" the first space is at 8, so atoi starts at 9 and stops at the
  // next space, giving 204.
  a.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  a.body = raw.substr(head_end + 4);
  return {a, {}};
}

bool InfluxServer::Installed() {
  // Only these three directories are searched, not PATH.
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/influxd").c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::unique_ptr<InfluxServer> InfluxServer::Start() {
  // A port picked here may be taken by someone else before influxd binds it;
  // a few attempts make that harmless.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The constructor is private, so make_unique cannot be used. Each attempt has its own object,
    // and a failed one is destroyed, with its directory, before the next begins.
    std::unique_ptr<InfluxServer> s(new InfluxServer());
    s->dir_ = MakeTempDir();
    s->http_port_ = FreePort();
    int rpc_port = FreePort();
    std::string config = "reporting-disabled = true\n"
                         "bind-address = \"127.0.0.1:" + std::to_string(rpc_port) + "\"\n"
                         "[meta]\n  dir = \"" + s->dir_ + "/meta\"\n"
                         "[data]\n  dir = \"" + s->dir_ + "/data\"\n"
                         "  wal-dir = \"" + s->dir_ + "/wal\"\n"
                         "  query-log-enabled = false\n"
                         "[http]\n  bind-address = \"127.0.0.1:" + std::to_string(s->http_port_) +
                         "\"\n  log-enabled = false\n"
                         "[monitor]\n  store-enabled = false\n";
    s->config_ = WriteFile(s->dir_, "influxdb.conf", config);
    std::string why;
    if (s->Launch(&why)) return s;
    // Earlier failures stay silent, so a test still passes if a later attempt works. Each attempt
    // can use up the full time limit of Launch.
    if (attempt == 2) ADD_FAILURE() << why;
  }
  return nullptr;
}

bool InfluxServer::Launch(std::string* why) {
  auto child = ChildProcess::Start({"influxd", "-config", config_});
  if (!child.ok()) {
    *why = "influxd: " + child.error.message();
    return false;
  }
  process_ = std::move(child.value);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A negative Wait(0) is taken to mean that the process still runs, so the loop ends early when
  // influxd exits instead of using up the 20 seconds.
  while (std::chrono::steady_clock::now() < deadline && process_.Wait(0) < 0) {
    // A refused connection comes back as an error while influxd is still starting; it just leads
    // to another try 50 ms later.
    auto ping = HttpExchange(http_port_, "GET", "/ping");
    if (ping.ok() && ping.value.status == 204) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "influxd did not answer /ping: " + process_.ReadStderr();
  return false;
}

bool InfluxServer::KillAndRestart(std::chrono::milliseconds down) {
  if (process_.running()) {
    ::kill(process_.pid(), SIGKILL);
    // The old process has to be gone before Launch, because the new one needs the same ports and
    // files. SIGKILL also ends a server held by Freeze.
    process_.Wait(10);
  }
  std::this_thread::sleep_for(down);
  std::string why;
  if (Launch(&why)) return true;
  ADD_FAILURE() << why;
  return false;
}

void InfluxServer::Freeze() {
  if (process_.running()) ::kill(process_.pid(), SIGSTOP);
}

void InfluxServer::Resume() {
  if (process_.running()) ::kill(process_.pid(), SIGCONT);
}

InfluxServer::~InfluxServer() {
  // A process stopped by SIGSTOP does not act on SIGTERM until it is continued, so Resume comes
  // before Stop. The files go last, once the server no longer uses them.
  Resume();
  process_.Stop();
  std::error_code ec;
  // With `ec` a failed removal is ignored rather than thrown as a filesystem error out of the
  // destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string InfluxServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

Result<std::string> InfluxServer::Query(const std::string& db, const std::string& q) const {
  // Escaping keeps a space, & or = inside the query from breaking up the request line or its
  // parameters.
  auto a = HttpExchange(http_port_, "GET", "/query?db=" + Escape(db) + "&epoch=ns&q=" + Escape(q));
  if (!a.ok()) return {{}, a.error};
  if (a.value.status != 200) {
    return {{}, Error("status " + std::to_string(a.value.status) + ": " + a.value.body)};
  }
  return {a.value.body, {}};
}

std::vector<InfluxRow> InfluxServer::Select(const std::string& db, const std::string& q) const {
  std::vector<InfluxRow> rows;
  auto body = Query(db, q);
  if (!body.ok()) {
    ADD_FAILURE() << q << ": " << body.error.message();
    return rows;
  }
  rapidjson::Document doc;
  doc.Parse(body.value.c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("results")) {
    ADD_FAILURE() << q << ": " << body.value;
    return rows;
  }
  const auto& results = doc["results"];
  if (!results.IsArray() || results.Empty()) return rows;
  const auto& r0 = results[0];
  // InfluxDB can report a failed statement inside a 200 answer, which Query lets through, so it is
  // caught here.
  if (r0.HasMember("error")) {
    ADD_FAILURE() << q << ": " << body.value;
    return rows;
  }
  // A statement that matches nothing has no "series"; that is an empty result, not a failure.
  if (!r0.HasMember("series")) return rows;
  // The rows of all series in the first result go into one flat list. The tags of a series are not
  // copied, so rows from a GROUP BY do not show their group.
  for (const auto& series : r0["series"].GetArray()) {
    const auto& cols = series["columns"];
    for (const auto& v : series["values"].GetArray()) {
      InfluxRow row;
      // Columns ["time","value"] with values [5,200] give {"time":"5","value":"200"}. The shorter
      // of the two lists sets the limit, and a repeated column name keeps its last value.
      for (rapidjson::SizeType i = 0; i < cols.Size() && i < v.Size(); ++i) {
        row[cols[i].GetString()] = JsonText(v[i]);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace velmic::testing
