#include "commands/curl.h"

#include <array>
#include <optional>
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

// How ShellWord writes a byte.
enum ByteKind : unsigned char {
  kPlain,      // as it is, between double quotes
  kBackslash,  // " \ $ `: between double quotes after a backslash
  kSingle,     // !: between single quotes
  kCaret,      // ^: plain, but between single quotes at the start of a line
  kLineFeed,   // plain, and a line starts after it
  kControl,    // the other control bytes: $'\t', $'\r', $'\xHH'
  kNul,        // left out
};

constexpr auto kByteKinds = [] {
  std::array<ByteKind, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t[0x7f] = kControl;
  t[0] = kNul;
  t['\n'] = kLineFeed;
  t['"'] = t['\\'] = t['$'] = t['`'] = kBackslash;
  t['!'] = kSingle;
  t['^'] = kCaret;
  return t;
}();

// Writes one shell word, given in pieces, that bash reads back as exactly
// these bytes, both from a script and from a line typed or pasted at an
// interactive prompt.  Most of it stands between double quotes, where a
// backslash keeps " \ $ ` literal.  Three kinds of byte go outside them
// instead: "!", which interactive bash expands from its history even
// between double quotes, and "^" at the start of a line, which it takes for
// a history substitution, each between single quotes; and control bytes
// other than the line feed, which a terminal or the line editor acts on
// before bash sees them (a tab completes, a carriage return ends the line),
// as $'\t', $'\r', $'\xHH'.  A NUL cannot be part of an argument at all and
// is left out.  Runs of plain bytes are copied whole: header values and
// bodies are nearly all plain.
class ShellWord {
 public:
  explicit ShellWord(std::string& out) : out_(out) {}
  ShellWord(const ShellWord&) = delete;
  ShellWord& operator=(const ShellWord&) = delete;
  ~ShellWord() {
    if (!wrote_) out_ += "\"\"";
    Quoted(false);
  }

  ShellWord& operator<<(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      size_t run = i;
      while (run < s.size() && kByteKinds[static_cast<unsigned char>(s[run])] == kPlain) ++run;
      if (run > i) {
        Quoted(true);
        out_.append(s.data() + i, run - i);
        Wrote(false);
        i = run;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(s[i++]);
      switch (kByteKinds[c]) {
        case kPlain:
          break;
        case kNul:
          continue;
        case kLineFeed:
          Quoted(true);
          out_ += '\n';
          Wrote(true);
          continue;
        case kBackslash:
          Quoted(true);
          out_ += '\\';
          out_ += static_cast<char>(c);
          break;
        case kCaret:
          if (!line_start_) {
            Quoted(true);
            out_ += '^';
            break;
          }
          [[fallthrough]];
        case kSingle:
          Quoted(false);
          out_ += '\'';
          out_ += static_cast<char>(c);
          out_ += '\'';
          break;
        case kControl:
          Quoted(false);
          out_ += "$'";
          if (c == '\t') {
            out_ += "\\t";
          } else if (c == '\r') {
            out_ += "\\r";
          } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out_ += "\\x";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xf];
          }
          out_ += '\'';
          break;
      }
      Wrote(false);
    }
    return *this;
  }

 private:
  void Quoted(bool want) {
    if (in_double_ != want) out_ += '"';
    in_double_ = want;
  }
  void Wrote(bool line_feed) {
    wrote_ = true;
    line_start_ = line_feed;
  }

  std::string& out_;
  bool in_double_ = false;
  bool wrote_ = false;
  bool line_start_ = false;  // the last byte written was a line feed
};

void AppendWord(std::string& out, std::string_view s) { ShellWord(out) << s; }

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
      if (!p.RecordedFileName.text.empty()) {
        body += "; filename=\"";
        AppendDispositionText(body, p.RecordedFileName.text);
        body += '"';
      }
      if (!p.RecordedContentType.text.empty() && net::ValidHeaderFieldValue(p.RecordedContentType.text)) {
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
    return body;
  }
  for (const har::PostParam& p : post.Params) {
    if (!body.empty()) body += '&';
    body += net::QueryEscape(p.Name);
    body += '=';
    body += net::QueryEscape(p.RecordedValue.text);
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
  {
    std::optional<ShellWord> cookies;
    for (const auto& c : req.Cookies) {
      if (!net::ValidHeaderFieldValue(c.Name) || !net::ValidHeaderFieldValue(c.Value)) continue;
      if (cookies) {
        *cookies << "; ";
      } else {
        s += " -b ";
        cookies.emplace(s);
      }
      *cookies << c.Name << "=" << c.Value;
    }
    if (cookies) {
      cookies.reset();
      s += ' ';
    }
  }
  std::string_view content_type;
  for (const auto& h : req.Headers) {
    // The headers run would send: one failing the name or value test would
    // put other lines on the wire.  The archived length is left to curl,
    // which counts the body it really sends.
    if (!net::ValidHeaderFieldName(h.Name) || !net::ValidHeaderFieldValue(h.Value)) continue;
    if (EqualsIgnoringCase(h.Name, "Content-Length")) continue;
    if (content_type.empty() && EqualsIgnoringCase(h.Name, "Content-Type")) content_type = h.Value;
    s += " -H ";
    {
      ShellWord header(s);
      header << h.Name;
      // For curl, "Name:" with nothing after it means "do not send Name";
      // "Name;" sends it empty.
      if (TrimBlanks(h.Value).empty()) {
        header << ";";
      } else {
        header << ": " << h.Value;
      }
    }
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

// The one code path of an entry's line, behind both fromEntry and
// WriteCurl: appends the line to `out`, or returns run's creation error and
// appends nothing.  WriteCurl appends straight to its output buffer, so a
// line is never built apart and copied.
Error AppendEntryLine(std::string& out, const har::Entry& entry) {
  Result<std::string_view> method = LineMethod(entry);
  if (!method.ok()) return method.error;
  AppendCommand(out, entry, method.value);
  return {};
}

}  // namespace

std::pair<std::string, Error> fromEntry(const har::Entry& entry) {
  std::string s;
  Error err = AppendEntryLine(s, entry);
  return {std::move(s), err};
}

Error WriteCurl(Reader& r, std::ostream& os) {
  // Decode logs a read error itself; the conversion goes on with what was read.
  auto [decoded, err] = har::Decode(r);
  const har::Har& har = har::KeepUntilExit(std::move(decoded));
  OutBuffer out(os);
  for (const auto& e : har.Log.Entries) {
    if (Error line_err = AppendEntryLine(out.text(), e)) {
      // On a terminal the error line follows the lines before it.
      out.Flush();
      har::check(line_err);
      continue;
    }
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
