#include "report/summary.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/quote.h"
#include "base/terminal_text.h"
#include "report/time_text.h"

namespace velmic::report {

Row MakeRow(std::string url, const Figures& f, double duration_s) {
  Row r;
  r.url = std::move(url);
  r.requests = f.requests;
  r.failures = f.failures;
  r.errors = f.errors;
  r.statuses = f.statuses;
  r.min = f.latency.min();
  r.p50 = f.latency.Quantile(0.50);
  r.p90 = f.latency.Quantile(0.90);
  r.p99 = f.latency.Quantile(0.99);
  r.p999 = f.latency.Quantile(0.999);
  r.max = f.latency.max();
  r.mean = f.latency.mean();
  r.rate = duration_s > 0 ? static_cast<double>(f.requests) / duration_s : 0;
  r.latency = &f.latency;
  r.figures = &f;
  return r;
}

namespace {

std::string Ms(int64_t ns) { return FixedText(static_cast<double>(ns) / 1e6, 2); }

std::string ShortenMiddle(const std::string& s, size_t width) {
  if (RuneCount(s) <= width || width < 5) return s;
  // Cut on bytes, then step back to a code point boundary on each side.
  size_t keep = width - 3;
  size_t head = (keep + 1) / 2, tail = keep - head;
  size_t hb = 0, count = 0;
  while (hb < s.size() && count < head) {
    ++hb;
    while (hb < s.size() && (static_cast<unsigned char>(s[hb]) & 0xC0) == 0x80) ++hb;
    ++count;
  }
  size_t tb = s.size();
  count = 0;
  while (tb > hb && count < tail) {
    --tb;
    while (tb > hb && (static_cast<unsigned char>(s[tb]) & 0xC0) == 0x80) --tb;
    ++count;
  }
  return s.substr(0, hb) + "..." + s.substr(tb);
}

// "scheme://host[:port]" when every URL starts with the same one followed by
// a path, so the table can show paths alone; "" otherwise.
std::string CommonOrigin(const std::vector<Row>& rows) {
  std::string origin;
  for (const Row& r : rows) {
    size_t scheme = r.url.find("://");
    if (scheme == std::string::npos) return "";
    size_t path = r.url.find('/', scheme + 3);
    if (path == std::string::npos) return "";
    std::string_view mine(r.url.data(), path);
    if (origin.empty()) {
      origin = std::string(mine);
    } else if (mine != origin) {
      return "";
    }
  }
  return origin;
}


void JsonString(std::ostream& out, std::string_view s) {
  out << '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out << buf;
        } else {
          out << static_cast<char>(c);
        }
    }
  }
  out << '"';
}

void JsonRow(std::ostream& out, const Row& r, const char* indent) {
  out << indent << "\"requests\": " << r.requests << ",\n";
  out << indent << "\"failures\": " << r.failures << ",\n";
  out << indent << "\"errors\": " << r.errors << ",\n";
  out << indent << "\"rate\": " << FixedText(r.rate, 3) << ",\n";
  out << indent << "\"statuses\": {";
  bool first = true;
  for (const auto& [code, n] : r.statuses) {
    out << (first ? "" : ", ") << '"' << code << "\": " << n;
    first = false;
  }
  out << "},\n";
  out << indent << "\"latency_ms\": {\"min\": " << Ms(r.min) << ", \"mean\": "
      << FixedText(r.mean / 1e6, 3) << ", \"p50\": " << Ms(r.p50) << ", \"p90\": " << Ms(r.p90)
      << ", \"p99\": " << Ms(r.p99) << ", \"p99.9\": " << Ms(r.p999) << ", \"max\": " << Ms(r.max)
      << "}";
}

}  // namespace

void WriteJsonString(std::ostream& out, std::string_view s) { JsonString(out, s); }

std::string FixedText(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string StatusCountsText(const std::map<int64_t, uint64_t>& statuses) {
  std::string out;
  for (const auto& [code, n] : statuses) {
    if (!out.empty()) out += ", ";
    out += code == 0 ? std::string("failed") : std::to_string(code);
    out += ": " + std::to_string(n);
  }
  return out;
}

std::string PercentText(uint64_t part, uint64_t whole) {
  return FixedText(whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0, 2) +
         "%";
}

Summary Summarize(const Tally& t, int64_t from_ns, int64_t to_ns) {
  Summary s;
  s.from_ns = from_ns;
  s.to_ns = to_ns;
  // A test that made no request (no workers, no time) measured nothing:
  // it is dated by its window, not by the epoch.
  const bool any = t.total().requests > 0;
  s.first_start_ns = any ? t.total().first_start_ns : from_ns;
  s.last_end_ns = any ? t.total().last_end_ns : from_ns;
  s.duration_s = static_cast<double>(s.last_end_ns - s.first_start_ns) / 1e9;
  s.total = MakeRow("", t.total(), s.duration_s);
  for (const auto& [url, f] : t.ByUrl()) s.urls.push_back(MakeRow(url, *f, s.duration_s));
  s.other = MakeRow("", t.other(), s.duration_s);
  s.expected = t.expected().text();
  s.tally = &t;
  return s;
}

void WriteText(const Summary& s, std::ostream& out, size_t width, bool terminal) {
  static const char* const kHead[] = {"requests", "errors", "failed", "req/s", "p50",
                                      "p90",      "p99",    "p99.9",  "max"};
  constexpr size_t kCols = 9;
  const bool other = s.other.requests > 0;
  // The other URLs' origins are not known: full URLs then.
  const std::string origin = other ? "" : CommonOrigin(s.urls);
  auto cells = [](const Row& r) {
    return std::vector<std::string>{std::to_string(r.requests), std::to_string(r.errors),
                                    std::to_string(r.failures), FixedText(r.rate, 1),
                                    Ms(r.p50),
                                    Ms(r.p90),                  Ms(r.p99),
                                    Ms(r.p999),                 Ms(r.max)};
  };
  std::vector<std::vector<std::string>> rows;
  for (const Row& r : s.urls) rows.push_back(cells(r));
  if (other) rows.push_back(cells(s.other));
  rows.push_back(cells(s.total));

  size_t col[kCols];
  size_t numbers = 0;
  for (size_t c = 0; c < kCols; ++c) {
    col[c] = std::string_view(kHead[c]).size();
    for (const auto& row : rows) col[c] = std::max(col[c], row[c].size());
    numbers += col[c] + 1;
  }
  numbers += 1;  // two blanks after the URL column
  std::vector<std::string> labels;
  labels.reserve(s.urls.size());
  for (const Row& r : s.urls) labels.push_back(CellText(r.url.substr(origin.size()), terminal));
  size_t url_width = 5;  // "total"
  for (const std::string& l : labels) url_width = std::max(url_width, RuneCount(l));
  if (other) url_width = std::max(url_width, std::string_view(kOtherUrls).size());
  size_t room = width > numbers + 10 ? width - numbers : 10;
  url_width = std::min(url_width, room);

  auto pad_right = [](std::string text, size_t w) {
    size_t n = RuneCount(text);
    if (n < w) text.append(w - n, ' ');
    return text;
  };
  auto pad_left = [](const std::string& text, size_t w) {
    return text.size() < w ? std::string(w - text.size(), ' ') + text : text;
  };

  // Times to the millisecond: enough to find the test again with --from/--to.
  out << "Window:   " << FormatRfc3339(s.from_ns, 3) << " to " << FormatRfc3339(s.to_ns, 3)
      << "\n";
  out << "Test:     " << FormatRfc3339(s.first_start_ns, 3) << " to "
      << FormatRfc3339(s.last_end_ns, 3) << " (" << FixedText(s.duration_s, 2) << " s), "
      << s.total.requests << " requests, " << FixedText(s.total.rate, 1) << " req/s\n";
  if (!origin.empty()) out << "Server:   " << CellText(origin, terminal) << "\n";
  out << "Latency in ms from each request's start to its end; failed requests left out.\n";
  // The list as given on the command line: a terminal gets it escaped.
  out << "Errors:   no response (failed) or a status outside " << CellText(s.expected, terminal)
      << "\n\n";

  std::string head = pad_right(origin.empty() ? "URL" : "Path", url_width);
  head += ' ';
  for (size_t c = 0; c < kCols; ++c) head += " " + pad_left(kHead[c], col[c]);
  out << head << "\n";
  auto line = [&](const std::string& label, const std::vector<std::string>& row, const Row& r) {
    std::string text = pad_right(ShortenMiddle(label, url_width), url_width);
    text += ' ';
    for (size_t c = 0; c < kCols; ++c) text += " " + pad_left(row[c], col[c]);
    out << text << "\n";
    out << "  status " << StatusCountsText(r.statuses) << "; errors "
        << PercentText(r.errors, r.requests) << ", failed " << PercentText(r.failures, r.requests)
        << "\n";
  };
  for (size_t i = 0; i < s.urls.size(); ++i) line(labels[i], rows[i], s.urls[i]);
  if (other) line(kOtherUrls, rows[s.urls.size()], s.other);
  line("total", rows.back(), s.total);
}

void WriteJson(const Summary& s, std::ostream& out) {
  out << "{\n";
  out << "  \"window\": {\"from\": \"" << FormatRfc3339(s.from_ns) << "\", \"to\": \""
      << FormatRfc3339(s.to_ns) << "\"},\n";
  out << "  \"first_start\": \"" << FormatRfc3339(s.first_start_ns) << "\",\n";
  out << "  \"last_end\": \"" << FormatRfc3339(s.last_end_ns) << "\",\n";
  out << "  \"duration_s\": " << FixedText(s.duration_s, 6) << ",\n";
  out << "  \"total\": {\n";
  JsonRow(out, s.total, "    ");
  out << "\n  },\n  \"urls\": [";
  for (size_t i = 0; i < s.urls.size(); ++i) {
    out << (i ? ",\n" : "\n") << "    {\n      \"url\": ";
    JsonString(out, s.urls[i].url);
    out << ",\n";
    JsonRow(out, s.urls[i], "      ");
    out << "\n    }";
  }
  out << (s.urls.empty() ? "]" : "\n  ]");
  if (s.other.requests > 0) {
    out << ",\n  \"other_urls\": {\n";
    JsonRow(out, s.other, "    ");
    out << "\n  }";
  }
  out << "\n}\n";
}

}  // namespace velmic::report
