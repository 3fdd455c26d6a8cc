#include "influxdb/client.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "influxdb/line_protocol.h"
#include "log/log.h"
#include "wire/transports.h"

namespace velmic::influxdb {

namespace {

constexpr std::string_view kHidden = net::kHiddenPassword;

// Replaces the value of every "p" parameter in the query that starts at
// `from` ("?" or later) and ends at the fragment.  Parameter names count as
// decoded, as the server reads them ("%70=" is "p=" too).
void HideQueryPassword(std::string& text, size_t from) {
  size_t at = text.find('?', from);
  if (at == std::string::npos) return;
  size_t end = text.find('#', at);
  if (end == std::string::npos) end = text.size();
  for (size_t start = at + 1; start <= end;) {
    size_t amp = text.find('&', start);
    if (amp == std::string::npos || amp > end) amp = end;
    const size_t eq = text.find('=', start);
    if (eq != std::string::npos && eq < amp) {
      const std::string_view name(text.data() + start, eq - start);
      Result<std::string> decoded = net::QueryUnescape(name);
      if ((decoded.ok() ? std::string_view(decoded.value) : name) == "p" && amp > eq + 1) {
        text.replace(eq + 1, amp - eq - 1, kHidden);
        const size_t new_amp = eq + 1 + kHidden.size();
        end = end - amp + new_amp;
        amp = new_amp;
      }
    }
    start = amp + 1;
  }
}

class StringBody : public net::BodyWriter {
 public:
  explicit StringBody(std::string& out) : out_(out) {}
  Error Write(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace

std::string HidePassword(std::string_view text) {
  std::string out(text);
  const size_t scheme_end = out.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t host_start = start;
  // A password may hold any of "/?#@", so only the last "@" surely ends it;
  // an "@" later in the path or query makes this hide too much, never too
  // little.
  if (size_t at = out.rfind('@'); at != std::string::npos && at >= start) {
    const size_t colon = out.find(':', start);
    if (colon < at) {
      out.replace(colon + 1, at - colon - 1, kHidden);
      at = colon + 1 + kHidden.size();
    }
    host_start = at + 1;
  }
  HideQueryPassword(out, host_start);
  return out;
}

std::string ShownURL(const net::URL& u) {
  // "admin:pass@host/db" parses as scheme "admin" with everything else
  // opaque: only the text rule finds its password.
  if (!u.Opaque.empty()) return HidePassword(u.String());
  std::string out = u.Redacted();
  // The user info, if any, is hidden already; the query starts after it.
  const size_t scheme_end = out.find("://");
  size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  if (u.User) from = out.find('@', from);
  HideQueryPassword(out, from == std::string::npos ? 0 : from);
  return out;
}

std::string DatabaseName(const net::URL& u) {
  std::string out;
  for (char c : u.Path) {
    if (c != '/') out += c;
  }
  return out;
}

net::URL ApiURL(const net::URL& base, const std::string& path, const net::Values& params) {
  // The base URL's own parameters travel along; ours replace same-named ones.
  net::Values query = net::ParseQuery(base.RawQuery).value;
  for (const auto& [name, values] : params) query[name] = values;
  net::URL sent = base;
  sent.Path = path;
  sent.RawPath.clear();
  sent.RawQuery = net::Encode(query);
  sent.ForceQuery = false;
  sent.Fragment.clear();
  sent.RawFragment.clear();
  return sent;
}

InfluxDBClient::InfluxDBClient(net::URL base, std::unique_ptr<net::Transport> transport,
                               std::string token)
    : server_{std::move(base), std::move(token)},
      db_(DatabaseName(server_.url)),
      transport_(std::move(transport)) {}

Result<InfluxDBClient::Answer> InfluxDBClient::Post(const std::string& path,
                                                    const net::Values& params,
                                                    std::string body) const {
  const net::URL sent = ApiURL(server_.url, path, params);
  const net::WireRequest req = ApiRequest(server_, "POST", path, params, std::move(body));

  Answer answer;
  StringBody sink(answer.body);
  auto resp = transport_->RoundTrip(req, net::BodyMode::kRead, &sink);
  auto fail = [&](const Error& cause) {
    return Result<Answer>{
        {}, Error(Redact("Post \"" + ShownURL(sent) + "\": " + cause.message(), server_))};
  };
  if (!resp.ok()) return fail(resp.error);
  if (resp.value.body_error) return fail(resp.value.body_error);
  answer.status = resp.value.status;
  return {std::move(answer), {}};
}

WriteOutcome InfluxDBClient::Write(const std::vector<TestResult>& results,
                                   std::string_view tags) const {
  std::string body;
  body.reserve(results.size() * (200 + tags.size()));
  for (const auto& r : results) AppendPoint(body, r, r.Timestamp, tags);
  return WriteLines(std::move(body));
}

WriteOutcome InfluxDBClient::WriteRun(const TestRun& run, std::string_view tags) const {
  std::string body;
  AppendRunPoint(body, run, tags);
  return WriteLines(std::move(body));
}

WriteOutcome InfluxDBClient::WriteLines(std::string body) const {
  auto answer = Post("/write",
                     {{"consistency", {""}}, {"db", {db_}}, {"precision", {"ns"}}, {"rp", {""}}},
                     std::move(body));
  // No answer (refused, reset, timed out): the server may be back later.
  if (!answer.ok()) return {WriteVerdict::kRetry, answer.error};
  const int status = answer.value.status;
  if (status == 204 || status == 200) return {};
  Error err(Redact(answer.value.body, server_));
  // 408 and 429 say "not now", 5xx "not this server's fault of the points".
  if (status >= 500 || status == 408 || status == 429) return {WriteVerdict::kRetry, err};
  if (status == 413) return {WriteVerdict::kTooLarge, err};
  return {WriteVerdict::kRejected, err};
}

std::unique_ptr<net::Transport> NewSinkTransport(std::chrono::milliseconds timeout) {
  const std::chrono::milliseconds connect = std::min<std::chrono::milliseconds>(
      timeout, std::chrono::seconds(10));
  net::TransportOptions o;
  o.proxy_from_environment = false;
  o.allow_http2 = false;
  o.reuse_connections = true;
  o.connect_timeout = connect;
  o.tls_handshake_timeout = connect;
  o.response_header_timeout = timeout;
  // Whatever the server does (a head and then nothing, a body that stops,
  // a byte a second), the exchange ends within its span.
  o.total_timeout = timeout;
  return net::NewTransport(o);
}

std::string CreateDatabaseStatement(const std::string& name) {
  std::string out = "CREATE DATABASE \"";
  for (char c : name) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// An answer to CREATE DATABASE from a server that makes databases otherwise
// (InfluxDB 2.x's buckets), or on the first write (3.x).
bool NotImplemented(const Error& e) { return e.message().rfind("not implemented", 0) == 0; }

// `check` runs the database check; null: the handle's own transport does.
Result<std::shared_ptr<InfluxDBClient>> Connect(const net::URL& u,
                                                std::unique_ptr<net::Transport> transport,
                                                std::unique_ptr<net::Transport> check,
                                                const std::string& token) {
  log::Info("Connecting to InfluxDB: ", ShownURL(u));
  auto parsed = net::Parse(u.String());
  if (!parsed.ok()) {
    return {nullptr, Error(Redact(parsed.error.message(), Server{u, token}))
                         .WithStatus(kUnusableURL)};
  }
  if (parsed.value.Scheme != "http" && parsed.value.Scheme != "https") {
    return {nullptr, Error("Unsupported protocol scheme: " + parsed.value.Scheme +
                           ", your address must start with http:// or https://")
                         .WithStatus(kUnusableURL)};
  }
  auto clnt = std::make_shared<InfluxDBClient>(parsed.value, std::move(transport), token);
  log::Info("DB: ", clnt->db());
  const std::string stmt = CreateDatabaseStatement(clnt->db());
  log::Debug("Query: ", stmt);
  // The check has a span of its own: a handle over a transport that waits
  // as long as the check may, dropped afterwards.
  auto res = check ? queryDB(InfluxDBClient(parsed.value, std::move(check), token), stmt)
                   : queryDB(*clnt, stmt);
  if (!res.ok() && NotImplemented(res.error)) {
    log::Warning("InfluxDB does not create databases (", res.error.message(),
                 "): taking database ", clnt->db(), " to exist; the first write will tell");
    return {std::move(clnt), {}};
  }
  if (!res.ok()) {
    log::Warning("Could not connect to InfluxDB: ", res.error.message());
    return {nullptr, res.error};
  }
  return {std::move(clnt), {}};
}

}  // namespace

Result<std::shared_ptr<InfluxDBClient>> NewInfluxDBClient(const net::URL& u,
                                                          const SinkTimeouts& timeouts,
                                                          const std::string& token) {
  return Connect(u, NewSinkTransport(timeouts.write), NewSinkTransport(timeouts.check), token);
}

Result<std::shared_ptr<InfluxDBClient>> NewInfluxDBClient(
    const net::URL& u, std::unique_ptr<net::Transport> transport, const std::string& token) {
  return Connect(u, std::move(transport), nullptr, token);
}

Result<std::vector<StatementResult>> queryDB(const InfluxDBClient& clnt, const std::string& cmd) {
  auto answer = clnt.Post("/query", {{"q", {cmd}}, {"db", {clnt.db_}}}, "");
  if (!answer.ok()) return {{}, answer.error};
  const int status = answer.value.status;
  // A blank body is no JSON value at all: with 200 that is a decoding
  // failure, with another status an empty answer.
  const std::string& body = answer.value.body;
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
  MemoryReader in(body);
  RowSink none;
  AnswerOutcome parsed = ReadAnswer(in, none, AnswerForm::kWhole);
  std::string dec = blank && status == 200 ? "EOF" : parsed.parse_error;
  if (!dec.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "unable to decode json: received status code %d err: ", status);
    return {{}, Error(buf + dec)};
  }
  std::string err = parsed.top_error;
  if (err.empty()) {
    for (const auto& r : parsed.results) {
      if (!r.Err.empty()) {
        err = r.Err;
        break;
      }
    }
  }
  if (status != 200 && err.empty()) {
    return {{}, Error("received status code " + std::to_string(status) + " from server")};
  }
  if (!err.empty()) return {{}, Error(err)};
  return {std::move(parsed.results), {}};
}

}  // namespace velmic::influxdb
