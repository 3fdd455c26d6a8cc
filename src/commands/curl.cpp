#include "commands/curl.h"

#include <sstream>
#include <string_view>

#include "commands/out_buffer.h"
#include "har/decode.h"

namespace velmic::commands {

namespace {

// Inside double quotes the shell still gives meaning to these four; a
// backslash before each makes the whole value one literal argument.
void AppendShellEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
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

// Appends the command line of `entry` to `s`.
void AppendCommand(std::string& s, const har::Entry& entry) {
  const auto& req = entry.Request;
  s += "curl -X ";
  if (IsPlainMethod(req.Method)) {
    s += req.Method;
  } else {
    s += '"';
    AppendShellEscaped(s, req.Method);
    s += '"';
  }
  if (req.HTTPVersion == "HTTP/1.0") s += " -0";
  if (!req.Cookies.empty()) {
    // curl sends the argument of -b as the Cookie header as it stands, so the
    // pairs are joined the way that header joins them.
    s += " -b \"";
    bool first = true;
    for (const auto& c : req.Cookies) {
      if (!first) s += "; ";
      first = false;
      AppendShellEscaped(s, c.Name);
      s += '=';
      AppendShellEscaped(s, c.Value);
    }
    s += "\" ";
  }
  for (const auto& h : req.Headers) {
    s += " -H \"";
    AppendShellEscaped(s, h.Name);
    s += ": ";
    AppendShellEscaped(s, h.Value);
    s += "\" ";
  }
  if (req.Method == "POST" && !req.PostData.Text.empty()) {
    // curl reads the argument of -d that starts with "@" as a file name.
    s += req.PostData.Text[0] == '@' ? " --data-raw \"" : " -d \"";
    AppendShellEscaped(s, req.PostData.Text);
    s += '"';
  }
  s += " \"";
  AppendShellEscaped(s, req.URL);
  s += '"';
}

}  // namespace

std::pair<std::string, Error> fromEntry(const har::Entry& entry) {
  std::string s;
  AppendCommand(s, entry);
  return {std::move(s), {}};
}

Error WriteCurl(Reader& r, std::ostream& os) {
  // Decode logs a read error itself; the conversion goes on with what was read.
  auto [decoded, err] = har::Decode(r);
  const har::Har& har = har::KeepUntilExit(std::move(decoded));
  // fromEntry cannot fail, so each line is appended in place.
  OutBuffer out(os);
  for (const auto& e : har.Log.Entries) {
    AppendCommand(out.text(), e);
    out.text() += "\n\n";
    out.MaybeFlush();
  }
  return err;
}

std::pair<std::string, Error> ToCurl(Reader& r) {
  std::ostringstream text;
  (void)WriteCurl(r, text);
  return {std::move(text).str(), {}};
}

}  // namespace velmic::commands
