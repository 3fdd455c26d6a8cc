// A private InfluxDB 1.x server for tests: Debian's influxd started with a
// configuration of its own in a temporary directory, on free loopback ports,
// and stopped (its files removed) when the object goes.
//
//   if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
//   auto influx = InfluxServer::Start();
//   ASSERT_TRUE(influx) << "influxd did not start";
//   ... run the tool with influx->url("/velmic") ...
//   auto rows = influx->Select("velmic", "SELECT * FROM test_result");
//
// Not for production code.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/process.h"

namespace velmic::testing {

// A raw HTTP exchange with a loopback server (HTTP/1.0, one connection).
struct HttpAnswer {
  int status = 0;
  std::string body;
};
[[nodiscard]] Result<HttpAnswer> HttpExchange(int port, const std::string& method,
                                              const std::string& target,
                                              const std::string& body = "");

// One row of a SELECT: column name -> value as JSON text ("\"abc\"", "200",
// "null").
using InfluxRow = std::map<std::string, std::string>;

class InfluxServer {
 public:
  // Whether influxd can be run.
  static bool Installed();
  // Starts a server and waits until GET /ping answers 204.  Null (and a
  // gtest failure) when it does not start within 20 seconds.
  static std::unique_ptr<InfluxServer> Start();

  ~InfluxServer();
  InfluxServer(const InfluxServer&) = delete;
  InfluxServer& operator=(const InfluxServer&) = delete;

  int port() const { return http_port_; }

  // Kills the server with SIGKILL, as a crash would, and starts it again
  // on the same ports over the same files, `down` later; true once it
  // answers /ping.
  bool KillAndRestart(std::chrono::milliseconds down = std::chrono::milliseconds(0));
  // Stops the server with SIGSTOP, as a machine that stalls it would: it
  // takes connections and requests (into the kernel's queues) and answers
  // nothing until Resume (SIGCONT).
  void Freeze();
  void Resume();
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const;

  // Runs `q` (GET /query with epoch=ns) against `db`; the raw JSON answer.
  [[nodiscard]] Result<std::string> Query(const std::string& db, const std::string& q) const;
  // The rows of the first series of a SELECT, the time as integer ns.
  // A failure is a gtest failure and gives no rows.
  std::vector<InfluxRow> Select(const std::string& db, const std::string& q) const;

 private:
  InfluxServer() = default;
  // Starts influxd over config_ and waits up to 20 s for /ping; false when
  // it ends or does not answer (the reason in `why`).
  bool Launch(std::string* why);
  std::string dir_;
  std::string config_;
  int http_port_ = 0;
  ChildProcess process_;
};

// A test with a private InfluxDB of its own in `influx_`, skipped where
// influxd is not installed.
class WithInflux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InfluxServer::Installed()) GTEST_SKIP() << "influxd is not installed";
    influx_ = InfluxServer::Start();
    ASSERT_NE(influx_, nullptr);
  }
  std::unique_ptr<InfluxServer> influx_;
};

}  // namespace velmic::testing
