/*
 * Works out the figures of a report from a Tally and writes them as aligned text or as JSON.
 * Summarize makes one Row for the whole test, one per URL and one for the URLs beyond the limit,
 * all through MakeRow and over the same duration; the writers only read the result. Rows point
 * into the tally, so it has to live until the writing is done. WriteText turns counts and
 * latencies into strings before it prints anything, because the label width depends on the widest
 * figures of both tables. In the JSON the optional members come last and bring their own leading
 * comma.
 */
#include "report/summary.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include "base/quote.h"
#include "base/terminal_text.h"
#include "report/threshold.h"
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
  r.p95 = f.latency.Quantile(0.95);
  r.p99 = f.latency.Quantile(0.99);
  r.p999 = f.latency.Quantile(0.999);
  r.max = f.latency.max();
  r.mean = f.latency.mean();
  // A test that made no request, or whose first start equals its last end, has duration 0; the
  // rate is then 0 rather than infinity or NaN, which JSON can't express. 12 requests over 1.9 s
  // give about 6.3.
  r.rate = duration_s > 0 ? static_cast<double>(f.requests) / duration_s : 0;
  r.latency = &f.latency;
  r.figures = &f;
  r.error_kinds.assign(f.error_kinds.begin(), f.error_kinds.end());
  // Only the counts are compared, so kinds with equal counts keep the order in which
  // `f.error_kinds` lists them; an unstable sort could mix them up.
  std::stable_sort(r.error_kinds.begin(), r.error_kinds.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return r;
}

namespace {

std::string Ms(int64_t ns) { return FixedText(static_cast<double>(ns) / 1e6, 2); }

// Counts code points, not bytes. The dots take three of `width` and the head gets the odd one of
// the rest: with width 10, `keep` is 7, `head` 4 and `tail` 3, so "abcdefghijkl" becomes
// "abcd...jkl". Below 5 the text comes back uncut, so a caller that relies on the limit must pass
// 5 or more.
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
  // Continuation bytes look like 10xxxxxx, and stepping past them leaves `tb` on a lead byte. The
  // bound `hb` keeps the tail from reaching back into the head.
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
    // Empty stands for "no row seen yet"; it can't be confused with an origin, as each one holds
    // at least "://".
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
  // Unsigned, so that bytes from 0x80 up don't turn negative and pass for control characters below
  // 0x20. They go out unchanged, which keeps UTF-8 intact.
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

// Writes members only, without braces or a newline after the last one, so the caller can put "url"
// first and close the object at its own depth. "latency_ms" has to stay last: the early return for
// a row without responses would skip whatever followed it.
void JsonRow(std::ostream& out, const Row& r, const char* indent) {
  out << indent << "\"requests\": " << r.requests << ",\n";
  out << indent << "\"failures\": " << r.failures << ",\n";
  out << indent << "\"errors\": " << r.errors << ",\n";
  out << indent << "\"rate\": " << FixedText(r.rate, 3) << ",\n";
  out << indent << "\"statuses\": {";
  bool first = true;
  for (const auto& [code, n] : r.statuses) {
    // JSON keys are strings, hence the quotes around the code. Failures stand under "0" here, not
    // under "failed" as in the text.
    out << (first ? "" : ", ") << '"' << code << "\": " << n;
    first = false;
  }
  out << "},\n";
  out << indent << "\"error_kinds\": {";
  first = true;
  for (const auto& [kind, n] : r.error_kinds) {
    out << (first ? "" : ", ");
    JsonString(out, kind);
    out << ": " << n;
    first = false;
  }
  out << "},\n";
  // No response, no latency: null rather than zeros that look measured.
  if (r.latency == nullptr || r.latency->count() == 0) {
    out << indent << "\"latency_ms\": null";
    return;
  }
  out << indent << "\"latency_ms\": {\"min\": " << Ms(r.min) << ", \"mean\": "
      << FixedText(r.mean / 1e6, 3) << ", \"p50\": " << Ms(r.p50) << ", \"p90\": " << Ms(r.p90)
      << ", \"p95\": " << Ms(r.p95) << ", \"p99\": " << Ms(r.p99) << ", \"p99.9\": " << Ms(r.p999)
      << ", \"max\": " << Ms(r.max) << "}";
}

// JSON's number for a measured value: finite, with the digits the text shows.
std::string JsonNumber(double v) {
  // NaN is the one value that differs from itself, and both infinities lie outside the bounds.
  if (!(v == v) || v > 1e300 || v < -1e300) return "null";
  return FixedText(v, 3);
}

void JsonThresholds(std::ostream& out, const std::vector<Threshold>& thresholds, const Summary& s,
                    const CheckContext& context) {
  out << ",\n  \"thresholds\": [";
  bool first = true;
  for (const Judgement& j : Judge(thresholds, s, context)) {
    out << (first ? "\n" : ",\n") << "    {\"condition\": ";
    JsonString(out, j.threshold->text);
    out << ", \"url\": ";
    // The condition's own URL decides: a condition on the whole test gets null, while one on "*"
    // gets `j.url`, the URL of the row that was judged.
    if (j.threshold->url.empty()) {
      out << "null";
    } else {
      JsonString(out, j.url);
    }
    out << ", \"measured\": " << (j.measured ? JsonNumber(j.value) : "null") << ", \"shown\": ";
    JsonString(out, j.shown);
    out << ", \"passed\": " << (j.failed ? "false" : "true") << "}";
    first = false;
  }
  out << (first ? "]" : "\n  ]");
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
  // The counts are divided as doubles, since 2 / 12 in integers would be 0; here it gives
  // "16.67%".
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
  // The time from first start to last end, not the length of the window. As all rows share it, the
  // rates of the URLs and of the others add up to the total's: 2 / 1.9 and 10 / 1.9 make 12 / 1.9.
  s.duration_s = static_cast<double>(s.last_end_ns - s.first_start_ns) / 1e9;
  s.total = MakeRow("", t.total(), s.duration_s);
  // MakeRow keeps the address of `*f`, so the pointers from ByUrl must lead to figures that live
  // as long as the tally, not to temporaries.
  for (const auto& [url, f] : t.ByUrl()) s.urls.push_back(MakeRow(url, *f, s.duration_s));
  s.other = MakeRow("", t.other(), s.duration_s);
  s.expected = t.expected().text();
  s.tally = &t;
  return s;
}

namespace {

// Measures in code points because labels may go beyond ASCII. Text wider than `w` comes back
// whole, which is why WriteTable shortens a label before padding it.
std::string PadRight(std::string text, size_t w) {
  size_t n = RuneCount(text);
  if (n < w) text.append(w - n, ' ');
  return text;
}

std::string PadLeft(const std::string& text, size_t w) {
  // Bytes are enough here: heads and cells are plain ASCII.
  return text.size() < w ? std::string(w - text.size(), ' ') + text : text;
}

// `pieces` joined by `sep` after `first`, on as many lines as they need to
// fit in `width`, the lines after the first indented by `indent` blanks; a
// piece longer than a line gets one of its own.
std::string Wrapped(const std::string& first, const std::vector<std::string>& pieces,
                    const std::string& sep, size_t indent, size_t width) {
  std::string out = first, line_start_pad(indent, ' ');
  size_t used = RuneCount(first);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The separator stays with the piece before it, so a broken line ends in the comma and the
    // next one starts with a piece.
    const std::string piece = pieces[i] + (i + 1 < pieces.size() ? sep : "");
    // The separator's trailing blank may pass the edge.
    size_t need = RuneCount(piece);
    if (!piece.empty() && piece.back() == ' ') --need;
    // The first piece stays on the first line however long it is. For a test's line with a heading
    // of 10 columns and times of 57, comma and blank included, `used` is 67; "12 requests, 6.3
    // req/s" needs 22 more, and 89 is past 80, so the line breaks.
    if (i > 0 && used + need > width) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "\n" + line_start_pad;
      used = indent;
    }
    out += piece;
    used += RuneCount(piece);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// One table: a label column, then right-aligned figure columns.  The label
// column is as wide as its widest label, within `label_width`.
void WriteTable(std::ostream& out, const char* label_head, const std::vector<std::string>& head,
                const std::vector<std::string>& labels,
                const std::vector<std::vector<std::string>>& rows, size_t label_width,
                const std::function<void(size_t)>& after_row) {
  std::vector<size_t> col(head.size());
  for (size_t c = 0; c < head.size(); ++c) {
    col[c] = head[c].size();
    for (const auto& row : rows) col[c] = std::max(col[c], row[c].size());
  }
  // This blank and the one ahead of each column are the blanks LabelRoom counts; change one
  // function and the other has to follow.
  std::string line = PadRight(label_head, label_width) + ' ';
  for (size_t c = 0; c < head.size(); ++c) line += " " + PadLeft(head[c], col[c]);
  out << line << "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    line = PadRight(ShortenMiddle(labels[i], label_width), label_width) + ' ';
    for (size_t c = 0; c < head.size(); ++c) line += " " + PadLeft(rows[i][c], col[c]);
    out << line << "\n";
    // Runs once the row is written, so the callback can put lines of its own beneath it.
    if (after_row) after_row(i);
  }
}

// The room the figures of `rows` leave for a label in `width` columns: the
// widths of their columns, a blank before each and two after the label.
size_t LabelRoom(const std::vector<std::string>& head,
                 const std::vector<std::vector<std::string>>& rows, size_t width) {
  // Starts at 1 for the second blank after the label. With no cell wider than its head, the count
  // columns take 8 + 6 + 6 + 5 and a blank each, 30 in all, which leaves 50 of 80 columns.
  size_t numbers = 1;
  for (size_t c = 0; c < head.size(); ++c) {
    size_t w = head[c].size();
    for (const auto& row : rows) w = std::max(w, row[c].size());
    numbers += w + 1;
  }
  // "total" needs five; long figures take the room of long labels first.
  return width > numbers + 5 ? width - numbers : 5;
}

}  // namespace

void WriteText(const Summary& s, std::ostream& out, size_t width, bool terminal) {
  const bool other = s.other.requests > 0;
  // The other URLs' origins are not known: full URLs then.
  const std::string origin = other ? "" : CommonOrigin(s.urls);
  // `all`, `labels`, `counts` and `latencies` share one index, and the status lines look up their
  // row by it, so rows must be added to all four in the same order.
  std::vector<const Row*> all;
  std::vector<std::string> labels;
  for (const Row& r : s.urls) {
    all.push_back(&r);
    // The origin is cut off before escaping: its length is that of the raw bytes, and escaping can
    // change lengths.
    labels.push_back(CellText(r.url.substr(origin.size()), terminal));
  }
  if (other) {
    all.push_back(&s.other);
    labels.push_back(kOtherUrls);
  }
  all.push_back(&s.total);
  labels.push_back("total");

  const std::vector<std::string> count_head = {"requests", "errors", "failed", "req/s"};
  const std::vector<std::string> latency_head = {"p50",   "p90", "p95", "p99",
                                                 "p99.9", "max", "mean"};
  std::vector<std::vector<std::string>> counts, latencies;
  for (const Row* r : all) {
    counts.push_back({std::to_string(r->requests), std::to_string(r->errors),
                      std::to_string(r->failures), FixedText(r->rate, 1)});
    // Without a single response there is no latency to show.
    if (r->latency == nullptr || r->latency->count() == 0) {
      latencies.push_back(std::vector<std::string>(latency_head.size(), "-"));
    } else {
      latencies.push_back({Ms(r->p50), Ms(r->p90), Ms(r->p95), Ms(r->p99), Ms(r->p999), Ms(r->max),
                           FixedText(r->mean / 1e6, 2)});
    }
  }
  // One label width for both tables, so that they read as one.
  size_t label_width = 5;  // "total"
  for (const std::string& l : labels) label_width = std::max(label_width, RuneCount(l));
  // The table with the wider figures sets the limit for both. None of the three values is below 5,
  // so ShortenMiddle can still cut.
  label_width = std::min({label_width, LabelRoom(count_head, counts, width),
                          LabelRoom(latency_head, latencies, width)});

  // Times to the millisecond: enough to find the test again with --from/--to.
  out << "Window:   " << FormatRfc3339(s.from_ns, 3) << " to " << FormatRfc3339(s.to_ns, 3)
      << "\n";
  out << Wrapped("Test:     ",
                 {FormatRfc3339(s.first_start_ns, 3) + " to " + FormatRfc3339(s.last_end_ns, 3) +
                      " (" + FixedText(s.duration_s, 2) + " s)",
                  std::to_string(s.total.requests) + " requests, " +
                      FixedText(s.total.rate, 1) + " req/s"},
                 ", ", 10, width)
      << "\n";
  if (!origin.empty()) {
    // The heading takes 10 columns. In a narrow width the floor of 10 keeps the subtraction from
    // wrapping.
    out << "Server:   " << ShortenMiddle(CellText(origin, terminal), width > 20 ? width - 10 : 10)
        << "\n";
  }
  out << "Latency in ms from each request's start to its end; failed requests left out.\n";
  // The list as given on the command line: a terminal gets it escaped.
  const std::string_view errors = "Errors:   no response (failed) or a status outside ";
  out << errors
      << ShortenMiddle(CellText(s.expected, terminal),
                       width > errors.size() + 10 ? width - errors.size() : 10)
      << "\n\n";

  const char* label_head = origin.empty() ? "URL" : "Path";
  WriteTable(out, label_head, count_head, labels, counts, label_width, [&](size_t i) {
    const Row& r = *all[i];
    std::vector<std::string> statuses;
    // Kept as separate pieces instead of the one string of StatusCountsText, so that Wrapped can
    // break between two counts.
    for (const auto& [code, n] : r.statuses) {
      statuses.push_back((code == 0 ? std::string("failed") : std::to_string(code)) + ": " +
                         std::to_string(n));
    }
    // The last status carries the percentages, so they wrap with it.
    std::string tail = "; errors " + PercentText(r.errors, r.requests) + ", failed " +
                       PercentText(r.failures, r.requests);
    if (statuses.empty()) {
      // A row without requests has no status to carry the percentages, so they stand alone,
      // without the leading "; ".
      statuses.push_back(tail.substr(2));
    } else {
      statuses.back() += tail;
    }
    out << Wrapped("  status ", statuses, ", ", 4, width) << "\n";
  });
  out << "\n";
  WriteTable(out, label_head, latency_head, labels, latencies, label_width, nullptr);

  // The failures of the whole test by kind, with their share of its requests.
  if (!s.total.error_kinds.empty()) {
    static constexpr const char* kKindHead = "Failure";
    std::vector<std::string> kinds;
    std::vector<std::vector<std::string>> rows;
    size_t kind_width = 0;
    for (const auto& [kind, n] : s.total.error_kinds) {
      kinds.push_back(CellText(kind, terminal));
      kind_width = std::max(kind_width, RuneCount(kinds.back()));
      // The share is of all requests, not of the failures: 1 among 12 requests is 8.33%.
      rows.push_back({std::to_string(n), PercentText(n, s.total.requests)});
    }
    const std::vector<std::string> head = {"count", "share"};
    kind_width = std::min(std::max(kind_width, std::string_view(kKindHead).size()),
                          LabelRoom(head, rows, width));
    out << "\n";
    WriteTable(out, kKindHead, head, kinds, rows, kind_width, nullptr);
  }
}

void WriteJson(const Summary& s, std::ostream& out, const std::vector<Threshold>& thresholds,
               const CheckContext* context) {
  out << "{\n";
  out << "  \"format\": 1,\n";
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
  // JsonThresholds takes a reference, so kNoRunContext stands in when no context was given.
  if (!thresholds.empty()) JsonThresholds(out, thresholds, s, context ? *context : kNoRunContext);
  out << "\n}\n";
}

}  // namespace velmic::report
