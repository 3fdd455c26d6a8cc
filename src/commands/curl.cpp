#include "commands/curl.h"

#include <array>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/ascii.h"
#include "commands/out_buffer.h"
#include "har/decode.h"
#include "log/log.h"
#include "http/header.h"
#include "http/request.h"
#include "http/url.h"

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
  for (const auto& h : req.Headers) {
    // The headers run would send: one failing the name or value test would
    // put other lines on the wire.  The archived length is left to curl,
    // which counts the body it really sends.
    if (!net::ValidHeaderFieldName(h.Name) || !net::ValidHeaderFieldValue(h.Value)) continue;
    if (EqualsIgnoringCase(h.Name, "Content-Length")) continue;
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
  // a body), as run sends it.
  const net::RecordedBody recorded = net::RecordedBodyOf(req);
  if (recorded.unframed_multipart) {
    log::Warning("No body in the curl line for ", req.URL,
                 ": its multipart parameters have no recorded boundary");
  }
  const std::string_view body = recorded.bytes();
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
  if (!IsToken(method)) return {{}, net::NewRequest(method, "").error};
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

Error WriteCurl(Reader& r, std::ostream& os, const ReplayOptions& options) {
  // Decode logs a read error itself; the conversion goes on with what was read.
  auto [decoded, err] = har::Decode(r);
  SelectAndRetarget(options, decoded.Log.Entries);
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
