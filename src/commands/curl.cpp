#include "commands/curl.h"

#include <sstream>
#include <string_view>

#include "base/ascii.h"
#include "commands/out_buffer.h"
#include "har/decode.h"
#include "log/log.h"
#include "net/header.h"
#include "net/request.h"
#include "net/url.h"

namespace velmic::commands {

namespace {

// Appends `s` as one shell word that bash reads back as exactly these bytes,
// both from a script and from a line typed or pasted at an interactive
// prompt.  Most of it stands between double quotes, where a backslash keeps
// " \ $ ` literal.  Three kinds of byte go outside them instead: "!", which
// interactive bash expands from its history even between double quotes, and
// "^" at the start of a line, which it takes for a history substitution,
// each between single quotes; and control bytes other than the line feed,
// which a terminal or the line editor acts on before bash sees them (a tab
// completes, a carriage return ends the line), as $'\t', $'\r', $'\xHH'.
// A NUL cannot be part of an argument at all and is left out.
void AppendWord(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool in_double = false;
  bool wrote = false;
  auto set_double = [&](bool want) {
    if (in_double != want) out += '"';
    in_double = want;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) continue;
    wrote = true;
    if (c == '!' || (c == '^' && i > 0 && s[i - 1] == '\n')) {
      set_double(false);
      out += '\'';
      out += static_cast<char>(c);
      out += '\'';
    } else if ((c < 0x20 && c != '\n') || c == 0x7f) {
      set_double(false);
      out += "$'";
      if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
      out += '\'';
    } else {
      set_double(true);
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += static_cast<char>(c);
    }
  }
  if (!wrote) out += "\"\"";
  set_double(false);
}

bool IsPlainMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool IsTokenText(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!net::IsTokenByte(c)) return false;
  }
  return true;
}

// Whether the media type `mime` (parameters allowed) is `type`.
bool MediaTypeIs(std::string_view mime, std::string_view type) {
  return EqualsIgnoringCase(TrimBlanks(mime.substr(0, mime.find(';'))), type);
}

// The boundary parameter of a media type, without quotes; "" when none.
std::string_view BoundaryOf(std::string_view mime) {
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
void AppendDispositionText(std::string& out, std::string_view s) {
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

// The body of a request whose post data holds only parameters.  They are
// form fields by definition; multipart/form-data gets them as parts framed by
// the boundary the archive names (in the post data's MIME type or else in its
// Content-Type header), so that the archived Content-Type still describes the
// body; every other type gets name=value pairs joined by "&".
std::string ParamsBody(const har::Request& req, std::string_view content_type) {
  const har::PostData& post = req.PostData;
  std::string_view mime = post.MimeType.empty() ? content_type : std::string_view(post.MimeType);
  std::string body;
  if (MediaTypeIs(mime, "multipart/form-data")) {
    std::string_view boundary = BoundaryOf(post.MimeType);
    if (boundary.empty()) boundary = BoundaryOf(content_type);
    if (boundary.empty()) {
      log::Warning("No body in the curl line for ", req.URL,
                   ": its multipart parameters have no recorded boundary");
      return body;
    }
    for (const har::PostParam& p : post.Params) {
      body += "--";
      body += boundary;
      body += "\r\nContent-Disposition: form-data; name=\"";
      AppendDispositionText(body, p.Name);
      body += '"';
      if (!p.FileName.empty()) {
        body += "; filename=\"";
        AppendDispositionText(body, p.FileName);
        body += '"';
      }
      if (!p.ContentType.empty() && net::ValidHeaderFieldValue(p.ContentType)) {
        body += "\r\nContent-Type: ";
        body += p.ContentType;
      }
      body += "\r\n\r\n";
      body += p.Value;
      body += "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
  }
  for (const har::PostParam& p : post.Params) {
    if (!body.empty()) body += '&';
    body += net::QueryEscape(p.Name);
    body += '=';
    body += net::QueryEscape(p.Value);
  }
  return body;
}

// Appends the command line of `entry`, whose method is a token, to `s`.
void AppendCommand(std::string& s, const har::Entry& entry, std::string_view method) {
  const auto& req = entry.Request;
  // With -X HEAD curl would wait for a body that never comes; -I asks for
  // the head alone.
  const bool head = method == "HEAD";
  if (head) {
    s += "curl -I";
  } else if (IsPlainMethod(method)) {
    s += "curl -X ";
    s += method;
  } else {
    s += "curl -X ";
    AppendWord(s, method);
  }
  if (req.HTTPVersion == "HTTP/1.0") s += " -0";
  // curl sends the argument of -b as the Cookie header as it stands, so the
  // pairs are joined the way that header joins them.  A pair holding a byte
  // no header value may hold would put a line of its own on the wire.
  std::string cookies;
  for (const auto& c : req.Cookies) {
    if (!net::ValidHeaderFieldValue(c.Name) || !net::ValidHeaderFieldValue(c.Value)) continue;
    if (!cookies.empty()) cookies += "; ";
    cookies += c.Name;
    cookies += '=';
    cookies += c.Value;
  }
  if (!cookies.empty()) {
    s += " -b ";
    AppendWord(s, cookies);
    s += ' ';
  }
  std::string_view content_type;
  std::string header;
  for (const auto& h : req.Headers) {
    // The headers run would send: one failing the name or value test would
    // put other lines on the wire.  The archived length is left to curl,
    // which counts the body it really sends.
    if (!net::ValidHeaderFieldName(h.Name) || !net::ValidHeaderFieldValue(h.Value)) continue;
    if (EqualsIgnoringCase(h.Name, "Content-Length")) continue;
    if (content_type.empty() && EqualsIgnoringCase(h.Name, "Content-Type")) content_type = h.Value;
    header.assign(h.Name.view());
    // For curl, "Name:" with nothing after it means "do not send Name";
    // "Name;" sends it empty.
    if (TrimBlanks(h.Value).empty()) {
      header += ';';
    } else {
      header += ": ";
      header += h.Value;
    }
    s += " -H ";
    AppendWord(s, header);
    s += ' ';
  }
  // Every method but HEAD carries the archived body (curl refuses -I with
  // a body): the text as recorded, or else the parameters encoded.
  std::string params_body;
  std::string_view body;
  if (!head) {
    if (!req.PostData.Text.empty()) {
      body = req.PostData.Text;
    } else if (!req.PostData.Params.empty()) {
      params_body = ParamsBody(req, content_type);
      body = params_body;
    }
  }
  if (!body.empty()) {
    // curl reads the argument of -d that starts with "@" as a file name.
    s += body[0] == '@' ? " --data-raw " : " -d ";
    AppendWord(s, body);
  }
  s += ' ';
  const std::string_view url = req.URL;
  // curl expands [] and {} in a URL into many requests unless told not to.
  if (url.find_first_of("[]{}") != std::string_view::npos) s += "-g ";
  // An argument starting with "-" would be read as an option.
  if (!url.empty() && url[0] == '-') s += "--url ";
  AppendWord(s, url);
}

// The method the line sends (run's, with an empty one as GET), or run's
// creation error for a method run refuses.
Result<std::string_view> LineMethod(const har::Entry& entry) {
  std::string_view method = entry.Request.Method;
  if (method.empty()) method = "GET";
  if (!IsTokenText(method)) return {{}, net::NewRequest(method, "").error};
  return {net::StandardMethodCase(method), Error()};
}

}  // namespace

std::pair<std::string, Error> fromEntry(const har::Entry& entry) {
  Result<std::string_view> method = LineMethod(entry);
  if (!method.ok()) return {std::string(), method.error};
  std::string s;
  AppendCommand(s, entry, method.value);
  return {std::move(s), {}};
}

Error WriteCurl(Reader& r, std::ostream& os) {
  // Decode logs a read error itself; the conversion goes on with what was read.
  auto [decoded, err] = har::Decode(r);
  const har::Har& har = har::KeepUntilExit(std::move(decoded));
  OutBuffer out(os);
  for (const auto& e : har.Log.Entries) {
    Result<std::string_view> method = LineMethod(e);
    if (!method.ok()) {
      // On a terminal the error line follows the lines before it.
      out.Flush();
      har::check(method.error);
      continue;
    }
    AppendCommand(out.text(), e, method.value);
    out.text() += "\n\n";
    out.MaybeFlush();
  }
  return err;
}

std::pair<std::string, Error> ToCurl(Reader& r) {
  std::ostringstream text;
  Error err = WriteCurl(r, text);
  return {std::move(text).str(), err};
}

}  // namespace velmic::commands
