#include "client/client.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/quote.h"
#include "http/retarget.h"
#include "wire/transports.h"

namespace velmic::net {

namespace {

constexpr size_t kMaxRedirects = 10;

std::string trimBlanks(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// The bytes a Host header may hold: those of a reg-name, an IP literal and a
// port.  Bytes from 0x80 up pass (internationalised names).
bool validHostHeader(std::string_view host) {
  constexpr std::string_view kOther = "!$%&'()*+,-.:;=[]_~";
  for (unsigned char c : host) {
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      continue;
    }
    if (kOther.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// "[fe80::1%eth0]:80" -> "[fe80::1]:80": a zone means nothing to the server.
std::string removeZone(std::string host) {
  if (host.empty() || host.front() != '[') return host;
  size_t close = host.rfind(']');
  if (close == std::string::npos) return host;
  size_t pct = host.rfind('%', close);
  if (pct == std::string::npos) return host;
  host.erase(pct, close - pct);
  return host;
}

std::string methodOrGet(const std::string& method) { return method.empty() ? "GET" : method; }

// "GET" -> "Get", as error texts name the method.
std::string errorOp(const std::string& method) {
  std::string op = methodOrGet(method);
  op[0] = AsciiUpper(op[0]);
  for (size_t i = 1; i < op.size(); ++i) op[i] = AsciiLower(op[i]);
  return op;
}

// The URL as error texts show it, its password hidden.
std::string errorURL(const URL& u) { return u.Redacted(); }

Error hopError(const Request& hop, const std::string& cause) {
  return Error(errorOp(hop.Method) + " " + Quote(errorURL(hop.URL)) + ": " + cause);
}

// The same, keeping the kind of the hop's failure.
Error hopError(const Request& hop, const Error& cause) {
  return cause.WithMessage(hopError(hop, cause.message()).message());
}

// 307 and 308 ask for the same request again elsewhere, so every method
// follows them; the others make a POST or PUT a GET and are not followed by
// the other methods.
std::vector<int> redirectStatuses(const std::string& method) {
  if (method == "GET" || method == "HEAD") return {301, 302, 303, 307, 308};
  if (method == "POST" || method == "PUT") return {302, 303, 307, 308};
  return {307, 308};
}

std::string referer(const URL& last, const URL& next) {
  if (last.Scheme == "https" && next.Scheme == "http") return "";
  URL shown = last;
  shown.User.reset();
  return shown.String();
}

// HeaderGet for a name already in canonical form, without a copy.
std::string_view firstValue(const Header& h, const std::string& canonical_name) {
  auto it = h.find(canonical_name);
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

// The bytes a path keeps as written: unreserved, sub-delims, ":", "@", "/",
// the brackets and "%" (escapes stay escapes).
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/[]%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Makes `ref`, parsed from the Location text `raw`, keep the escaping the
// server wrote: its path as written (a byte no path may hold, such as a
// blank or a non-ASCII byte, is escaped), so resolving and sending never
// turn an escape such as %2F or %3F back into the byte it stands for; its
// query as written, a blank in it as %20 (a blank would end the request
// target).
void keepServerEscaping(std::string_view raw, URL& ref) {
  if (!ref.Opaque.empty() || ref.Path == "*") return;
  std::string_view path = raw.substr(0, raw.find('#'));
  path = path.substr(0, path.find('?'));
  if (!ref.Scheme.empty()) path.remove_prefix(path.find(':') + 1);
  // An authority, as the parser reads one: "//" after a scheme, or "//"
  // without one unless a third "/" follows.
  if (path.substr(0, 2) == "//" && (!ref.Scheme.empty() || path.substr(0, 3) != "///")) {
    size_t slash = path.find('/', 2);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string escaped;
  escaped.reserve(path.size());
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      escaped += static_cast<char>(c);
    } else {
      AppendPercentEscaped(escaped, c);
    }
  }
  Result<std::string> decoded = PathUnescape(escaped);
  if (decoded.ok() && decoded.value == ref.Path) ref.RawPath = std::move(escaped);
  if (ref.RawQuery.find(' ') != std::string::npos) {
    std::string query;
    for (unsigned char c : ref.RawQuery) {
      if (c == ' ') {
        AppendPercentEscaped(query, c);
      } else {
        query += static_cast<char>(c);
      }
    }
    ref.RawQuery = std::move(query);
  }
}

// Adds the jar's cookies to `hop` (`req` itself or `owned`): each cookie
// once, the jar adding only what the hop does not carry (the first hop
// carries the request's own, which seeded the jar).  Returns the hop to
// send: `owned` once something had to change in `req`.
const Request* withJarCookies(const Client& client, const Request& req, const Request* hop,
                              Request& owned) {
  if (!client.Jar) return hop;
  std::vector<HttpCookie> cookies = client.Jar->Cookies(hop->URL);
  if (!cookies.empty()) {
    const std::vector<HttpCookie> own = RequestCookies(*hop);
    std::erase_if(cookies, [&own](const HttpCookie& c) {
      return std::any_of(own.begin(), own.end(),
                         [&c](const HttpCookie& o) { return o.Name == c.Name; });
    });
  }
  if (!cookies.empty() && hop == &req) {
    owned = req;
    hop = &owned;
  }
  for (const HttpCookie& c : cookies) AddCookie(owned, c.Name, c.Value);
  return hop;
}

}  // namespace

Error AcceptRedirect(Request&, const std::vector<const Request*>&) { return Error(); }

std::shared_ptr<CookieJar> SeedCookieJar(const Request& req) {
  auto jar = std::make_shared<CookieJar>();
  jar->SetCookies(req.URL, RequestCookies(req));
  return jar;
}

Client NewReplayClient(const Request& req, net::Transport* transport) {
  Client c;
  c.Transport = transport;
  c.CheckRedirect = &AcceptRedirect;
  c.Jar = SeedCookieJar(req);
  return c;
}

Result<WireRequest> BuildWireRequest(const Request& req) {
  const URL& u = req.URL;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return {{}, Error(ErrorKind::kInvalidRequest, "unsupported protocol scheme " + Quote(u.Scheme))};
  }
  for (const auto& [name, values] : req.Header) {
    if (!ValidHeaderFieldName(name)) {
      return {{}, Error(ErrorKind::kInvalidRequest, "net/http: invalid header field name " + Quote(name))};
    }
    for (const std::string& v : values) {
      // The value itself may be a secret: name only the field.
      if (!ValidHeaderFieldValue(v)) {
        return {{}, Error(ErrorKind::kInvalidRequest, "net/http: invalid header field value for " + Quote(name))};
      }
    }
  }
  std::string method = methodOrGet(req.Method);
  if (!ValidHeaderFieldName(method)) {
    return {{}, Error(ErrorKind::kInvalidRequest, "net/http: invalid method " + Quote(method))};
  }
  if (u.Host.empty()) return {{}, Error(ErrorKind::kInvalidRequest, "http: no Host in request URL")};

  WireRequest w;
  w.method = method;
  w.url = u;
  // The escaped path (or "/") and the query; a target set by the redirect
  // hook goes out as it stands.
  w.target = u.RequestURI();
  w.target_from_hook = !u.Opaque.empty();
  // A decoded path may hold any byte; none of them may break the request line.
  if (hasControlByte(w.target)) {
    return {{}, Error(ErrorKind::kInvalidRequest, "net/http: can't write control character in Request.URL")};
  }
  w.host = removeZone(req.Host.empty() ? u.Host : req.Host);
  if (!validHostHeader(w.host)) return {{}, Error(ErrorKind::kInvalidRequest, "http: invalid Host header")};

  // The names below are canonical already, so they are looked up as they
  // stand.
  size_t lines = 4;  // User-Agent, Content-Length, Authorization, Accept-Encoding
  for (const auto& entry : req.Header) lines += entry.second.size();
  w.headers.reserve(lines);
  const auto user_agent = req.Header.find("User-Agent");
  if (user_agent != req.Header.end()) {
    if (!user_agent->second.empty() && !user_agent->second.front().empty()) {
      w.headers.emplace_back("User-Agent", trimBlanks(user_agent->second.front()));
    }
  } else {
    w.headers.emplace_back("User-Agent", kDefaultUserAgent);
  }
  if (req.Body && !req.Body->empty()) {
    w.headers.emplace_back("Content-Length", std::to_string(req.Body->size()));
    w.body = *req.Body;
  } else if (method == "POST" || method == "PUT") {
    // Many servers want a length on these even without a body.
    w.headers.emplace_back("Content-Length", "0");
  }

  // An Authorization made from the user info replaces an empty one, in its
  // place among the sorted names.
  const bool add_auth = u.User && firstValue(req.Header, "Authorization").empty();
  bool auth_added = false;
  auto add_authorization = [&] {
    w.headers.emplace_back("Authorization",
                           BasicAuthorization(u.User->Username, u.User->Password));
    auth_added = true;
  };
  for (const auto& [name, values] : req.Header) {
    if (add_auth && !auth_added && name >= "Authorization") {
      add_authorization();
      if (name == "Authorization") continue;
    }
    const std::string_view n = name;
    if (n == "Host" || n == "User-Agent" || n == "Content-Length" || n == "Transfer-Encoding" ||
        n == "Trailer") {
      continue;
    }
    for (const std::string& v : values) w.headers.emplace_back(name, trimBlanks(v));
  }
  if (add_auth && !auth_added) add_authorization();
  if (firstValue(req.Header, "Accept-Encoding").empty() &&
      firstValue(req.Header, "Range").empty() && method != "HEAD") {
    w.headers.emplace_back("Accept-Encoding", "gzip");
    w.decode_gzip = true;
  }
  return {std::move(w), Error()};
}

FirstHop FirstHopOf(const Client& client, const Request& req) {
  Request owned;
  const Request* hop = withJarCookies(client, req, &req, owned);
  FirstHop first;
  first.ErrorPrefix = errorOp(hop->Method) + " " + Quote(errorURL(hop->URL)) + ": ";
  first.Wire = BuildWireRequest(*hop);
  if (first.Wire.ok() && client.FollowRedirects) {
    first.Wire.value.redirect_statuses = redirectStatuses(methodOrGet(req.Method));
  }
  return first;
}

Result<Response> Do(const Client& client, const Request& req, BodyMode mode, BodyWriter* body) {
  net::Transport& transport = client.Transport ? *client.Transport : DefaultTransport();
  // Which redirects are followed is decided by the first request's method
  // for the whole chain.
  const std::vector<int> follow =
      client.FollowRedirects ? redirectStatuses(methodOrGet(req.Method)) : std::vector<int>{};
  std::vector<Request> sent;  // the chain so far, oldest first
  // The hop being sent: `req` itself as long as nothing needs changing in
  // it, else `owned`.
  const Request* hop = &req;
  Request owned;
  for (;;) {
    hop = withJarCookies(client, req, hop, owned);
    Result<WireRequest> wire = BuildWireRequest(*hop);
    if (!wire.ok()) return {{}, hopError(*hop, wire.error)};
    wire.value.redirect_statuses = follow;
    Result<WireResponse> got = transport.RoundTrip(wire.value, mode, body);
    if (!got.ok()) return {{}, hopError(*hop, got.error)};
    WireResponse& wr = got.value;

    Header resp_header;
    for (auto& [name, value] : wr.headers) HeaderAdd(resp_header, name, std::move(value));
    if (client.Jar) {
      auto it = resp_header.find("Set-Cookie");
      if (it != resp_header.end()) {
        std::vector<HttpCookie> set = ReadSetCookies(it->second);
        if (!set.empty()) client.Jar->SetCookies(hop->URL, set);
      }
    }

    if (std::find(follow.begin(), follow.end(), wr.status) == follow.end()) {
      Response resp;
      resp.StatusCode = wr.status;
      resp.Proto = wr.proto;
      resp.ContentLength = wr.content_length;
      resp.BodyError = wr.body_error;
      if (wire.value.decode_gzip && EqualsIgnoringCase(HeaderGet(resp_header, "Content-Encoding"), "gzip")) {
        resp_header.erase("Content-Encoding");
        resp_header.erase("Content-Length");
        resp.ContentLength = -1;
        resp.Uncompressed = true;
      }
      resp.Header = std::move(resp_header);
      resp.URL = hop->URL.String();
      return {std::move(resp), Error()};
    }

    std::string location = HeaderGet(resp_header, "Location");
    if (location.empty()) {
      return {{}, hopError(*hop, std::to_string(wr.status) + " response missing Location header")};
    }
    Result<URL> ref = Parse(location);
    if (!ref.ok()) {
      return {{},
              hopError(*hop, "failed to parse Location header " + Quote(location) + ": " +
                                 ref.error.message())};
    }
    keepServerEscaping(location, ref.value);
    Request next;
    next.Method = hop->Method;
    if (wr.status == 307 || wr.status == 308) {
      // The same request again: its body, and the type that says how to
      // read it.
      next.Body = hop->Body;
      next.ContentLength = hop->ContentLength;
      if (next.Body) {
        if (auto type = hop->Header.find("Content-Type"); type != hop->Header.end()) {
          next.Header.insert(*type);
        }
      }
    } else if (next.Method == "POST" || next.Method == "PUT") {
      next.Method = "GET";
    }
    // Resolve against the hop's real URL: the hook's Opaque only changes how
    // the target is written, and would make a query-only Location lose the
    // host.
    URL base = hop->URL;
    base.Opaque.clear();
    next.URL = base.ResolveReference(ref.value);
    // A redirect back to a server the requests were taken away from goes
    // where they went instead.
    if (client.Targets != nullptr) RetargetURL(*client.Targets, next.URL);
    std::string ref_text = referer(hop->URL, next.URL);
    if (!ref_text.empty()) HeaderSet(next.Header, "Referer", ref_text);
    if (hop == &req) {
      sent.push_back(req);
    } else {
      sent.push_back(std::move(owned));
    }
    if (sent.size() >= kMaxRedirects) {
      // Two servers sending each other the client would never end otherwise.
      return {{}, hopError(next, "stopped after 10 redirects")};
    }
    if (client.CheckRedirect) {
      std::vector<const Request*> via;
      via.reserve(sent.size());
      for (const Request& r : sent) via.push_back(&r);
      Error err = client.CheckRedirect(next, via);
      if (err) return {{}, hopError(next, err.message())};
    }
    owned = std::move(next);
    hop = &owned;
  }
}

}  // namespace velmic::net
