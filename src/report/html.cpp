// The HTML form of a report: one page with its style and its charts inline,
// so it can be mailed, archived by CI or opened with no network at all.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "report/summary.h"
#include "report/time_text.h"

namespace velmic::report {

namespace {

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Num(double v, int decimals = 2) { return FixedText(v, decimals); }

// A round step giving about `target` ticks over [0, top].
double NiceStep(double top, int target) {
  if (top <= 0) return 1;
  double raw = top / target;
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double f = raw / mag;
  double nice = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  return nice * mag;
}

std::string Tick(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e12) return Num(v, 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

struct Series {
  std::string name;
  std::string color;
  std::vector<std::pair<double, double>> points;  // x, y
};

constexpr int kW = 760, kH = 280, kLeft = 64, kRight = 130, kTop = 34, kBottom = 44;

// A chart with axes, ticks, labels and a legend: one polyline per series,
// or, when `bar_factor` is above 1 (log scale only), a bar per point from
// x / bar_factor to x * bar_factor.
void Chart(std::string& out, const std::string& id, const std::string& title,
           const std::string& xlabel, const std::string& ylabel,
           const std::vector<Series>& series, bool log_x = false, double bar_factor = 0) {
  double xmin = 0, xmax = 1, ymax = 0;
  bool first = true;
  for (const Series& s : series) {
    for (auto [x, y] : s.points) {
      if (first) {
        xmin = xmax = x;
        first = false;
      }
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
      ymax = std::max(ymax, y);
    }
  }
  if (!log_x) xmin = std::min(xmin, 0.0);
  if (bar_factor > 1) {
    xmin /= bar_factor;
    xmax *= bar_factor;
  }
  if (xmax <= xmin) xmax = xmin + 1;
  double ystep = NiceStep(ymax > 0 ? ymax : 1, 5);
  double ytop = std::ceil((ymax > 0 ? ymax : 1) / ystep) * ystep;
  const double pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  auto lx = [&](double x) { return log_x ? std::log10(std::max(x, 1e-9)) : x; };
  const double x0 = lx(xmin), x1 = lx(xmax) > lx(xmin) ? lx(xmax) : lx(xmin) + 1;
  auto px = [&](double x) { return kLeft + (lx(x) - x0) / (x1 - x0) * pw; };
  auto py = [&](double y) { return kTop + ph - y / ytop * ph; };

  out += "<figure><svg class=\"chart\" id=\"" + id + "\" viewBox=\"0 0 " + std::to_string(kW) +
         " " + std::to_string(kH) + "\" width=\"" + std::to_string(kW) + "\" height=\"" +
         std::to_string(kH) + "\" role=\"img\" aria-label=\"" + Escape(title) + "\">\n";
  out += "<text class=\"title\" x=\"" + std::to_string(kLeft) + "\" y=\"20\">" + Escape(title) +
         "</text>\n";
  // Grid and y ticks.
  for (double y = 0; y <= ytop + ystep / 2; y += ystep) {
    std::string yy = Num(py(y), 1);
    out += "<line class=\"grid\" x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
           Num(kLeft + pw, 1) + "\" y1=\"" + yy + "\" y2=\"" + yy + "\"/>";
    out += "<text class=\"tick\" x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + yy +
           "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + Tick(y) + "</text>\n";
  }
  // X ticks.
  if (log_x) {
    // 1, 2 and 5 of each decade when the axis spans few decades.
    const bool fine = x1 - x0 < 2.5;
    for (double d = std::floor(x0); d <= x1 + 1e-9; d += 1) {
     for (double m : {1.0, 2.0, 5.0}) {
      if (m != 1.0 && !fine) continue;
      double x = m * std::pow(10.0, d);
      if (lx(x) < x0 - 1e-9 || lx(x) > x1 + 1e-9) continue;
      std::string xx = Num(px(x), 1);
      out += "<line class=\"grid\" x1=\"" + xx + "\" x2=\"" + xx + "\" y1=\"" +
             std::to_string(kTop) + "\" y2=\"" + Num(kTop + ph, 1) + "\"/>";
      out += "<text class=\"tick\" x=\"" + xx + "\" y=\"" + Num(kTop + ph + 16, 1) +
             "\" text-anchor=\"middle\">" + Tick(x) + "</text>\n";
     }
    }
  } else {
    double xstep = NiceStep(xmax - xmin, 8);
    for (double x = std::ceil(xmin / xstep) * xstep; x <= xmax + xstep / 100; x += xstep) {
      std::string xx = Num(px(x), 1);
      out += "<text class=\"tick\" x=\"" + xx + "\" y=\"" + Num(kTop + ph + 16, 1) +
             "\" text-anchor=\"middle\">" + Tick(x) + "</text>\n";
    }
  }
  out += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" x2=\"" + Num(kLeft + pw, 1) +
         "\" y1=\"" + Num(kTop + ph, 1) + "\" y2=\"" + Num(kTop + ph, 1) + "\"/>";
  out += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
         std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop) + "\" y2=\"" +
         Num(kTop + ph, 1) + "\"/>\n";
  out += "<text class=\"axis-label x\" x=\"" + Num(kLeft + pw / 2, 1) + "\" y=\"" +
         std::to_string(kH - 6) + "\" text-anchor=\"middle\">" + Escape(xlabel) + "</text>\n";
  out += "<text class=\"axis-label y\" transform=\"translate(14," + Num(kTop + ph / 2, 1) +
         ") rotate(-90)\" text-anchor=\"middle\">" + Escape(ylabel) + "</text>\n";

  int legend_y = kTop + 6;
  for (const Series& s : series) {
    out += "<g class=\"series\" data-name=\"" + Escape(s.name) + "\">";
    if (bar_factor > 1) {
      for (auto [x, y] : s.points) {
        if (y <= 0) continue;
        double left = px(x / bar_factor), right = px(x * bar_factor);
        out += "<rect x=\"" + Num(left, 1) + "\" y=\"" + Num(py(y), 1) + "\" width=\"" +
               Num(std::max(right - left - 1, 1.0), 1) + "\" height=\"" +
               Num(kTop + ph - py(y), 1) + "\" fill=\"" + s.color + "\"/>";
      }
    } else if (s.points.size() == 1) {
      auto [x, y] = s.points[0];
      out += "<circle cx=\"" + Num(px(x), 1) + "\" cy=\"" + Num(py(y), 1) +
             "\" r=\"3\" fill=\"" + s.color + "\"/>";
    } else if (!s.points.empty()) {
      out += "<polyline fill=\"none\" stroke-width=\"1.6\" stroke=\"" + s.color + "\" points=\"";
      for (auto [x, y] : s.points) out += Num(px(x), 1) + "," + Num(py(y), 1) + " ";
      out += "\"/>";
    }
    std::string ly = std::to_string(legend_y);
    out += "<rect x=\"" + std::to_string(kW - kRight + 12) + "\" y=\"" +
           std::to_string(legend_y - 8) + "\" width=\"12\" height=\"10\" fill=\"" + s.color +
           "\"/><text class=\"legend\" x=\"" + std::to_string(kW - kRight + 30) + "\" y=\"" + ly +
           "\">" + Escape(s.name) + "</text></g>\n";
    legend_y += 18;
  }
  out += "</svg></figure>\n";
}

const char* const kClassNames[6] = {"failed", "1xx", "2xx", "3xx", "4xx", "5xx"};
const char* const kClassColors[6] = {"#d62728", "#7f7f7f", "#2ca02c",
                                     "#1f77b4", "#ff7f0e", "#9467bd"};

// A histogram's buckets gathered into `bins` log-spaced bins, in ms: the
// bins' centres and counts, and in *factor how far a bin reaches either side
// of its centre (as a ratio).
std::vector<std::pair<double, double>> Distribution(const Histogram& h, int bins, double* factor) {
  *factor = 1.05;
  std::vector<std::pair<double, double>> out;
  if (h.count() == 0) return out;
  double lo = std::log10(std::max<double>(static_cast<double>(h.min()), 1));
  double hi = std::log10(std::max<double>(static_cast<double>(h.max()), 1)) + 1e-9;
  if (hi - lo < 1e-6) {
    out.push_back({static_cast<double>(h.min()) / 1e6, static_cast<double>(h.count())});
    return out;
  }
  std::vector<double> counts(static_cast<size_t>(bins), 0);
  for (const auto& b : h.Buckets()) {
    double mid = std::log10(std::max<double>((b.lower + b.upper) / 2.0, 1));
    int i = static_cast<int>((mid - lo) / (hi - lo) * bins);
    counts[static_cast<size_t>(std::clamp(i, 0, bins - 1))] += static_cast<double>(b.count);
  }
  *factor = std::pow(10.0, (hi - lo) / bins / 2);
  for (int i = 0; i < bins; ++i) {
    double centre = std::pow(10.0, lo + (i + 0.5) * (hi - lo) / bins);
    out.push_back({centre / 1e6, counts[static_cast<size_t>(i)]});
  }
  return out;
}

}  // namespace

void WriteHtml(const Summary& s, std::ostream& os) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>velmic load test report</title>\n<style>\n"
         "body{font-family:system-ui,sans-serif;margin:24px;color:#222;background:#fff}\n"
         "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:28px 0 8px}\n"
         ".meta{color:#555;margin:2px 0}\n"
         "table{border-collapse:collapse;font-size:13px}\n"
         "th,td{padding:4px 8px;border-bottom:1px solid #ddd;text-align:right}\n"
         "th:first-child,td:first-child{text-align:left;max-width:420px;word-break:break-all}\n"
         "tr.total td{font-weight:600}td.statuses{white-space:nowrap}\n"
         "figure{margin:8px 0}svg.chart{font-size:11px;background:#fcfcfc}\n"
         ".grid{stroke:#e6e6e6}.axis{stroke:#444}.title{font-size:13px;font-weight:600}\n"
         ".tick{fill:#555}.axis-label{fill:#333}\n"
         "</style></head><body>\n";
  out += "<h1>velmic load test report</h1>\n";
  out += "<p class=\"meta\">Window " + FormatRfc3339(s.from_ns, 3) + " to " +
         FormatRfc3339(s.to_ns, 3) + "</p>\n";
  out += "<p class=\"meta\">Test " + FormatRfc3339(s.first_start_ns, 3) + " to " +
         FormatRfc3339(s.last_end_ns, 3) + " (" + Num(s.duration_s) + " s): " +
         std::to_string(s.total.requests) + " requests, " + std::to_string(s.total.failures) +
         " failed, " + Num(s.total.rate, 1) + " requests/s</p>\n";

  // Time series, x in seconds from the first slot.
  const Tally& t = *s.tally;
  const double slot_s = static_cast<double>(t.slot_ns()) / 1e9;
  std::vector<Series> pct = {{"p50", "#2ca02c", {}}, {"p90", "#ff7f0e", {}}, {"p99", "#d62728", {}}};
  std::vector<Series> classes;
  for (int c = 0; c < 6; ++c) classes.push_back({kClassNames[c], kClassColors[c], {}});
  Series failures{"failed", "#d62728", {}};
  const int64_t base_slot = t.slots().empty() ? 0 : t.slots().begin()->first;
  const int64_t last_slot = t.slots().empty() ? 0 : t.slots().rbegin()->first;
  for (int64_t i = base_slot; i <= last_slot; ++i) {
    double x = static_cast<double>(i - base_slot) * slot_s;
    auto it = t.slots().find(i);
    const Slot* slot = it == t.slots().end() ? nullptr : &it->second;
    if (slot != nullptr && slot->latency.count() > 0) {
      pct[0].points.push_back({x, static_cast<double>(slot->latency.Quantile(0.50)) / 1e6});
      pct[1].points.push_back({x, static_cast<double>(slot->latency.Quantile(0.90)) / 1e6});
      pct[2].points.push_back({x, static_cast<double>(slot->latency.Quantile(0.99)) / 1e6});
    }
    for (int c = 0; c < 6; ++c) {
      double n = slot ? static_cast<double>(slot->by_class[c]) : 0;
      classes[static_cast<size_t>(c)].points.push_back({x, n / slot_s});
    }
    failures.points.push_back({x, slot ? static_cast<double>(slot->by_class[0]) / slot_s : 0});
  }
  // Classes that never occur would only crowd the legend.
  std::vector<Series> seen_classes;
  for (auto& c : classes) {
    bool any = std::any_of(c.points.begin(), c.points.end(), [](auto p) { return p.second > 0; });
    if (any) seen_classes.push_back(std::move(c));
  }
  const std::string xlabel = "seconds since the first request (slots of " + Tick(slot_s) + " s)";
  out += "<h2>Latency over time</h2>\n";
  Chart(out, "latency-over-time", "Latency percentiles per slot", xlabel, "latency (ms)", pct);
  out += "<h2>Requests over time</h2>\n";
  Chart(out, "requests-over-time", "Requests per second by status class", xlabel,
        "requests per second", seen_classes);
  out += "<h2>Failures over time</h2>\n";
  Chart(out, "failures-over-time", "Failed requests per second (no response)", xlabel,
        "failures per second", {failures});

  // The page shows the URLs with the most requests, in byte order like the
  // other forms, and merges the rest into one row: a test of a million URLs
  // must not make a page of a million rows and charts.
  std::vector<const Row*> by_requests;
  by_requests.reserve(s.urls.size());
  for (const Row& r : s.urls) by_requests.push_back(&r);
  std::stable_sort(by_requests.begin(), by_requests.end(),
                   [](const Row* a, const Row* b) { return a->requests > b->requests; });
  auto top = [&](size_t n) {
    std::vector<const Row*> rows(
        by_requests.begin(),
        by_requests.begin() + static_cast<std::ptrdiff_t>(std::min(n, by_requests.size())));
    std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->url < b->url; });
    return rows;
  };
  const std::vector<const Row*> shown = top(kPageUrls);
  Figures rest;
  AddFigures(rest, t.other());
  for (size_t i = shown.size(); i < by_requests.size(); ++i) {
    AddFigures(rest, *by_requests[i]->figures);
  }

  out += "<h2>Per URL</h2>\n";
  if (rest.requests > 0) {
    out += "<p class=\"meta\">The " + std::to_string(shown.size()) +
           " URLs with the most requests have rows of their own; the row \"" +
           std::string(kOtherUrls) + "\" holds the requests to every other URL.</p>\n";
  }
  out +=
      "<table id=\"urls\"><thead><tr><th>URL</th><th>requests</th>"
      "<th>errors</th><th>failed</th><th>statuses</th><th>p50 ms</th><th>p90 ms</th><th>p99 ms</th>"
      "<th>p99.9 ms</th><th>max ms</th><th>req/s</th></tr></thead><tbody>\n";
  auto row = [&](const Row& r, const std::string& label, const char* css) {
    const std::string statuses = StatusCountsText(r.statuses);
    out += std::string(css) + "<td>" + Escape(label) + "</td><td>" + std::to_string(r.requests) +
           "</td><td>" + std::to_string(r.errors) + "</td><td>" + std::to_string(r.failures) +
           "</td><td class=\"statuses\">" +
           Escape(statuses) + "</td><td>" + Num(r.p50 / 1e6) + "</td><td>" + Num(r.p90 / 1e6) +
           "</td><td>" + Num(r.p99 / 1e6) + "</td><td>" + Num(r.p999 / 1e6) + "</td><td>" +
           Num(r.max / 1e6) + "</td><td>" + Num(r.rate, 1) + "</td></tr>\n";
  };
  for (const Row* r : shown) row(*r, r->url, "<tr>");
  if (rest.requests > 0) row(MakeRow("", rest, s.duration_s), kOtherUrls, "<tr class=\"other\">");
  row(s.total, "total", "<tr class=\"total\">");
  out += "</tbody></table>\n";

  out += "<h2>Latency distribution per URL</h2>\n";
  const std::vector<const Row*> charted = top(kPageCharts);
  if (charted.size() < by_requests.size()) {
    out += "<p class=\"meta\">The " + std::to_string(charted.size()) +
           " URLs with the most requests.</p>\n";
  }
  int n = 0;
  for (const Row* r : charted) {
    double factor = 1;
    Series dist{"requests", "#1f77b4", Distribution(*r->latency, 40, &factor)};
    Chart(out, "distribution-" + std::to_string(n++), r->url, "latency (ms, log scale)", "requests",
          {dist}, true, factor);
  }
  out += "</body></html>\n";
  os << out;
}

}  // namespace velmic::report
