// The load test's result sink: a client of an InfluxDB server over its 1.x
// HTTP API (InfluxDB 1.x itself, and 2.x and 3.x through their 1.x
// endpoints).  It creates the database named by the URL's path and writes
// lists of test results as batches of line-protocol points.  Nothing here
// ends the process: every failure is returned.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "influxdb/answer.h"
#include "influxdb/api.h"
#include "influxdb/test_result.h"
#include "influxdb/test_run.h"
#include "wire/transport.h"
#include "http/url.h"

namespace velmic::influxdb {

// What became of one write, for the caller to decide what to do next.
enum class WriteVerdict {
  kWritten,   // 204 or 200
  kRetry,     // may succeed later: connection error, time-out, 5xx, 408, 429
  kTooLarge,  // 413: the batch must be split
  kRejected,  // any other status: the server refuses the points as wrong
};
struct WriteOutcome {
  WriteVerdict verdict = WriteVerdict::kWritten;
  // Empty when written; otherwise the failure's text: the response body for
  // a status, "Post \"URL\": cause" when no answer came (the URL as
  // ShownURL shows it).
  Error error;
};

// How long the sink waits.  Each span bounds the whole exchange, from the
// call to the answer's last byte, and within it connecting (TCP and TLS
// together, at most 10 s in any case).
struct SinkTimeouts {
  std::chrono::milliseconds check{10000};  // the database check at start
  std::chrono::milliseconds write{30000};  // each write
};

// The handle to one InfluxDB server.  Immutable after creation and safe for
// use by many threads at once; requests share one pool of connections, so
// connections are reused between requests.
class InfluxDBClient {
 public:
  // `base` is the InfluxDB URL (scheme http or https); its path gives the
  // database name, its query parameters go along with every request, its
  // user info becomes Basic credentials unless `token` is set (then sent as
  // "Authorization: Token ...").  `transport` must be thread-safe.
  InfluxDBClient(net::URL base, std::unique_ptr<net::Transport> transport,
                 std::string token = "");
  InfluxDBClient(const InfluxDBClient&) = delete;
  InfluxDBClient& operator=(const InfluxDBClient&) = delete;

  // The database name: the decoded path of the URL with every "/" removed.
  const std::string& db() const { return db_; }

  // One POST to /write of `results` as one batch (one line per result, in
  // order, each at its result's Timestamp in nanoseconds, the precision the
  // request names: "ns").  Never retried here (a dead kept connection is
  // replaced once by the transport, as for every request); the verdict says
  // what became of it.
  // Each point carries the tags `tags` (TagText).
  [[nodiscard]] WriteOutcome Write(const std::vector<TestResult>& results,
                                   std::string_view tags = {}) const;

  // One POST to /write of the one test_run point `run` (AppendRunPoint)
  // with the tags `tags`; as Write otherwise.
  [[nodiscard]] WriteOutcome WriteRun(const TestRun& run, std::string_view tags) const;

 private:
  friend Result<std::vector<StatementResult>> queryDB(const InfluxDBClient& clnt,
                                                      const std::string& cmd);

  struct Answer {
    int status = 0;
    std::string body;
  };
  // POSTs the line-protocol `body` to /write and reads the verdict.
  [[nodiscard]] WriteOutcome WriteLines(std::string body) const;
  [[nodiscard]] Result<Answer> Post(const std::string& path, const net::Values& params,
                                    std::string body) const;

  Server server_;
  std::string db_;
  std::unique_ptr<net::Transport> transport_;
};

// The transport the sink uses: its own pool of reused connections, no proxy,
// HTTP/1.1 only, certificates verified; connecting (with the TLS handshake)
// takes at most `timeout` or 10 s, whichever is shorter, and then the answer's
// headers must arrive within `timeout` of the request ("timeout awaiting
// response headers").  The whole exchange, its answer's body too, ends
// within `timeout` whatever the server does ("timeout: response body not
// read within 10s" once the headers are in).
std::unique_ptr<net::Transport> NewSinkTransport(std::chrono::milliseconds timeout);

// Connects to the server named by `u`: logs "Connecting to InfluxDB: URL"
// and "DB: name", and creates the database (the statement is logged at debug
// level) within timeouts.check.  `token`, when not empty, is the
// credentials of every request (InfluxDB 2.x and 3.x).
//
// A URL whose scheme is neither http nor https (or that does not parse)
// names no server: returns the error ("Unsupported protocol scheme: ftp,
// your address must start with http:// or https://", or the parser's text)
// with status kUnusableURL, logging nothing more; the caller cannot go on.
// When the creation fails or times out, logs "Could not connect to
// InfluxDB: " and the error's text at warning level and returns the error
// with no handle.  A server that does not create databases (its answer's
// error text starts with "not implemented", as InfluxDB 2.x's
// "not implemented: CREATE DATABASE") is taken to hold the database
// already: a warning line names it, and the handle is returned, so the
// first write finds out.  The handle's requests then wait as
// timeouts.write says.
[[nodiscard]] Result<std::shared_ptr<InfluxDBClient>> NewInfluxDBClient(
    const net::URL& u, const SinkTimeouts& timeouts = {}, const std::string& token = "");

// As above with every request over the given transport (for tests).
[[nodiscard]] Result<std::shared_ptr<InfluxDBClient>> NewInfluxDBClient(
    const net::URL& u, std::unique_ptr<net::Transport> transport, const std::string& token = "");

// The status of NewInfluxDBClient's error for a URL that names no server.
inline constexpr int kUnusableURL = 1;

// The URL as every log line and error text of the sink shows it: a password
// in the user info and the value of every "p" query parameter (InfluxDB's own
// credentials, "?u=name&p=password") replaced by "xxxxx".
std::string ShownURL(const net::URL& u);

// The same for a text that may not parse as a URL.  The password is what
// lies between the first ":" after the scheme and the last "@", so one
// holding "/", "?", "#" or "@" is hidden whole; a text without "://" is read
// from its start ("admin:pass@host:8086/db").  Over-hides rather than shows:
// in a text without user info but with an "@" in its path or query after a
// ":" (a port), the part between them is hidden too.
std::string HidePassword(std::string_view text);

// The database a URL names: its decoded path with every "/" removed.
std::string DatabaseName(const net::URL& u);

// Where a request of InfluxDB's API goes: `base` with its path replaced by
// `path` and its query made of the base URL's own parameters and `params`
// (replacing same-named ones), form-encoded in name order; no fragment.
net::URL ApiURL(const net::URL& base, const std::string& path, const net::Values& params);

// The InfluxQL statement creating database `name`, as a double-quoted
// identifier with backslash and double quote escaped.
std::string CreateDatabaseStatement(const std::string& name);

// POSTs `cmd` to /query for the handle's database db().  Fails when the
// request cannot be sent ("Post \"URL\": cause", the password and token
// shown as xxxxx), when the answer is not JSON of the expected shape
// ("unable to decode json: received status code 200 err: " and the JSON
// reader's message), when its status is not 200, or when the answer
// carries an error text (then exactly that text).
[[nodiscard]] Result<std::vector<StatementResult>> queryDB(const InfluxDBClient& clnt,
                                                           const std::string& cmd);

}  // namespace velmic::influxdb
