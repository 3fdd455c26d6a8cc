// Feed arbitrary Set-Cookie and Cookie lines through the parsers and a jar.
// Whatever the jar hands back must be readable again as a Cookie header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/cookie_jar.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmic::net;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the URL the cookies come from; the other lines: Set-Cookie.
  size_t nl = input.find('\n');
  std::string_view url_text = input.substr(0, nl);
  std::vector<std::string> lines;
  while (nl != std::string_view::npos) {
    size_t start = nl + 1;
    nl = input.find('\n', start);
    lines.emplace_back(input.substr(start, nl == std::string_view::npos ? nl : nl - start));
  }

  std::vector<HttpCookie> set = ReadSetCookies(lines);
  std::vector<HttpCookie> plain = ReadCookies(lines);
  velmic::Result<URL> u = Parse(url_text);
  if (!u.ok()) u = Parse("http://fuzz.example/a/b");
  if (!u.ok()) std::abort();

  int64_t now = 1'700'000'000'000'000'000;
  CookieJar jar([&now] { return now; });
  jar.SetCookies(u.value, plain);
  jar.SetCookies(u.value, set);
  now += 3'600'000'000'000;
  std::vector<HttpCookie> back = jar.Cookies(u.value);
  if (back.size() > jar.Entries().size()) std::abort();

  std::string header;
  for (const HttpCookie& c : back) {
    if (!header.empty()) header += "; ";
    header += c.Name + "=" + c.Value;
  }
  // Names came through the token test and values through the value test, so
  // the header reads back to the same number of cookies (a value may hold
  // "=" but never ";").
  std::vector<HttpCookie> reread = ReadCookies({header});
  if (reread.size() != back.size()) std::abort();
  return 0;
}
