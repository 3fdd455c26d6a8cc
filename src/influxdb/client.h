// The load test's result sink: a client of an InfluxDB 1.x server over its
// HTTP API.  It creates the database named by the URL's path and writes
// lists of test results as batches of line-protocol points.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "influxdb/test_result.h"
#include "net/transport.h"
#include "net/url.h"

namespace velmic::influxdb {

// How one write to /write ended.
enum class WriteVerdict { kWritten, kRetry, kTooLarge, kRejected };
struct WriteOutcome {
  WriteVerdict verdict = WriteVerdict::kWritten;
  Error error;  // empty when written; the text of the failure otherwise
                // (the response body for a status, or "Post \"URL\": cause")
};

// One statement's outcome in an answer to /query.
struct StatementResult {
  std::string Err;  // the statement's "error" text; "" when none
};

// The handle to one InfluxDB server.  Immutable after creation and safe for
// use by many threads at once; requests share one pool of connections, so
// connections are reused between requests.
class InfluxDBClient {
 public:
  // `base` is the InfluxDB URL (scheme http or https); its path gives the
  // database name, its query parameters go along with every request, its
  // user info becomes Basic credentials.  `transport` must be thread-safe.
  InfluxDBClient(net::URL base, std::unique_ptr<net::Transport> transport);
  InfluxDBClient(const InfluxDBClient&) = delete;
  InfluxDBClient& operator=(const InfluxDBClient&) = delete;

  // The database name: the decoded path of the URL with every "/" removed.
  const std::string& db() const { return db_; }
  const net::URL& url() const { return base_; }

  // POSTs `cmd` to /query for database db().  Fails when the request cannot
  // be sent ("Post \"URL\": cause", the password shown as xxxxx), when the
  // answer is not JSON of the expected shape, when its status is not 200, or
  // when the answer carries an error text (then exactly that text).
  [[nodiscard]] Result<std::vector<StatementResult>> Query(const std::string& cmd) const;

  // One POST /write of `results` (one line per result, in order); never
  // fatal, never retries itself.  kWritten: 204/200.  kRetry: connection
  // error, time-out, 5xx, 408, 429.  kTooLarge: 413.  kRejected: any other
  // status.
  [[nodiscard]] WriteOutcome Write(const std::vector<TestResult>& results) const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  [[nodiscard]] Result<Answer> Post(const std::string& path, const net::Values& params,
                                    std::string body) const;

  net::URL base_;
  std::string db_;
  std::string authorization_;  // "Basic ..." or "" without user info
  std::unique_ptr<net::Transport> transport_;
};

// The transport the sink uses: its own pool of reused connections, no proxy,
// HTTP/1.1 only, certificates verified, a 10 s connect time-out and no bound
// on waiting for an answer.
std::unique_ptr<net::Transport> NewSinkTransport();

// Connects to the server named by `u`: logs "Connecting to InfluxDB: URL"
// and "DB: name", and creates the database (the statement is logged at debug
// level).  A URL whose scheme is neither http nor https (or that does not
// parse) is fatal: "Error: " and the error's text, exit status 1.  When the
// creation fails, logs "Could not connect to InfluxDB: " and the error's
// text at warning level and returns the error with no handle.
[[nodiscard]] Result<std::shared_ptr<InfluxDBClient>> NewInfluxDBClient(const net::URL& u);

// As above over the given transport (for tests).
[[nodiscard]] Result<std::shared_ptr<InfluxDBClient>> NewInfluxDBClient(
    const net::URL& u, std::unique_ptr<net::Transport> transport);

// The InfluxQL statement creating database `name`, as a double-quoted
// identifier with backslash and double quote escaped.
std::string CreateDatabaseStatement(const std::string& name);

// Runs `cmd` against the handle's database (see InfluxDBClient::Query).
[[nodiscard]] Result<std::vector<StatementResult>> queryDB(const InfluxDBClient& clnt,
                                                           const std::string& cmd);

// Writes `tr` as one batch.  Every failure is fatal ("Error:  " and the
// error's text, exit status 1), so the returned error is always empty.
Error WritePoints(const InfluxDBClient& c, const std::vector<TestResult>& tr);

}  // namespace velmic::influxdb
