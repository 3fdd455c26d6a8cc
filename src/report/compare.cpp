/*
 * Turns the rows of two run summaries into comparable figures, pairs them by URL and writes the
 * pairs with their changes in three forms. `Compare` builds the `Comparison` first; the text, JSON
 * and HTML writers then read it without changing it. They share one column order: an index below 4
 * is a latency, 4 the rate and 5 the errors, and the helpers pick unit, decimals and kind of
 * change by it. Figures stay in nanoseconds and fractions until a writer formats them. A missing
 * run or an unknown figure becomes "-" in text and HTML and null in JSON.
 */
#include "report/compare.h"

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "report/histogram.h"
#include "report/svg.h"

namespace velmic::report {

namespace {

// The order must match the cases of `Field`, the name tables in `JsonFigures` and `JsonChange`,
// and index tests such as `i < 4`; a column put in the middle shifts them together.
constexpr size_t kColumns = 6;
const char* const kHeads[kColumns] = {"p50", "p90", "p95", "p99", "req/s", "errors"};

// With no response there is no latency to show. The test also covers a row of no requests (0 ==
// 0), so neither case reads as a measured 0 ms.
std::optional<double> Latency(const Row& r, int64_t value) {
  if (r.requests == r.failures) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<double> Field(const Compared& c, size_t i) {
  switch (i) {
    case 0:
      return c.p50;
    case 1:
      return c.p90;
    case 2:
      return c.p95;
    case 3:
      return c.p99;
    case 4:
      return c.rate;
    default:
      return c.errors;
  }
}

// A figure as the text shows it: latencies in ms, the rate per second,
// errors in percent.
std::string FigureText(std::optional<double> v, size_t i) {
  if (!v) return "-";
  // 1234567 ns becomes "1.23"; below, an error fraction of 0.0125 becomes "1.25%".
  if (i < 4) return FixedText(*v / 1e6, 2);
  if (i == 4) return FixedText(*v, 1);
  return FixedText(*v * 100, 2) + "%";
}

std::string Signed(double v, int decimals) { return (v >= 0 ? "+" : "") + FixedText(v, decimals); }

// The change of column `i`: relative in percent, errors in percentage points.
std::string ChangeText(const ComparedRow& r, size_t i) {
  if (!r.baseline || !r.run) return "-";
  // From 1 % to 1.5 % errors this gives "+0.50pp", where a relative change would read as 50 %.
  if (i == 5) return Signed((r.run->errors - r.baseline->errors) * 100, 2) + "pp";
  std::optional<double> d = RelativeChange(Field(*r.baseline, i), Field(*r.run, i));
  if (!d) return "-";
  // The baseline was 0 and this run is not, so there is no finite percentage to format.
  if (std::isinf(*d)) return "+inf%";
  return Signed(*d * 100, 1) + "%";
}

// Long URLs lose their middle, so that a line stays within 80 columns.
std::string Label(const std::string& url) {
  if (url.empty()) return "total";
  if (url.size() <= 78) return url;
  // 37 + 3 + 38 = 78 characters, the same as the longest URL kept whole.
  return url.substr(0, 37) + "..." + url.substr(url.size() - 38);
}

std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

void TextLines(const ComparedRow& r, std::ostream& out) {
  out << Label(r.url) << "\n";
  const struct {
    const char* name;
    const std::optional<Compared>* figures;
  } lines[] = {{"  baseline", &r.baseline}, {"  this run", &r.run}};
  for (const auto& line : lines) {
    std::string text = line.name;
    // The label column of 14 plus six columns of 10 makes 74, in step with the heading line in
    // `WriteComparisonText`.
    text.resize(14, ' ');
    for (size_t i = 0; i < kColumns; ++i) {
      text += Pad(*line.figures ? FigureText(Field(**line.figures, i), i) : "-", 10);
    }
    out << text << "\n";
  }
  std::string text = "  change";
  text.resize(14, ' ');
  for (size_t i = 0; i < kColumns; ++i) text += Pad(ChangeText(r, i), 10);
  out << text << "\n";
}

void JsonNumber(std::ostream& out, std::optional<double> v, int decimals) {
  // JSON has no way to write infinity, so a change from a zero baseline is null just like an
  // unknown one.
  if (!v || std::isinf(*v)) {
    out << "null";
  } else {
    out << FixedText(*v, decimals);
  }
}

void JsonFigures(std::ostream& out, const std::optional<Compared>& c) {
  if (!c) {
    out << "null";
    return;
  }
  const char* const names[kColumns] = {"p50_ms", "p90_ms", "p95_ms",
                                       "p99_ms", "rate",   "errors_pct"};
  out << "{";
  for (size_t i = 0; i < kColumns; ++i) {
    std::optional<double> v = Field(*c, i);
    // `v` is a copy, so scaling it to ms, or to percent below, leaves the comparison as it was for
    // the other writers.
    if (v && i < 4) *v /= 1e6;
    if (v && i == 5) *v *= 100;
    out << (i ? ", " : "") << '"' << names[i] << "\": ";
    JsonNumber(out, v, i < 4 ? 2 : 3);
  }
  out << "}";
}

void JsonChange(std::ostream& out, const ComparedRow& r) {
  if (!r.baseline || !r.run) {
    out << "null";
    return;
  }
  const char* const names[kColumns] = {"p50_pct", "p90_pct",  "p95_pct",
                                       "p99_pct", "rate_pct", "errors_pp"};
  out << "{";
  for (size_t i = 0; i < kColumns; ++i) {
    std::optional<double> d =
        i == 5 ? std::optional<double>((r.run->errors - r.baseline->errors) * 100)
               : RelativeChange(Field(*r.baseline, i), Field(*r.run, i));
    // The errors are already in points. An infinite change stays infinite when multiplied and ends
    // up as null.
    if (d && i < 5) *d *= 100;
    out << (i ? ", " : "") << '"' << names[i] << "\": ";
    JsonNumber(out, d, i == 5 ? 3 : 1);
  }
  out << "}";
}

// Ends without a comma or newline, so that the caller can close the object as its own indentation
// needs.
void JsonRowOf(std::ostream& out, const ComparedRow& r, const char* indent) {
  out << indent << "\"baseline\": ";
  JsonFigures(out, r.baseline);
  out << ",\n" << indent << "\"run\": ";
  JsonFigures(out, r.run);
  out << ",\n" << indent << "\"change\": ";
  JsonChange(out, r);
}

}  // namespace

Compared ComparedOf(const Row& r) {
  Compared c;
  c.p50 = Latency(r, r.p50);
  c.p90 = Latency(r, r.p90);
  c.p95 = Latency(r, r.latency ? r.latency->Quantile(0.95) : 0);
  c.p99 = Latency(r, r.p99);
  c.rate = r.rate;
  // A row without requests counts as 0 errors, which avoids dividing by zero.
  c.errors = r.requests ? static_cast<double>(r.errors) / static_cast<double>(r.requests) : 0;
  return c;
}

std::optional<double> RelativeChange(std::optional<double> base, std::optional<double> now) {
  if (!base || !now) return std::nullopt;
  // 0 to 0 is no change; 0 to something has no finite ratio.
  if (*base == 0) return *now == 0 ? 0 : std::numeric_limits<double>::infinity();
  return (*now - *base) / *base;
}

Comparison Compare(const std::string& baseline_id, const Summary& baseline, const Summary& run) {
  Comparison c;
  c.baseline_id = baseline_id;
  std::map<std::string, ComparedRow> rows;
  for (const Row& r : baseline.urls) {
    // Indexing creates the entry when it is new. A URL found in one run keeps the other side
    // empty, and one found in both ends up in a single row.
    rows[r.url].url = r.url;
    rows[r.url].baseline = ComparedOf(r);
  }
  for (const Row& r : run.urls) {
    rows[r.url].url = r.url;
    rows[r.url].run = ComparedOf(r);
  }
  // The map iterates in ascending byte order of the URL, which gives `urls` its order.
  for (auto& [url, row] : rows) c.urls.push_back(std::move(row));
  c.total.baseline = ComparedOf(baseline.total);
  c.total.run = ComparedOf(run.total);
  return c;
}

void WriteComparisonText(const Comparison& c, std::ostream& out) {
  out << "\nCompared with the baseline, run " << c.baseline_id << "\n";
  out << "Latency in ms; change in percent, errors in percentage points (pp).\n\n";
  std::string head(14, ' ');
  for (const char* h : kHeads) head += Pad(h, 10);
  out << head << "\n";
  for (const ComparedRow& r : c.urls) TextLines(r, out);
  TextLines(c.total, out);
}

void WriteComparisonJson(const Comparison& c, std::ostream& out) {
  out << "  \"comparison\": {\n    \"baseline\": ";
  WriteJsonString(out, c.baseline_id);
  out << ",\n    \"total\": {\n";
  JsonRowOf(out, c.total, "      ");
  out << "\n    },\n    \"urls\": [";
  for (size_t i = 0; i < c.urls.size(); ++i) {
    out << (i ? ",\n" : "\n") << "      {\n        \"url\": ";
    WriteJsonString(out, c.urls[i].url);
    out << ",\n";
    JsonRowOf(out, c.urls[i], "        ");
    out << "\n      }";
  }
  // An empty list closes on the same line as "[", a filled one on a line of its own.
  out << (c.urls.empty() ? "]" : "\n    ]") << "\n  }";
}

std::string ComparisonHtml(const Comparison& c) {
  std::ostringstream out;
  out << "<h2 id=\"comparison\">Compared with the baseline, run " << EscapeMarkup(c.baseline_id)
      << "</h2>\n<table class=\"urls\" id=\"comparison-table\">\n<tr><th>URL</th><th></th>";
  for (const char* h : kHeads) out << "<th>" << h << (h[0] == 'p' ? " (ms)" : "") << "</th>";
  out << "</tr>\n";
  std::vector<const ComparedRow*> rows;
  for (const ComparedRow& r : c.urls) rows.push_back(&r);
  // The total comes last; its empty `url` is what makes it show as "total".
  rows.push_back(&c.total);
  for (const ComparedRow* r : rows) {
    // A null `figures` marks the change line; an empty optional behind the pointer marks a run
    // without this URL.
    const struct {
      const char* name;
      const std::optional<Compared>* figures;
    } lines[] = {{"baseline", &r->baseline}, {"this run", &r->run}, {"change", nullptr}};
    bool first = true;
    for (const auto& line : lines) {
      out << "<tr>";
      // The URL cell spans the three lines, so the second and third leave it out to keep the
      // columns aligned.
      if (first)
        out << "<td rowspan=\"3\">" << EscapeMarkup(r->url.empty() ? "total" : r->url) << "</td>";
      first = false;
      out << "<td>" << line.name << "</td>";
      for (size_t i = 0; i < kColumns; ++i) {
        const std::string v = line.figures == nullptr ? ChangeText(*r, i)
                              : *line.figures         ? FigureText(Field(**line.figures, i), i)
                                                      : "-";
        out << "<td>" << EscapeMarkup(v) << "</td>";
      }
      out << "</tr>\n";
    }
  }
  out << "</table>\n";
  return std::move(out).str();
}

}  // namespace velmic::report
