// How every request of InfluxDB's HTTP API is made: the server it goes to,
// the credentials it carries, and the request itself.  InfluxDB 1.x is
// reached with the URL's user info (Basic credentials); 2.x and 3.x, through
// the same 1.x endpoints (/write, /query), with an API token.
#pragma once

#include <string>

#include "wire/transport.h"
#include "http/url.h"

namespace velmic::influxdb {

// Where the requests go and as whom.
struct Server {
  // The InfluxDB URL: its path names the database, its query parameters go
  // along with every request, its user info becomes Basic credentials
  // unless `token` is set.
  net::URL url;
  // An API token, sent as "Authorization: Token <token>" in place of any
  // Basic credentials; "" for none.  Never shown in a log line or an error.
  std::string token;
};

// The Authorization header's value for `s`: "Token <token>", else "Basic
// ..." from the URL's user info, else "" (no header).
std::string AuthorizationOf(const Server& s);

// The request of `method` (POST or GET) to `path` ("/write", "/query") of
// `s`, its query string made by ApiURL from the URL's own parameters and
// `params`.  Headers in this order: User-Agent "InfluxDBClient"; for a POST
// Content-Length; Authorization when AuthorizationOf gives one; for a POST
// an empty Content-Type and "Accept-Encoding: gzip" (undone by the
// transport).  Marked idempotent: a repeated CREATE DATABASE changes
// nothing, a repeated write carries the same timestamps and overwrites its
// own points, a query reads.
net::WireRequest ApiRequest(const Server& s, const std::string& method, const std::string& path,
                            const net::Values& params, std::string body = "");

// `text` with every occurrence of the server's secrets replaced: the URL as
// ShownURL shows it instead of its plain form, and the token by "xxxxx".
std::string Redact(std::string text, const Server& s);

}  // namespace velmic::influxdb
