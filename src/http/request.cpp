#include "http/request.h"

#include <time.h>

#include <utility>

#include "base/ascii.h"
#include "base/io.h"
#include "base/quote.h"

namespace velmic::net {

namespace {

// "example.com:" -> "example.com"; a bracketed IPv6 literal keeps its colons.
std::string removeEmptyPort(std::string host) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (has_port && colon + 1 == host.size()) host.pop_back();
  return host;
}

bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// The client's own warning line: not part of the diagnostic log, so it goes
// straight to descriptor 2 in one write, stamped with the local time.
void warn(const std::string& message) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + message + "\n";
  (void)WriteAll(2, line);  // a failure has nowhere else to be reported
}

std::string sanitizeCookieName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = '-';
  }
  return out;
}

std::string sanitizeCookieValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool warned = false;
  for (unsigned char c : value) {
    if (validCookieValueByte(c)) {
      out += static_cast<char>(c);
    } else if (!warned) {
      warn("velmic: invalid byte " + QuoteByte(c) + " in Cookie.Value; dropping invalid bytes");
      warned = true;
    }
  }
  // A blank or comma at either end would be lost or split by cookie parsers.
  if (!out.empty() &&
      (out.front() == ' ' || out.front() == ',' || out.back() == ' ' || out.back() == ',')) {
    out = "\"" + out + "\"";
  }
  return out;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// Joins the Cookie header's values that are not blank into one value, as one
// Cookie line carries them (an HTTP/2 browser may record a line per cookie).
// Returns false, with the header removed, when no value is left.
bool joinCookieHeader(Header& header) {
  auto it = header.find("Cookie");
  if (it == header.end()) return false;
  std::string joined;
  for (const std::string& v : it->second) {
    if (blank(v)) continue;
    if (!joined.empty()) joined += "; ";
    joined += v;
  }
  if (joined.empty()) {
    header.erase(it);
    return false;
  }
  it->second.assign(1, std::move(joined));
  return true;
}

// Whether the media type `mime` (parameters allowed) is `type`.
bool mediaTypeIs(std::string_view mime, std::string_view type) {
  return EqualsIgnoringCase(TrimBlanks(mime.substr(0, mime.find(';'))), type);
}

// The boundary parameter of a media type, without quotes; "" when none.
std::string_view boundaryOf(std::string_view mime) {
  size_t semi = mime.find(';');
  while (semi != std::string_view::npos) {
    mime.remove_prefix(semi + 1);
    semi = mime.find(';');
    std::string_view param = TrimBlanks(mime.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualsIgnoringCase(TrimBlanks(param.substr(0, eq)), "boundary")) continue;
    std::string_view value = TrimBlanks(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// A field name or file name inside the quotes of a Content-Disposition line:
// a double quote, CR or LF would end the quotes or the line.
void appendDispositionText(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
}

// The body of post data that holds only parameters (RecordedBodyOf says
// how); `header_type` is the archived Content-Type.
void paramsBody(const har::PostData& post, std::string_view header_type, RecordedBody& out) {
  std::string_view mime = post.MimeType.empty() ? header_type : std::string_view(post.MimeType);
  std::string& body = out.built;
  if (mediaTypeIs(mime, "multipart/form-data")) {
    std::string_view boundary = boundaryOf(post.MimeType);
    if (boundary.empty()) boundary = boundaryOf(header_type);
    if (boundary.empty()) {
      out.unframed_multipart = true;
      return;
    }
    for (const har::PostParam& p : post.Params) {
      body += "--";
      body += boundary;
      body += "\r\nContent-Disposition: form-data; name=\"";
      appendDispositionText(body, p.Name);
      body += '"';
      if (!p.RecordedFileName.text.empty()) {
        body += "; filename=\"";
        appendDispositionText(body, p.RecordedFileName.text);
        body += '"';
      }
      if (!p.RecordedContentType.text.empty() &&
          ValidHeaderFieldValue(p.RecordedContentType.text)) {
        body += "\r\nContent-Type: ";
        body += p.RecordedContentType.text;
      }
      body += "\r\n\r\n";
      body += p.RecordedValue.text;
      body += "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return;
  }
  for (const har::PostParam& p : post.Params) {
    if (!body.empty()) body += '&';
    body += QueryEscape(p.Name);
    body += '=';
    body += QueryEscape(p.RecordedValue.text);
  }
}

Result<Request> fromEntry(const har::Entry& entry, bool check_headers) {
  const har::Request& archived = entry.Request;
  Result<Request> made = NewRequest(archived.Method, archived.URL);
  if (!made.ok()) return made;
  Request& req = made.value;
  for (const har::NVP& h : archived.Headers) {
    if (check_headers && (!ValidHeaderFieldName(h.Name) || !ValidHeaderFieldValue(h.Value))) {
      continue;
    }
    HeaderAdd(req.Header, h.Name, h.Value);
  }
  // Producers record each cookie twice, in the Cookie header and in the
  // cookie list: sending both would send every cookie twice.  The header
  // holds the browser's own bytes and order, so it wins.
  if (!joinCookieHeader(req.Header)) {
    for (const har::Cookie& c : archived.Cookies) AddCookie(req, c.Name, c.Value);
  }
  const RecordedBody body = RecordedBodyOf(archived);
  if (!body.bytes().empty()) {
    req.Body = std::make_shared<const std::string>(body.bytes());
    req.ContentLength = static_cast<int64_t>(req.Body->size());
    // A body without its type would be read as bytes of no kind.
    const std::string_view mime = archived.PostData.MimeType;
    if (req.Header.find("Content-Type") == req.Header.end() && !mime.empty() &&
        ValidHeaderFieldValue(mime)) {
      HeaderAdd(req.Header, "Content-Type", std::string(mime));
    }
  }
  return made;
}

}  // namespace

std::string_view StandardMethodCase(std::string_view method) {
  static constexpr std::string_view kStandard[] = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                   "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  for (std::string_view standard : kStandard) {
    if (EqualsIgnoringCase(method, standard)) return standard;
  }
  return method;
}

RecordedBody RecordedBodyOf(const har::Request& req) {
  RecordedBody out;
  if (StandardMethodCase(req.Method) == "HEAD") return out;
  if (!req.PostData.Text.empty()) {
    out.text = req.PostData.Text;
    return out;
  }
  if (req.PostData.Params.empty()) return out;
  std::string_view header_type;
  for (const har::NVP& h : req.Headers) {
    if (EqualsIgnoringCase(h.Name, "Content-Type") && !h.Value.empty() &&
        ValidHeaderFieldValue(h.Value)) {
      header_type = h.Value;
      break;
    }
  }
  paramsBody(req.PostData, header_type, out);
  return out;
}

Result<Request> NewRequest(std::string_view method, std::string_view url) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) {
    return {{}, Error("net/http: invalid method " + Quote(method))};
  }
  Result<URL> parsed = Parse(url);
  if (!parsed.ok()) return {{}, parsed.error};
  Request req;
  req.Method = std::string(StandardMethodCase(method));
  req.URL = std::move(parsed.value);
  req.URL.Host = removeEmptyPort(std::move(req.URL.Host));
  req.Host = req.URL.Host;
  return {std::move(req), Error()};
}

Result<Request> EntryToRequest(const har::Entry& entry) { return fromEntry(entry, true); }

Result<Request> EntryToRequestUnchecked(const har::Entry& entry) { return fromEntry(entry, false); }

void AddCookie(Request& req, std::string_view name, std::string_view value) {
  std::string pair = sanitizeCookieName(name) + "=" + sanitizeCookieValue(value);
  std::string first = HeaderGet(req.Header, "Cookie");
  if (!first.empty()) {
    HeaderSet(req.Header, "Cookie", first + "; " + pair);
  } else {
    HeaderSet(req.Header, "Cookie", std::move(pair));
  }
}

std::vector<HttpCookie> RequestCookies(const Request& req) {
  auto it = req.Header.find("Cookie");
  if (it == req.Header.end()) return {};
  return ReadCookies(it->second);
}

}  // namespace velmic::net
