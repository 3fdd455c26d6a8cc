#include "influxdb/api.h"

#include <utility>

#include "base/base64.h"
#include "influxdb/client.h"

namespace velmic::influxdb {

std::string AuthorizationOf(const Server& s) {
  if (!s.token.empty()) return "Token " + s.token;
  if (s.url.User) return BasicAuthorization(s.url.User->Username, s.url.User->Password);
  return "";
}

net::WireRequest ApiRequest(const Server& s, const std::string& method, const std::string& path,
                            const net::Values& params, std::string body) {
  const net::URL sent = ApiURL(s.url, path, params);
  const bool post = method == "POST";
  net::WireRequest req;
  req.method = method;
  req.url = s.url;
  req.target = path + "?" + sent.RawQuery;
  req.host = s.url.Host;
  req.headers.emplace_back("User-Agent", "InfluxDBClient");
  if (post) req.headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (std::string auth = AuthorizationOf(s); !auth.empty()) {
    req.headers.emplace_back("Authorization", std::move(auth));
  }
  if (post) {
    req.headers.emplace_back("Content-Type", "");
    req.headers.emplace_back("Accept-Encoding", "gzip");
    req.decode_gzip = true;
  }
  req.idempotent = true;
  req.body = std::move(body);
  return req;
}

namespace {

void ReplaceAll(std::string& text, const std::string& from, std::string_view to) {
  if (from.empty() || from == to) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string Redact(std::string text, const Server& s) {
  ReplaceAll(text, s.url.String(), ShownURL(s.url));
  ReplaceAll(text, s.token, net::kHiddenPassword);
  return text;
}

}  // namespace velmic::influxdb
