#include "influxdb/client.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "influxdb/line_protocol.h"
#include "log/log.h"

namespace velmic::influxdb {

namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string StripSlashes(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c != '/') out += c;
  }
  return out;
}

// Error texts that quote the URL must not show its password.
std::string Redact(std::string text, const net::URL& u) {
  if (!u.User || !u.User->PasswordSet || u.User->Password.empty()) return text;
  const std::string plain = u.String();
  const std::string shown = u.Redacted();
  for (size_t at = text.find(plain); at != std::string::npos;
       at = text.find(plain, at + shown.size())) {
    text.replace(at, plain.size(), shown);
  }
  return text;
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

const char* JsonKind(const rapidjson::Value& v) {
  if (v.IsObject()) return "object";
  if (v.IsArray()) return "array";
  if (v.IsString()) return "string";
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "bool";
  return "null";
}

// Reads an answer to /query: an object with an optional "results" list of
// objects (each with an optional "error" text) and an optional "error" text.
// Unknown members are ignored, null counts as absent.  Returns the reader's
// message on a mismatch.
struct QueryAnswer {
  std::vector<StatementResult> results;
  std::string err;
};
Error DecodeAnswer(const std::string& body, QueryAnswer& answer) {
  rapidjson::Document doc;
  // Only the first JSON value counts, as for a streaming decoder.
  doc.Parse<rapidjson::kParseStopWhenDoneFlag>(body.data(), body.size());
  if (doc.HasParseError()) {
    if (doc.GetParseError() == rapidjson::kParseErrorDocumentEmpty) {
      bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
      return Error(blank ? "EOF" : "unexpected EOF");
    }
    return Error(std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " +
                 std::to_string(doc.GetErrorOffset()));
  }
  auto mismatch = [](const rapidjson::Value& v, const char* where) {
    return Error(std::string("cannot read ") + JsonKind(v) + " as " + where);
  };
  if (doc.IsNull()) return {};
  if (!doc.IsObject()) return mismatch(doc, "the answer object");
  for (auto& m : doc.GetObject()) {
    std::string_view key(m.name.GetString(), m.name.GetStringLength());
    if (key == "error") {
      if (m.value.IsNull()) continue;
      if (!m.value.IsString()) return mismatch(m.value, "the text \"error\"");
      answer.err.assign(m.value.GetString(), m.value.GetStringLength());
    } else if (key == "results") {
      if (m.value.IsNull()) continue;
      if (!m.value.IsArray()) return mismatch(m.value, "the list \"results\"");
      for (auto& r : m.value.GetArray()) {
        StatementResult sr;
        if (!r.IsNull()) {
          if (!r.IsObject()) return mismatch(r, "a statement result");
          auto e = r.FindMember("error");
          if (e != r.MemberEnd() && !e->value.IsNull()) {
            if (!e->value.IsString()) return mismatch(e->value, "the text \"error\"");
            sr.Err.assign(e->value.GetString(), e->value.GetStringLength());
          }
        }
        answer.results.push_back(std::move(sr));
      }
    }
  }
  return {};
}

}  // namespace

InfluxDBClient::InfluxDBClient(net::URL base, std::unique_ptr<net::Transport> transport)
    : base_(std::move(base)), db_(StripSlashes(base_.Path)), transport_(std::move(transport)) {
  if (base_.User) {
    authorization_ = "Basic " + Base64(base_.User->Username + ":" + base_.User->Password);
  }
}

Result<InfluxDBClient::Answer> InfluxDBClient::Post(const std::string& path,
                                                    const net::Values& params,
                                                    std::string body) const {
  // The base URL's own parameters travel along; ours replace same-named ones.
  net::Values query = net::ParseQuery(base_.RawQuery).value;
  for (const auto& [name, values] : params) query[name] = values;

  net::URL shown = base_;
  shown.Path = path;
  shown.RawPath.clear();
  shown.RawQuery = net::Encode(query);
  shown.ForceQuery = false;
  shown.Fragment.clear();
  shown.RawFragment.clear();

  net::WireRequest req;
  req.method = "POST";
  req.url = base_;
  req.target = path + "?" + shown.RawQuery;
  req.host = base_.Host;
  req.headers.emplace_back("User-Agent", "InfluxDBClient");
  req.headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (!authorization_.empty()) req.headers.emplace_back("Authorization", authorization_);
  req.headers.emplace_back("Content-Type", "");
  req.headers.emplace_back("Accept-Encoding", "gzip");
  req.decode_gzip = true;
  // Sent again on a fresh connection when a kept one turns out dead: a
  // repeated CREATE DATABASE changes nothing, and a repeated batch carries the
  // same timestamps, so its points overwrite themselves.
  req.idempotent = true;
  req.body = std::move(body);

  Answer answer;
  StringBody sink(answer.body);
  auto resp = transport_->RoundTrip(req, net::BodyMode::kRead, &sink);
  auto fail = [&](const Error& cause) {
    return Result<Answer>{{}, Error("Post \"" + shown.Redacted() + "\": " +
                                    Redact(cause.message(), base_))};
  };
  if (!resp.ok()) return fail(resp.error);
  if (resp.value.body_error) return fail(resp.value.body_error);
  answer.status = resp.value.status;
  return {std::move(answer), {}};
}

Result<std::vector<StatementResult>> InfluxDBClient::Query(const std::string& cmd) const {
  auto answer = Post("/query", {{"q", {cmd}}, {"db", {db_}}}, "");
  if (!answer.ok()) return {{}, answer.error};
  const int status = answer.value.status;
  QueryAnswer parsed;
  Error dec = DecodeAnswer(answer.value.body, parsed);
  if (dec && dec.message() == "EOF" && status != 200) dec = Error();
  if (dec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "unable to decode json: received status code %d err: ", status);
    return {{}, Error(buf + dec.message())};
  }
  std::string err = parsed.err;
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

WriteOutcome InfluxDBClient::Write(const std::vector<TestResult>& results) const {
  std::string body;
  body.reserve(results.size() * 200);
  for (const auto& r : results) AppendPoint(body, r, PointTimestamp());
  auto answer = Post("/write",
                     {{"consistency", {""}}, {"db", {db_}}, {"precision", {"us"}}, {"rp", {""}}},
                     std::move(body));
  if (!answer.ok()) return {WriteVerdict::kRetry, answer.error};
  const int status = answer.value.status;
  if (status == 204 || status == 200) return {};
  WriteVerdict verdict = WriteVerdict::kRejected;
  if (status >= 500 || status == 408 || status == 429) verdict = WriteVerdict::kRetry;
  if (status == 413) verdict = WriteVerdict::kTooLarge;
  return {verdict, Error(Redact(answer.value.body, base_))};
}

std::unique_ptr<net::Transport> NewSinkTransport() {
  net::TransportOptions o;
  o.proxy_from_environment = false;
  o.allow_http2 = false;
  o.reuse_connections = true;
  o.connect_timeout = std::chrono::seconds(10);
  o.response_header_timeout = std::chrono::milliseconds(0);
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

Result<std::shared_ptr<InfluxDBClient>> NewInfluxDBClient(const net::URL& u) {
  return NewInfluxDBClient(u, nullptr);
}

Result<std::shared_ptr<InfluxDBClient>> NewInfluxDBClient(
    const net::URL& u, std::unique_ptr<net::Transport> transport) {
  log::Info("Connecting to InfluxDB: ", u.Redacted());
  auto parsed = net::Parse(u.String());
  if (!parsed.ok()) log::Fatal("Error: ", Redact(parsed.error.message(), u));
  if (parsed.value.Scheme != "http" && parsed.value.Scheme != "https") {
    log::Fatal("Error: ", "Unsupported protocol scheme: ", parsed.value.Scheme,
               ", your address must start with http:// or https://");
  }
  if (!transport) transport = NewSinkTransport();
  auto clnt = std::make_shared<InfluxDBClient>(std::move(parsed.value), std::move(transport));
  log::Info("DB: ", clnt->db());
  const std::string stmt = CreateDatabaseStatement(clnt->db());
  log::Debug("Query: ", stmt);
  auto res = queryDB(*clnt, stmt);
  if (!res.ok()) {
    log::Warning("Could not connect to InfluxDB: ", res.error.message());
    return {nullptr, res.error};
  }
  return {std::move(clnt), {}};
}

Result<std::vector<StatementResult>> queryDB(const InfluxDBClient& clnt, const std::string& cmd) {
  return clnt.Query(cmd);
}

Error WritePoints(const InfluxDBClient& c, const std::vector<TestResult>& tr) {
  WriteOutcome o = c.Write(tr);
  if (o.verdict != WriteVerdict::kWritten) log::Fatal("Error:  ", o.error.message());
  return {};
}

}  // namespace velmic::influxdb
