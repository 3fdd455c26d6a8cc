// Writes a deterministic, browser-like HAR 1.2 archive of about the size asked
// for, pretty-printed as browsers export it.
//
//   bench_har_gen mixed|headers SIZE_MB OUT
//
// mixed:   entries with 10-20 headers and several cookies per request, and
//          response bodies of HTML, JSON (escaped) and base64 images.
// headers: many small entries: the same headers and cookies, tiny bodies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Builds the archive as text, one entry at a time, until the bytes written reach the size asked
// for. main writes a fixed head that leaves the entries array open, calls Entry for each element
// and closes the array with a fixed tail. Entry appends to a string its caller owns, taking lists
// from Headers and Cookies and body text from Html, Json or Base64. The random choices all come
// from one generator whose state is this global, so adding, removing or moving a draw changes
// everything drawn after it.
uint64_t state = 0x9E3779B97F4A7C15ull;
// A xorshift step: each shift and xor feeds the next, so their order matters. The state must not
// be zero, since zero would yield zero forever.
uint64_t Next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}
// Both ends are included: Between(10, 20) adds a remainder of 0 to 10 to 10. hi must not be below
// lo.
size_t Between(size_t lo, size_t hi) { return lo + Next() % (hi - lo + 1); }

// Headers draws an index below 30, the length of this list; change both together.
const char* kHeaderNames[] = {
    "Accept", "Accept-Encoding", "Accept-Language", "Cache-Control", "Connection",
    "Host", "Pragma", "Referer", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
    "Sec-Ch-Ua", "Sec-Ch-Ua-Mobile", "Sec-Ch-Ua-Platform", "Upgrade-Insecure-Requests",
    "User-Agent", "X-Requested-With", "Origin", "If-None-Match", "If-Modified-Since",
    "Content-Type", "Content-Length", "Date", "Server", "ETag", "Last-Modified", "Vary",
    "Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options"};
// Drawn independently of the names, so a header can carry a value that belongs to another. Some
// values hold double quotes and need Escape. The 22 in Headers is the length of this list.
const char* kValues[] = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "gzip, deflate, br, zstd", "en-US,en;q=0.9,de;q=0.7", "no-cache", "keep-alive",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "\"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\"", "?0", "\"Linux\"", "document",
    "navigate", "same-origin", "1", "W/\"5e1f-18c2b7a4e10\"", "Tue, 01 Dec 2026 10:00:00 GMT",
    "max-age=31536000; includeSubDomains", "nosniff", "SAMEORIGIN", "nginx/1.22.1",
    "application/json; charset=utf-8", "48213", "Accept-Encoding"};
// Entry and Cookies draw an index below 5, the length of this list.
const char* kHosts[] = {"shop.example.test", "cdn.example.test", "api.example.test",
                        "static.example.test", "img.example.test"};

// Escapes only the four characters the generated text can contain that JSON does not allow bare in
// a string; other control characters would pass through unchanged. The extra eighth reserved
// leaves room for the added backslashes.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// One word holds a literal backslash escape, not the accented letter itself. Put straight into the
// archive, as in a URL, it decodes to that letter; passed through Escape first, its backslash is
// doubled and the decoded body still shows the escape.
std::string Word() {
  static const char* kWords[] = {"lorem", "ipsum", "dolor", "sit", "amet", "cart", "price",
                                 "checkout", "caf\\u00e9", "item", "quantity", "total"};
  return kWords[Next() % 12];
}

// n is a lower bound for the text before the closing tags and escaping are added, so the result is
// longer than n.
std::string Html(size_t n) {
  std::string s = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Shop</title></head>\n<body>\n";
  while (s.size() < n) {
    s += "  <div class=\"item\" data-id=\"" + std::to_string(Next() % 100000) + "\">\n    <a href=\"/p/";
    s += Word() + "\">" + Word() + " " + Word() + "</a>\t<span class=\"price\">" +
         std::to_string(Next() % 1000) + ".99</span>\n  </div>\n";
  }
  return Escape(s + "</body></html>\n");
}

std::string Json(size_t n) {
  std::string s = "{\"items\":[";
  while (s.size() < n) {
    s += "{\"id\":" + std::to_string(Next() % 100000) + ",\"name\":\"" + Word() + " " + Word() +
         "\",\"price\":" + std::to_string(Next() % 1000) + ".5,\"tags\":[\"" + Word() + "\",\"" +
         Word() + "\"],\"available\":true},";
  }
  // Each item ends in a comma, so an empty object closes the array validly, even when no item was
  // added.
  s += "{}]}";
  return Escape(s);
}

// The length is rounded down to a multiple of 4, so no padding is needed: 10 gives 8 characters.
// The alphabet has nothing JSON must escape, so callers use the result as it is.
std::string Base64(size_t n) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n / 4 * 4, 'A');
  for (size_t i = 0; i < s.size(); i += 8) {
    uint64_t r = Next();
    // One draw serves eight characters at 6 bits each, 48 of its 64 bits. The second bound matters
    // when the length is not a multiple of 8: with 12, the last round writes only 4.
    for (size_t j = 0; j < 8 && i + j < s.size(); ++j) s[i + j] = kB64[(r >> (j * 6)) & 63];
  }
  return s;
}

std::string In(int level) { return std::string(static_cast<size_t>(level) * 2, ' '); }

// Appends a JSON array whose opening bracket follows the key on the caller's line. level is the
// indentation of the line holding that key, and the closing bracket returns to it. No comma or
// newline follows, so the caller must add what comes next.
void Headers(std::string& o, int level, size_t count) {
  o += "[\n";
  for (size_t i = 0; i < count; ++i) {
    o += In(level + 1) + "{\n" + In(level + 2) + "\"name\": \"" + kHeaderNames[Next() % 30] +
         "\",\n" + In(level + 2) + "\"value\": \"" + Escape(kValues[Next() % 22]) + "\"\n" +
         In(level + 1) + (i + 1 < count ? "},\n" : "}\n");
  }
  o += In(level) + "]";
}

// Follows the same layout contract as Headers.
void Cookies(std::string& o, int level, size_t count) {
  o += "[\n";
  for (size_t i = 0; i < count; ++i) {
    o += In(level + 1) + "{\n";
    o += In(level + 2) + "\"name\": \"c" + std::to_string(Next() % 1000) + "\",\n";
    // The drawn length is rounded down by Base64, so 13 gives 12 characters.
    o += In(level + 2) + "\"value\": \"" + Base64(Between(8, 64)) + "\",\n";
    o += In(level + 2) + "\"path\": \"/\",\n";
    o += In(level + 2) + "\"domain\": \"." + kHosts[Next() % 5] + "\",\n";
    o += In(level + 2) + "\"expires\": \"2027-06-01T10:00:00.000Z\",\n";
    o += In(level + 2) + "\"httpOnly\": " + (Next() % 2 ? "true" : "false") + ",\n";
    o += In(level + 2) + "\"secure\": true\n";
    o += In(level + 1) + (i + 1 < count ? "},\n" : "}\n");
  }
  o += In(level) + "]";
}

// Appends one entry without a separator after it; main puts the comma between entries. n numbers
// the entry and makes its URL path differ from the others. In mixed mode the body is large and of
// one of three kinds, otherwise it is a small JSON text.
void Entry(std::string& o, bool mixed, size_t n) {
  // The entries key sits at level 2 in the head main writes, so its elements start at level 3, six
  // spaces in.
  const int L = 3;
  std::string host = kHosts[Next() % 5];
  std::string url = "https://" + host + "/" + Word() + "/" + std::to_string(n) + "?q=" + Word() + "&page=" + std::to_string(Next() % 50);
  o += In(L) + "{\n";
  o += In(L + 1) + "\"_initiator\": {\n" + In(L + 2) + "\"type\": \"parser\",\n" + In(L + 2) +
       "\"url\": \"https://" + host + "/\",\n" + In(L + 2) + "\"lineNumber\": " +
       std::to_string(Next() % 400) + "\n" + In(L + 1) + "},\n";
  o += In(L + 1) + "\"_priority\": \"High\",\n" + In(L + 1) + "\"_resourceType\": \"fetch\",\n";
  o += In(L + 1) + "\"cache\": {},\n" + In(L + 1) + "\"connection\": \"" + std::to_string(Next() % 90000) + "\",\n";
  o += In(L + 1) + "\"pageref\": \"page_1\",\n";
  o += In(L + 1) + "\"request\": {\n";
  // Any nonzero remainder gives GET, so about four requests in five are GETs.
  o += In(L + 2) + "\"method\": \"" + (Next() % 5 ? "GET" : "POST") + "\",\n";
  o += In(L + 2) + "\"url\": \"" + url + "\",\n";
  o += In(L + 2) + "\"httpVersion\": \"HTTP/1.1\",\n";
  o += In(L + 2) + "\"headers\": ";
  Headers(o, L + 2, Between(10, 20));
  o += ",\n" + In(L + 2) + "\"queryString\": [\n" + In(L + 3) + "{\n" + In(L + 4) + "\"name\": \"q\",\n" +
       In(L + 4) + "\"value\": \"" + Word() + "\"\n" + In(L + 3) + "}\n" + In(L + 2) + "],\n";
  o += In(L + 2) + "\"cookies\": ";
  Cookies(o, L + 2, Between(3, 6));
  o += ",\n" + In(L + 2) + "\"headersSize\": " + std::to_string(Between(300, 2000)) + ",\n";
  o += In(L + 2) + "\"bodySize\": 0\n" + In(L + 1) + "},\n";
  o += In(L + 1) + "\"response\": {\n";
  o += In(L + 2) + "\"status\": 200,\n" + In(L + 2) + "\"statusText\": \"OK\",\n";
  o += In(L + 2) + "\"httpVersion\": \"HTTP/1.1\",\n" + In(L + 2) + "\"headers\": ";
  Headers(o, L + 2, Between(10, 20));
  o += ",\n" + In(L + 2) + "\"cookies\": ";
  Cookies(o, L + 2, Between(1, 3));
  o += ",\n" + In(L + 2) + "\"content\": {\n";
  std::string text, mime, encoding;
  if (mixed) {
    // Only the base64 case sets encoding; for the others it stays empty and the field is left out
    // below.
    switch (Next() % 3) {
      case 0: text = Html(Between(2000, 60000)); mime = "text/html"; break;
      case 1: text = Json(Between(1000, 30000)); mime = "application/json"; break;
      default: text = Base64(Between(2000, 120000)); mime = "image/png"; encoding = "base64"; break;
    }
  } else {
    text = Json(Between(20, 200));
    mime = "application/json";
  }
  o += In(L + 3) + "\"size\": " + std::to_string(text.size()) + ",\n";
  o += In(L + 3) + "\"mimeType\": \"" + mime + "\",\n";
  // The text is already escaped or plain base64; escaping it here would double its backslashes. No
  // comma is written yet, because encoding may or may not follow.
  o += In(L + 3) + "\"text\": \"" + text + "\"";
  if (!encoding.empty()) o += ",\n" + In(L + 3) + "\"encoding\": \"" + encoding + "\"";
  o += "\n" + In(L + 2) + "},\n";
  o += In(L + 2) + "\"redirectURL\": \"\",\n" + In(L + 2) + "\"headersSize\": " + std::to_string(Between(200, 900)) + ",\n";
  // Stands for a compressed transfer: a text of 3000 characters gives a body of 1000 and, with 400
  // added, a transfer size of 1400.
  o += In(L + 2) + "\"bodySize\": " + std::to_string(text.size() / 3) + ",\n";
  o += In(L + 2) + "\"_transferSize\": " + std::to_string(text.size() / 3 + 400) + ",\n";
  o += In(L + 2) + "\"_error\": null\n" + In(L + 1) + "},\n";
  o += In(L + 1) + "\"serverIPAddress\": \"127.0.0.1\",\n";
  // Adding 10 keeps the seconds at two digits, 10 to 59, so the timestamp stays well formed; entry
  // 50 starts over at 10.
  o += In(L + 1) + "\"startedDateTime\": \"2026-12-01T10:00:" + std::to_string(10 + n % 50) + ".123Z\",\n";
  o += In(L + 1) + "\"time\": " + std::to_string(Next() % 900) + ".371,\n";
  o += In(L + 1) + "\"timings\": {\n" + In(L + 2) + "\"blocked\": 1.5,\n" + In(L + 2) + "\"dns\": -1,\n" +
       In(L + 2) + "\"ssl\": -1,\n" + In(L + 2) + "\"connect\": -1,\n" + In(L + 2) + "\"send\": 0.2,\n" +
       In(L + 2) + "\"wait\": 42.1,\n" + In(L + 2) + "\"receive\": 3.3\n" + In(L + 1) + "}\n";
  o += In(L) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  // strcmp returns nonzero on a difference, so this rejects a mode that matches neither word.
  if (argc != 4 || (std::strcmp(argv[1], "mixed") && std::strcmp(argv[1], "headers"))) {
    std::fprintf(stderr, "usage: %s mixed|headers SIZE_MB OUT\n", argv[0]);
    return 2;
  }
  bool mixed = std::strcmp(argv[1], "mixed") == 0;
  // Megabytes of 1048576 bytes: 2 becomes 2097152.
  size_t want = static_cast<size_t>(std::atol(argv[2])) << 20;
  FILE* f = std::fopen(argv[3], "wb");
  if (!f) {
    std::perror(argv[3]);
    return 1;
  }
  std::string head =
      "{\n  \"log\": {\n    \"version\": \"1.2\",\n    \"creator\": {\n      \"name\": \"WebInspector\",\n"
      "      \"version\": \"537.36\"\n    },\n    \"pages\": [\n      {\n        \"startedDateTime\": "
      "\"2026-12-01T10:00:00.000Z\",\n        \"id\": \"page_1\",\n        \"title\": \"Shop\",\n"
      "        \"pageTimings\": {\n          \"onContentLoad\": 412.3,\n          \"onLoad\": 733.9\n"
      "        }\n      }\n    ],\n    \"entries\": [\n";
  std::fwrite(head.data(), 1, head.size(), f);
  size_t written = head.size();
  std::string o;
  // The size is checked before each entry, so the file ends up larger than asked by up to one
  // entry plus the tail. A size of 0 writes no entry and leaves a valid empty array.
  for (size_t n = 0; written < want; ++n) {
    o.clear();
    // The comma goes before every entry but the first, so the last needs no special case.
    if (n) o += ",\n";
    Entry(o, mixed, n);
    std::fwrite(o.data(), 1, o.size(), f);
    written += o.size();
  }
  std::string tail = "\n    ]\n  }\n}\n";
  std::fwrite(tail.data(), 1, tail.size(), f);
  // fclose writes out what is still buffered, so a full disk may show only here; its failure
  // becomes exit status 1.
  return std::fclose(f) == 0 ? 0 : 1;
}
