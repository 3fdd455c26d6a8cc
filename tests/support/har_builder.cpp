/*
 * Makes test input in two separate ways. HarText joins JSON text by hand and sends every string
 * taken from a request through J, while MakeEntry, P and C fill archive records directly and
 * involve no JSON. Nothing is shared between the two paths or kept between calls.
 */
#include "support/har_builder.h"

#include <cstdio>
#include <utility>

namespace velmic::testing {

std::string J(std::string_view s) {
  std::string out = "\"";
  // The loop variable must be unsigned: as a signed char, bytes from 0x80 up would be negative,
  // pass the test for c < 0x20 and be escaped instead of copied.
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

std::string HarText(const std::vector<HarRequest>& requests) {
  std::string out = R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)";
  for (size_t i = 0; i < requests.size(); ++i) {
    const HarRequest& e = requests[i];
    // The comma goes before each element but the first, so an empty vector still gives a valid
    // empty array.
    if (i) out += ",";
    out += R"({"startedDateTime":"2024-01-01T00:00:00Z","time":1,"request":{"method":)" +
           J(e.method) + R"(,"url":)" + J(e.url) + R"(,"httpVersion":"HTTP/1.1","headers":[)";
    for (size_t k = 0; k < e.headers.size(); ++k) {
      if (k) out += ",";
      out += R"({"name":)" + J(e.headers[k].first) + R"(,"value":)" + J(e.headers[k].second) +
             "}";
    }
    out += R"(],"cookies":[)";
    for (size_t k = 0; k < e.cookies.size(); ++k) {
      if (k) out += ",";
      out += R"({"name":)" + J(e.cookies[k].first) + R"(,"value":)" + J(e.cookies[k].second) +
             "}";
    }
    out += R"(],"queryString":[])";
    // Parameters alone are enough to open postData, and the text is then written as "". With both
    // empty the key is left out and post_mime goes unused.
    if (!e.post_text.empty() || !e.post_params.empty()) {
      out += R"(,"postData":{"mimeType":)" + J(e.post_mime) + R"(,"text":)" + J(e.post_text);
      if (!e.post_params.empty()) {
        out += R"(,"params":[)";
        for (size_t k = 0; k < e.post_params.size(); ++k) {
          if (k) out += ",";
          out += R"({"name":)" + J(e.post_params[k].first) + R"(,"value":)" +
                 J(e.post_params[k].second) + "}";
        }
        out += "]";
      }
      out += "}";
    }
    // The leading comma fits after either the queryString array or the postData object. A size of
    // -1 is HAR's way of saying that it is not known.
    out += R"(,"headersSize":-1,"bodySize":-1},"response":{"status":200,"statusText":"OK",)"
           R"("httpVersion":"HTTP/1.1","headers":[],"cookies":[],"content":{"size":0,)"
           R"("mimeType":"text/plain"},"redirectURL":"","headersSize":-1,"bodySize":-1},)"
           R"("cache":{},"timings":{"send":0,"wait":0,"receive":0}})";
  }
  return out + "]}}";
}

har::Entry MakeEntry(std::string method, std::string url, std::vector<har::NVP> headers,
                     std::vector<har::Cookie> cookies, std::string body, std::string version) {
  har::Entry e;
  e.Request.Method = std::move(method);
  e.Request.URL = std::move(url);
  e.Request.Headers = std::move(headers);
  e.Request.Cookies = std::move(cookies);
  // Only the text of the post data is set here; a caller that needs parameters adds them to the
  // returned entry.
  e.Request.PostData.Text = std::move(body);
  e.Request.HTTPVersion = std::move(version);
  return e;
}

har::PostParam P(std::string name, std::string value, std::string file_name,
                 std::string content_type) {
  har::PostParam p;
  p.Name = std::move(name);
  p.RecordedValue.text = std::move(value);
  p.RecordedFileName.text = std::move(file_name);
  p.RecordedContentType.text = std::move(content_type);
  return p;
}

har::Cookie C(std::string name, std::string value) {
  har::Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

}  // namespace velmic::testing
