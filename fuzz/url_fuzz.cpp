// Parse arbitrary text as a URL; every text form of a parsed URL must work,
// and String() must give text that parses again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmic::net;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the URL, the rest (if any) a reference to resolve.
  size_t nl = input.find('\n');
  std::string_view base_text = input.substr(0, nl);
  std::string_view ref_text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  velmic::Result<URL> base = Parse(base_text);
  if (!base.ok()) {
    Check(!base.error.message().empty());
    return 0;
  }
  const URL& u = base.value;
  std::string text = u.String();
  (void)u.EscapedPath();
  (void)u.EscapedFragment();
  (void)u.RequestURI();
  (void)u.Hostname();
  (void)u.Port();
  std::string redacted = u.Redacted();
  if (u.User && u.User->PasswordSet && !u.User->Password.empty() &&
      u.User->Password != "xxxxx") {
    Check(redacted != text);
  }

  velmic::Result<URL> again = Parse(text);
  Check(again.ok());
  Check(again.value.String() == text);
  // The path survives, except that String() puts "/." before a path that
  // would read as an authority and "./" before one that would read as a
  // scheme.
  Check(again.value.Path == u.Path || again.value.Path == "/." + u.Path ||
        again.value.Path == "./" + u.Path);
  Check(again.value.Host == u.Host);

  velmic::Result<URL> ref = Parse(ref_text);
  if (ref.ok()) {
    URL resolved = u.ResolveReference(ref.value);
    (void)resolved.String();
    (void)resolved.RequestURI();
  }

  velmic::Result<Values> q = ParseQuery(u.RawQuery);
  std::string encoded = Encode(q.value);
  velmic::Result<Values> q2 = ParseQuery(encoded);
  Check(q2.ok());
  Check(q2.value == q.value);
  velmic::Result<std::string> un = QueryUnescape(QueryEscape(input));
  Check(un.ok() && un.value == input);
  return 0;
}
