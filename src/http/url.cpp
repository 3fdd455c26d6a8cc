#include "http/url.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"
#include "http/hostport.h"

namespace velmic::net {

namespace {

// Which part of a URL a piece of text belongs to; escaping rules differ.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Host names keep the sub-delims and the characters of IPv6 literals;
    // '<', '>' and '"' stay too, so that the host round-trips as written.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';':
    case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          // The path is handled as a whole, so only '?' would change its
          // meaning.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      AppendPercentEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapeErrorText(std::string_view s) { return "invalid URL escape " + Quote(s); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  Result<std::string> r;
  r.value.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        r.error = Error(EscapeErrorText(s.substr(i, 3)));
        r.value.clear();
        return r;
      }
      unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      std::string_view esc = s.substr(i, 3);
      // In a host, escapes may only stand for non-ASCII bytes, except "%25"
      // which IPv6 zone identifiers use for the "%" itself.
      if (mode == Mode::kHost && v < 0x80 && esc != "%25") {
        r.error = Error(EscapeErrorText(esc));
        r.value.clear();
        return r;
      }
      // A zone may escape only what it could also hold written out: non-ASCII
      // bytes, host characters, and a blank (some systems put blanks in
      // interface names).  Non-ASCII must pass, or the escaped text form of
      // such a host would not parse again.
      if (mode == Mode::kZone && esc != "%25" && v != ' ' && v < 0x80 &&
          ShouldEscape(v, Mode::kHost)) {
        r.error = Error(EscapeErrorText(esc));
        r.value.clear();
        return r;
      }
      r.value += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      r.error = Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      r.value.clear();
      return r;
    }
    if (c == '+' && mode == Mode::kQueryComponent) {
      r.value += ' ';
    } else {
      r.value += static_cast<char>(c);
    }
    ++i;
  }
  return r;
}

// Whether `s` is an acceptable escaped form (the characters RFC 3986 allows
// in a path or fragment, and well-formed-looking escapes).
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '@':
      case '[': case ']':  // left alone by browsers
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool ContainsCtl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$':
      case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// Splits off "scheme:" when the text begins with one.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  Result<SchemeSplit> r;
  r.value.rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return r;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        r.error = Error("missing protocol scheme");
        return r;
      }
      r.value.scheme = raw.substr(0, i);
      r.value.rest = raw.substr(i + 1);
    }
    return r;
  }
  return r;
}

Result<std::string> ParseHost(std::string_view host) {
  Result<std::string> r;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      r.error = Error("missing ']' in host");
      return r;
    }
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      r.error = Error("invalid port " + Quote(colon_port) + " after host");
      return r;
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      Result<std::string> h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1;
      Result<std::string> h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2.ok()) return h2;
      Result<std::string> h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3.ok()) return h3;
      r.value = h1.value + h2.value + h3.value;
      return r;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      r.error = Error("invalid port " + Quote(colon_port) + " after host");
      return r;
    }
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error;
  u.Host = std::move(host.value);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  Userinfo ui;
  size_t colon = userinfo.find(':');
  Result<std::string> name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.error;
  ui.Username = std::move(name.value);
  if (colon != std::string_view::npos) {
    Result<std::string> pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass.ok()) return pass.error;
    ui.Password = std::move(pass.value);
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  return Error();
}

// Sets Path from its escaped form `p`, keeping `p` as RawPath only when it is
// a valid escaping that differs from the canonical one.
Error SetPath(URL& u, std::string_view p) {
  Result<std::string> path = Unescape(p, Mode::kPath);
  if (!path.ok()) return path.error;
  u.Path = std::move(path.value);
  if (Escape(u.Path, Mode::kPath) == p || !ValidEncoded(p, Mode::kPath)) {
    u.RawPath.clear();
  } else {
    u.RawPath = std::string(p);
  }
  return Error();
}

Error SetFragment(URL& u, std::string_view f) {
  Result<std::string> frag = Unescape(f, Mode::kFragment);
  if (!frag.ok()) return frag.error;
  u.Fragment = std::move(frag.value);
  if (Escape(u.Fragment, Mode::kFragment) == f || !ValidEncoded(f, Mode::kFragment)) {
    u.RawFragment.clear();
  } else {
    u.RawFragment = std::string(f);
  }
  return Error();
}

// Parses everything before the fragment.
Error ParseNoFragment(std::string_view raw, URL& u) {
  if (ContainsCtl(raw)) return Error("net/url: invalid control character in URL");
  if (raw == "*") {
    u.Path = "*";
    return Error();
  }
  Result<SchemeSplit> split = GetScheme(raw);
  if (!split.ok()) return split.error;
  u.Scheme = std::string(split.value.scheme);
  for (char& c : u.Scheme) c = AsciiLower(c);
  std::string_view rest = split.value.rest;
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:x@y, urn:a:b).
      u.Opaque = std::string(rest);
      return Error();
    }
    // "cache_object:foo/bar" is more likely a bad scheme than a path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  bool has_authority = rest.substr(0, 2) == "//" &&
                       (!u.Scheme.empty() || rest.substr(0, 3) != "///");
  if (has_authority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  return SetPath(u, rest);
}

Error WrapError(std::string_view raw, const Error& err) {
  return Error("parse " + Quote(raw) + ": " + err.message());
}

// Merges `ref` into `base` (both escaped paths) and removes dot segments.
// The result begins with "/" unless it is empty.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  // `out` holds "/" followed by the kept segments joined by "/"; a leading
  // empty segment (from the path's own leading "/") is folded away at the
  // end.
  std::string out = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool more = true;
  while (more) {
    size_t slash = remaining.find('/');
    if (slash == std::string_view::npos) {
      elem = remaining;
      more = false;
    } else {
      elem = remaining.substr(0, slash);
      remaining = remaining.substr(slash + 1);
    }
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      size_t last = out.rfind('/');
      if (last == 0) {
        out = "/";
        first = true;
      } else {
        out.resize(last);
      }
      continue;
    }
    if (!first) out += '/';
    out += elem;
    first = false;
  }
  // "a/." and "a/.." name a directory: keep the trailing slash.
  if (elem == "." || elem == "..") out += '/';
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(Username, Mode::kUserPassword);
  if (PasswordSet) {
    s += ':';
    s += Escape(Password, Mode::kUserPassword);
  }
  return s;
}

Result<URL> Parse(std::string_view raw) {
  Result<URL> r;
  size_t hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  if (Error err = ParseNoFragment(before, r.value)) {
    r.value = URL();
    r.error = WrapError(before, err);
    return r;
  }
  if (hash != std::string_view::npos) {
    if (Error err = SetFragment(r.value, raw.substr(hash + 1))) {
      r.value = URL();
      r.error = WrapError(raw, err);
    }
  }
  return r;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    Result<std::string> p = Unescape(RawPath, Mode::kPath);
    if (p.ok() && p.value == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    Result<std::string> f = Unescape(RawFragment, Mode::kFragment);
    if (f.ok() && f.value == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) {
          out += "//";
          authority = true;
        }
        if (User) {
          out += User->String();
          out += '@';
        }
        out += Escape(Host, Mode::kHost);
      }
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    // Without an authority, a path beginning with "//" would read as one
    // (after a scheme, or as "//x" without): "/." keeps it a path (RFC 3986
    // section 5.3).  "///x" without a scheme already reads as a path.
    if (!authority && path.rfind("//", 0) == 0 &&
        (!Scheme.empty() || path.rfind("///", 0) != 0)) {
      out += "/.";
    }
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a
      // scheme: "./" keeps it a path.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet) return String();
  URL copy = *this;
  copy.User->Password = kHiddenPassword;
  return copy.String();
}

std::string URL::Hostname() const { return SplitURLHostPort(Host).first; }

std::string URL::Port() const { return SplitURLHostPort(Host).second; }

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) {
    result += '?';
    result += RawQuery;
  }
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // An absolute reference or a network-path one: only its own dot
    // segments go.  The resolved path is validly escaped, so SetPath cannot
    // fail.
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    url.RawPath.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    url.ForceQuery = ForceQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    url.RawPath.clear();
    return url;
  }
  url.Host = Host;
  url.User = User;
  url.OmitHost = OmitHost;
  (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}


Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

Result<Values> ParseQuery(std::string_view query) {
  Result<Values> r;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      if (!r.error) r.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    Result<std::string> key = QueryUnescape(piece.substr(0, eq));
    Result<std::string> value = QueryUnescape(
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key.ok() || !value.ok()) {
      if (!r.error) r.error = key.ok() ? value.error : key.error;
      continue;
    }
    r.value[key.value].push_back(std::move(value.value));
  }
  return r;
}

std::string Encode(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    std::string escaped_name = QueryEscape(name);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += escaped_name;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace velmic::net
