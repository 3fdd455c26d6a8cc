#include "support/har_builder.h"

#include <cstdio>
#include <utility>

namespace velmic::testing {

std::string J(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

har::Entry MakeEntry(std::string method, std::string url, std::vector<har::NVP> headers,
                     std::vector<har::Cookie> cookies, std::string body, std::string version) {
  har::Entry e;
  e.Request.Method = std::move(method);
  e.Request.URL = std::move(url);
  e.Request.Headers = std::move(headers);
  e.Request.Cookies = std::move(cookies);
  e.Request.PostData.Text = std::move(body);
  e.Request.HTTPVersion = std::move(version);
  return e;
}

har::Cookie C(std::string name, std::string value) {
  har::Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

}  // namespace velmic::testing
