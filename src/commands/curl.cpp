#include "commands/curl.h"

#include <string_view>

#include "har/decode.h"
#include "log/log.h"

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

}  // namespace

std::pair<std::string, Error> fromEntry(const har::Entry& entry) {
  const auto& req = entry.Request;
  std::string s = "curl -X ";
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
  return {std::move(s), {}};
}

std::pair<std::string, Error> ToCurl(Reader& r) {
  // Decode logs a read error itself; the conversion goes on with what was read.
  auto [har, err] = har::Decode(r);
  (void)err;
  std::string text;
  for (const auto& e : har.Log.Entries) {
    auto [line, line_err] = fromEntry(e);
    if (line_err) log::Error(line_err);
    text += line;
    text += "\n\n";
  }
  return {std::move(text), {}};
}

}  // namespace velmic::commands
