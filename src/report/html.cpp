// The HTML form of a report: one page with its style and its charts inline,
// so it can be mailed, archived by CI or attached to a ticket and opened with
// no network at all.
#include "report/html.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "report/chart.h"
#include "report/svg.h"
#include "report/time_text.h"

namespace velmic::report {

namespace {

std::string Num(double v, int decimals = 2) { return FixedText(v, decimals); }
std::string Ms(int64_t ns) { return Num(static_cast<double>(ns) / 1e6); }
// A `whole` of 0 gives 0 instead of a division by zero; 3 of 200 gives "1.5 %".
std::string Percent(uint64_t part, uint64_t whole, int decimals = 1) {
  return Num(whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0,
             decimals) +
         " %";
}
std::string Count(uint64_t n) { return std::to_string(n); }

// A path or URL that may wrap after a slash, a ? or an & (and the text
// copied from the page is still the URL itself).
std::string Breakable(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Escaping goes character by character so that the inserted tags stay markup, and the test
    // below looks at the raw character, not at its escaped form.
    out += EscapeMarkup(std::string_view(&c, 1));
    if (c == '/' || c == '?' || c == '&') out += "<wbr>";
  }
  return out;
}

// The index is that of a slot's `by_class`: 0 counts failed requests, 1 to 5 the status classes.
// The colours below and `kStackOrder` use the same index.
const char* const kClassNames[6] = {"failed", "1xx", "2xx", "3xx", "4xx", "5xx"};
const char* const kClassColors[6] = {"#d62728", "#7f7f7f", "#2ca02c",
                                     "#1f77b4", "#ff7f0e", "#9467bd"};
// Stacked from the bottom: the answers one hopes for first, failures on top
// where they catch the eye.
constexpr int kStackOrder[6] = {2, 3, 1, 4, 5, 0};

// `q` is the fraction handed to `Histogram::Quantile`. The lines differ in dash and marker as well
// as in colour, so they can be told apart without it.
struct Percentile {
  const char* name;
  double q;
  const char* color;
  const char* dash;
  Marker marker;
};
constexpr Percentile kPercentiles[] = {
    {"p50", 0.50, "#2ca02c", "", Marker::kCircle},
    {"p90", 0.90, "#ff7f0e", "7 3", Marker::kSquare},
    {"p95", 0.95, "#1f77b4", "2 2", Marker::kTriangle},
    {"p99", 0.99, "#d62728", "9 3 2 3", Marker::kDiamond},
};

// The ids and classes here are those the functions below write, such as `#urls`, `tr.host`, `.st`
// and `figure.empty`; renaming one means changing both places.
const char kStyle[] =
    "body{font-family:system-ui,sans-serif;margin:24px;color:#222;background:#fff;"
    "max-width:1100px}\n"
    "h1{font-size:20px;margin:0 0 8px}h2{font-size:16px;margin:28px 0 8px}\n"
    ".note{color:#555;margin:4px 0;max-width:760px;font-size:14px}\n"
    "table{border-collapse:collapse;font-size:13px}\n"
    "th,td{padding:3px 6px;border-bottom:1px solid #ddd;text-align:right;vertical-align:top}\n"
    "table.facts th{text-align:left;color:#555;font-weight:normal;padding-right:16px}\n"
    "table.facts td{text-align:left;overflow-wrap:anywhere}\n"
    "#urls{width:100%}\n"
    ".wide{overflow-x:auto}\n"
    "#urls td.path,#urls th.path{text-align:left;overflow-wrap:anywhere;min-width:12ch}\n"
    "#urls tr.host th{text-align:left;background:#f3f3f3;overflow-wrap:break-word}\n"
    "#urls .statuses{text-align:left;min-width:10ch;max-width:20ch}\n"
    ".st{white-space:nowrap}\n"
    "#errors td:first-child,#errors th:first-child{text-align:left}\n"
    "tr.total td{font-weight:600}\n"
    "@media (max-width:900px){body{margin:12px}#urls{font-size:12px}#urls th,#urls td{padding:3px 4px}}\n"
    "figure{margin:8px 0}svg.chart{font-size:11px;background:#fcfcfc;max-width:100%;"
    "height:auto}\n"
    ".grid{stroke:#e6e6e6}.axis{stroke:#444}.title{font-size:13px;font-weight:600}\n"
    ".tick{fill:#555}.axis-label{fill:#333}\n"
    "figure.empty{border:1px dashed #ccc;max-width:740px;padding:4px 10px}\n"
    "figcaption.title{font-size:13px;font-weight:600;max-width:740px;overflow-wrap:anywhere;"
    "margin:0 0 2px}\n";

// "scheme://host[:port]" of a URL with a path, "" for any other text: the
// table names a server once and shows the paths under it.
std::string_view OriginOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return {};
  return url.substr(0, path);
}

// The value goes in as HTML, so a caller escapes text from outside before passing it.
void Fact(std::string& out, const char* name, const std::string& html_value) {
  out += "<tr><th>" + std::string(name) + "</th><td>" + html_value + "</td></tr>\n";
}

// Rows for facts the run did not supply are left out; the test, request and window rows come from
// the summary and are always written.
void Header(std::string& out, const Summary& s, const RunFacts& run) {
  out += "<h1>velmic load test report</h1>\n<table class=\"facts\" id=\"facts\">\n";
  if (run.run_id) Fact(out, "Run", EscapeMarkup(*run.run_id));
  if (run.incomplete) {
    Fact(out, "Incomplete", "<strong>" + EscapeMarkup(*run.incomplete) + "</strong>");
  }
  if (run.archive || run.archive_sha256) {
    std::string v = run.archive ? EscapeMarkup(*run.archive) : std::string();
    if (run.archive_sha256) {
      // The blank is needed just when an archive name stands before the checksum.
      v += std::string(v.empty() ? "" : " ") + "(SHA-256 " + EscapeMarkup(*run.archive_sha256) +
           ")";
    }
    Fact(out, "Archive", v);
  }
  if (!run.targets.empty()) {
    std::string v;
    for (const std::string& t : run.targets) v += (v.empty() ? "" : ", ") + EscapeMarkup(t);
    Fact(out, "Targets", v);
  }
  if (run.workers) Fact(out, "Workers", Count(*run.workers));
  if (run.rate) Fact(out, "Rate asked for", Num(*run.rate, 1) + " requests/s");
  if (run.duration) Fact(out, "Duration set", EscapeMarkup(*run.duration));
  Fact(out, "Test",
       FormatRfc3339(s.first_start_ns, 3) + " to " + FormatRfc3339(s.last_end_ns, 3) + " (" +
           Num(s.duration_s) + " s)");
  Fact(out, "Requests",
       Count(s.total.requests) + ", " + Count(s.total.failures) + " failed (" +
           Percent(s.total.failures, s.total.requests) + "), " + Num(s.total.rate, 1) +
           " requests/s");
  Fact(out, "Window", FormatRfc3339(s.from_ns, 3) + " to " + FormatRfc3339(s.to_ns, 3));
  // The run may have been made by another version than the one writing the page, so the two are
  // listed apart.
  if (run.version) Fact(out, "Run by", "velmic " + EscapeMarkup(*run.version));
  Fact(out, "Report by", std::string("velmic ") + EscapeMarkup(kVersion));
  out += "</table>\n";
}

// The baseline run, drawn over this run's charts in one grey, dashed over
// time.
constexpr const char* kBaselineColor = "#555";
constexpr const char* kBaselineDash = "5 3";

// Requests per second over a time slot.
double PerSecond(const TimeSlot& slot, uint64_t n) {
  // Divides by the slot's own length, so a short last slot is not understated: 50 requests in 2.5
  // s are 20 per second. The length must be above 0; both callers skip slots where it is not
  // before they get here.
  return static_cast<double>(n) / (slot.x1 - slot.x0);
}

// The baseline's series over its own slots, for the charts over time: its
// p50 and p99, all its requests and its failures per second.
struct BaselineOverTime {
  // Index 0 is p50 and index 1 is p99; the loop in `BaselineSeries` fills them by position.
  std::vector<ChartSeries> latency;
  ChartSeries requests, failures;
};
// The trailing `true` sets the baseline's series apart from this run's, which leave that member at
// its default.
BaselineOverTime BaselineSeries(const TimeSlots& ts) {
  BaselineOverTime b{{{"baseline p50", kBaselineColor, kBaselineDash, Marker::kCircle, {}, true},
                      {"baseline p99", kBaselineColor, "2 2", Marker::kDiamond, {}, true}},
                     {"baseline total", kBaselineColor, kBaselineDash, Marker::kNone, {}, true},
                     {"baseline failed", kBaselineColor, kBaselineDash, Marker::kNone, {}, true}};
  for (const TimeSlot& slot : ts.slots) {
    // A slot without responses gets no latency point, since 0 ms would look like a very fast
    // answer. Its rates are still recorded below, as 0 when nothing was tallied.
    if (slot.slot != nullptr && slot.slot->latency.count() > 0) {
      for (auto [series, q] : {std::pair{&b.latency[0], 0.5}, std::pair{&b.latency[1], 0.99}}) {
        series->points.push_back(
            {slot.x0, slot.x1, static_cast<double>(slot.slot->latency.Quantile(q)) / 1e6});
      }
    }
    if (slot.x1 - slot.x0 <= 0) continue;
    uint64_t all = 0;
    if (slot.slot) {
      // Failed requests are class 0, so this sum includes them and can be held against the top of
      // this run's stack of classes.
      for (uint64_t n : slot.slot->by_class) all += n;
    }
    b.requests.points.push_back({slot.x0, slot.x1, PerSecond(slot, all)});
    b.failures.points.push_back(
        {slot.x0, slot.x1, PerSecond(slot, slot.slot ? slot.slot->by_class[0] : 0)});
  }
  return b;
}

// Collects this run's series slot by slot, drops the classes that stayed at 0, then appends the
// baseline's series and draws the three charts on one x axis label.
void ChartsOverTime(std::string& out, const Tally& t, const RunFacts& run) {
  const TimeSlots ts = SlotsOf(t);
  std::vector<ChartSeries> pct;
  // Kept in the order of `kPercentiles`, since the loop below takes the quantile for `pct[i]` from
  // the same index.
  for (const Percentile& p : kPercentiles) pct.push_back({p.name, p.color, p.dash, p.marker, {}});
  std::vector<ChartSeries> classes;
  for (int c : kStackOrder) classes.push_back({kClassNames[c], kClassColors[c], "", Marker::kNone, {}});
  // Kept apart from the classes because the failed class is dropped from the stack when nothing
  // failed, while the failures chart still needs its line at 0.
  ChartSeries failures{"failed", kClassColors[0], "", Marker::kNone, {}};
  for (const TimeSlot& slot : ts.slots) {
    const double length = slot.x1 - slot.x0;
    if (slot.slot != nullptr && slot.slot->latency.count() > 0) {
      for (size_t i = 0; i < pct.size(); ++i) {
        pct[i].points.push_back(
            {slot.x0, slot.x1,
             static_cast<double>(slot.slot->latency.Quantile(kPercentiles[i].q)) / 1e6});
      }
    }
    // Comes after the latencies, which need no length; a rate over an empty slot would divide by
    // zero.
    if (length <= 0) continue;
    for (size_t i = 0; i < classes.size(); ++i) {
      // `classes[i]` was created from `kStackOrder[i]`, so the count has to be looked up through
      // the same table.
      const uint64_t n = slot.slot ? slot.slot->by_class[kStackOrder[i]] : 0;
      classes[i].points.push_back({slot.x0, slot.x1, PerSecond(slot, n)});
    }
    const uint64_t failed = slot.slot ? slot.slot->by_class[0] : 0;
    failures.points.push_back({slot.x0, slot.x1, PerSecond(slot, failed)});
  }
  // Classes that never occur would only crowd the legend.
  std::erase_if(classes, [](const ChartSeries& c) {
    return std::none_of(c.points.begin(), c.points.end(), [](auto p) { return p.y > 0; });
  });

  std::vector<ChartSeries> failed = {failures};
  std::string slots = "slots of " + Num(ts.slot_s, 0) + " s";
  std::string label;
  // The baseline's series are appended after the removal above, so its total stays in the chart
  // even when it is 0 throughout. The baseline must come with its tally, which is dereferenced
  // here.
  if (run.baseline != nullptr) {
    const TimeSlots bts = SlotsOf(*run.baseline->tally);
    BaselineOverTime b = BaselineSeries(bts);
    pct.insert(pct.end(), b.latency.begin(), b.latency.end());
    classes.push_back(std::move(b.requests));
    failed.push_back(std::move(b.failures));
    // The two runs are cut into slots separately and may differ in slot length. The points carry
    // their own start and end, so they still share the axis, and the label names both lengths.
    if (bts.slot_s != ts.slot_s) slots += "; the baseline's of " + Num(bts.slot_s, 0) + " s";
    label = "baseline run " + run.baseline_id;
  }
  const std::string xlabel = "seconds since the first request (" + slots + ")";
  std::string partial;
  // At most one of the two notes applies: the tail was either left out or drawn as a short slot.
  // The factor 0.999 absorbs rounding, so with slots of 10 s the second note needs a last slot
  // under 9.99 s.
  if (ts.left_out) {
    partial = "The test's last " + Num(ts.left_out_s, 3) + " s (" + Count(ts.left_out_requests) +
              " requests started) is less than a tenth of a slot: it is left out of the charts "
              "over time, not drawn as a rate.";
  } else if (ts.slots.size() > 1 && ts.slots.back().x1 - ts.slots.back().x0 < ts.slot_s * 0.999) {
    partial = "The last slot is " + Num(ts.slots.back().x1 - ts.slots.back().x0, 3) +
              " s long (the test ended in it): its rates are over that length.";
  }
  out += "<h2>Latency over time</h2>\n";
  if (run.baseline != nullptr) {
    out += "<p class=\"note\" id=\"overlay\">In grey, dashed: the baseline run " +
           EscapeMarkup(run.baseline_id) +
           ", its time counted from its own first request like this run's.</p>\n";
  }
  out += DrawChart({"latency-over-time", "Latency percentiles per slot", xlabel, "latency (ms)",
                    ChartKind::kLines, false, false, {}, {}, pct, label});
  out += "<h2>Requests over time</h2>\n";
  out += DrawChart({"requests-over-time", "Requests per second by status class (stacked)", xlabel,
                    "requests per second", ChartKind::kStacked, false, false, {}, {}, classes,
                    label});
  out += "<h2>Failures over time</h2>\n";
  out += DrawChart({"failures-over-time", "Failed requests per second (no response)", xlabel,
                    "failures per second", ChartKind::kSteps, false, false, {}, {}, failed, label});
  // Stands below the last chart because it concerns all three.
  if (!partial.empty()) out += "<p class=\"note\" id=\"partial-slot\">" + partial + "</p>\n";
}

void ErrorTable(std::string& out, const Summary& s, const RunFacts& run) {
  out += "<h2>Errors</h2>\n";
  // The kinds the run's facts give, else those the results were tallied
  // with (there, failures of no known kind are "no response").
  std::vector<ErrorCount> rows = run.errors;
  // The two sources are alternatives and are not added up, as that would count a failure twice.
  if (rows.empty()) {
    for (const auto& [kind, n] : s.total.error_kinds) rows.push_back({kind, n});
  }
  // Failures without a recorded kind still get a row, so the sentence below about every request
  // being answered is not printed over them.
  if (rows.empty() && s.total.failures > 0) rows.push_back({"no response", s.total.failures});
  if (rows.empty()) {
    out += "<p class=\"note\">Every request got a response.</p>\n";
    return;
  }
  out += "<table id=\"errors\"><thead><tr><th>kind</th><th>requests</th><th>of all</th></tr>"
         "</thead><tbody>\n";
  for (const ErrorCount& e : rows) {
    // The share is of all requests, not of the failures, and has two decimals so that rare errors
    // stay visible: 1 of 5000 is "0.02 %", where one decimal would show "0.0 %".
    out += "<tr><td>" + EscapeMarkup(e.kind) + "</td><td>" + Count(e.count) + "</td><td>" +
           Percent(e.count, s.total.requests, 2) + "</td></tr>\n";
  }
  out += "</tbody></table>\n";
}

// The columns of the per-URL table after the path: a heading, the class of
// its cells ("" for a right-aligned number) and a cell's HTML from a row.
struct Column {
  const char* heading;
  const char* css;
  // A plain function pointer, so a lambda used here cannot capture. The result goes into the page
  // as HTML, so a cell holding text from outside must escape it itself.
  std::string (*cell)(const Row&);
};
std::string StatusesCell(const Row& r) {
  // Each "status: count" stays whole; the cell wraps between them.
  std::string out;
  for (const auto& [status, n] : r.statuses) {
    // The comma and blank stay outside the unbreakable spans, which is where the cell can wrap.
    if (!out.empty()) out += ", ";
    out += "<span class=\"st\">" + EscapeMarkup(StatusCountsText({{status, n}})) + "</span>";
  }
  return out;
}
// A latency cell: "-" for a row with no response to measure.
std::string LatencyCell(const Row& r, int64_t ns) {
  // Tests the histogram and not `ns`, because a 0 in the row does not tell a missing latency from
  // a measured one.
  return r.latency && r.latency->count() > 0 ? Ms(ns) : std::string("-");
}
// The heading and the body rows both walk this table, so a new entry shows up in both, and the
// span of the server rows follows its size.
const Column kColumns[] = {
    {"requests", "", [](const Row& r) { return Count(r.requests); }},
    {"errors", "", [](const Row& r) { return Count(r.errors); }},
    {"failed", "", [](const Row& r) { return Count(r.failures); }},
    {"statuses", "statuses", StatusesCell},
    {"p50 ms", "", [](const Row& r) { return LatencyCell(r, r.p50); }},
    {"p90 ms", "", [](const Row& r) { return LatencyCell(r, r.p90); }},
    {"p95 ms", "", [](const Row& r) { return LatencyCell(r, r.p95); }},
    {"p99 ms", "", [](const Row& r) { return LatencyCell(r, r.p99); }},
    {"p99.9 ms", "", [](const Row& r) { return LatencyCell(r, r.p999); }},
    {"max ms", "", [](const Row& r) { return LatencyCell(r, r.max); }},
    {"req/s", "", [](const Row& r) { return Num(r.rate, 1); }},
};

// Returns the opening tag alone and the caller closes it: an empty `css` gives "<td>", "statuses"
// gives the tag with that class.
std::string Cell(const char* tag, const char* css) {
  return "<" + std::string(tag) + (*css ? std::string(" class=\"") + css + "\">" : ">");
}

// Expects `by_requests` sorted by falling request count, since the first `kPageUrls` entries get
// rows and the remainder is merged. The pointers must stay valid during the call; sorting `shown`
// moves pointers, not rows.
void UrlTable(std::string& out, const Summary& s, const std::vector<const Row*>& by_requests) {
  // The page shows the URLs with the most requests, in byte order like the
  // other forms, and merges the rest into one row: a test of a million URLs
  // must not make a page of a million rows.
  std::vector<const Row*> shown(
      by_requests.begin(),
      by_requests.begin() + static_cast<std::ptrdiff_t>(std::min(kPageUrls, by_requests.size())));
  std::sort(shown.begin(), shown.end(), [](const Row* a, const Row* b) { return a->url < b->url; });
  // Merges the underlying figures and not the finished rows, because percentiles of separate rows
  // cannot be combined into those of the whole. `MakeRow` derives the row from the sum further
  // down.
  Figures rest;
  AddFigures(rest, s.tally->other());
  for (size_t i = shown.size(); i < by_requests.size(); ++i) {
    AddFigures(rest, *by_requests[i]->figures);
  }

  // Rows under their server, servers in the order of their first URL.
  std::vector<std::pair<std::string_view, std::vector<const Row*>>> groups;
  for (const Row* r : shown) {
    const std::string_view origin = OriginOf(r->url);
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& e) { return e.first == origin; });
    if (g == groups.end()) g = groups.insert(groups.end(), {origin, {}});
    g->second.push_back(r);
  }
  // A single group without an origin does not count, as there would be no server to name in the
  // note.
  const bool one_server = groups.size() == 1 && !groups[0].first.empty();

  out += "<h2>Per URL</h2>\n";
  if (one_server) {
    out += "<p class=\"note\" id=\"server\">Server: " + EscapeMarkup(groups[0].first) + "</p>\n";
  }
  // The same condition decides on the merged row at the end, so the note and the row appear
  // together.
  if (rest.requests > 0) {
    out += "<p class=\"note\">The " + Count(shown.size()) +
           " URLs with the most requests have rows of their own; the row \"" +
           std::string(kOtherUrls) + "\" holds the requests to every other URL.</p>\n";
  }
  // One more than `kColumns` for the path column; the server rows have to stretch over the full
  // width.
  const std::string span = std::to_string(1 + std::size(kColumns));
  out += "<div class=\"wide\"><table id=\"urls\"><thead><tr><th class=\"path\">";
  out += one_server || groups.empty() ? "path" : "server, path";
  out += "</th>";
  for (const Column& c : kColumns) {
    out += Cell("th", c.css) + c.heading + "</th>";
  }
  out += "</tr></thead><tbody>\n";
  // `css` is the complete opening row tag, not a class name. The label is escaped by `Breakable`.
  auto row = [&](const Row& r, std::string_view label, const char* css) {
    out += std::string(css) + "<td class=\"path\">" + Breakable(label) + "</td>";
    for (const Column& c : kColumns) {
      out += Cell("td", c.css) + c.cell(r) + "</td>";
    }
    out += "</tr>\n";
  };
  for (const auto& [origin, rows] : groups) {
    if (!one_server) {
      out += "<tr class=\"host\"><th colspan=\"" + span + "\"><span class=\"host\">" +
             (origin.empty() ? std::string("other addresses") : EscapeMarkup(origin)) +
             "</span></th></tr>\n";
    }
    for (const Row* r : rows) {
      std::string_view path = std::string_view(r->url).substr(origin.size());
      row(*r, path, "<tr>");
    }
  }
  if (rest.requests > 0) row(MakeRow("", rest, s.duration_s), kOtherUrls, "<tr class=\"other\">");
  row(s.total, "total", "<tr class=\"total\">");
  out += "</tbody></table></div>\n";
}

// A histogram's buckets gathered into `bins` log-spaced bins over
// [lo_ms, hi_ms]: each bin's span in ms and its count.
std::vector<ChartPoint> Distribution(const Histogram& h, double lo_ms, double hi_ms, int bins) {
  std::vector<ChartPoint> out;
  if (h.count() == 0) return out;
  // Needs 0 < lo_ms < hi_ms, or the logarithm or the division below fails. `Distributions` sees to
  // that by raising tiny values and widening a range that is too narrow.
  const double llo = std::log10(lo_ms), lhi = std::log10(hi_ms);
  std::vector<double> counts(static_cast<size_t>(bins), 0);
  for (const auto& b : h.Buckets()) {
    // A bucket is counted whole at its middle. Dividing by 2e6 takes the mean of the bounds and
    // turns ns into ms in one step; the lower limit keeps the logarithm finite.
    const double mid = std::max((static_cast<double>(b.lower) + static_cast<double>(b.upper)) / 2e6,
                                1e-9);
    // With 40 bins from 1 to 100 ms, a middle of 10 ms gives (1 - 0) / 2 * 40 = 20, the bin that
    // starts at 10 ms.
    const int i = static_cast<int>(std::floor((std::log10(mid) - llo) / (lhi - llo) * bins));
    // The axis ends at measured values, while a bucket's middle can lie slightly beyond them, and
    // a middle equal to `hi_ms` would give index `bins`. Clamping puts these in the outermost
    // bins, so no count is lost.
    counts[static_cast<size_t>(std::clamp(i, 0, bins - 1))] += static_cast<double>(b.count);
  }
  // Empty bins are returned too. A bin's end uses the formula of the next one's start, so the bars
  // join without gaps.
  for (int i = 0; i < bins; ++i) {
    out.push_back({std::pow(10.0, llo + i * (lhi - llo) / bins),
                   std::pow(10.0, llo + (i + 1) * (lhi - llo) / bins),
                   counts[static_cast<size_t>(i)]});
  }
  return out;
}

// A URL's latency distribution: its row in this run and in the baseline,
// nullptr in the run that did not request it.
struct Charted {
  // The pointers refer into the two summaries, which must outlive this. At least one of `run` and
  // `base` is set, and `any` relies on it, preferring this run's row.
  const std::string* url;
  const Row* run;
  const Row* base;
  const Row& any() const { return run ? *run : *base; }
};

bool HasLatency(const Row* r) { return r && r->latency && r->latency->count() > 0; }

// This run's URLs and, with a baseline, the baseline's, in byte order.
std::vector<Charted> ChartedUrls(const Summary& s, const Summary* baseline) {
  // Merges the two lists in one pass, which works because both are sorted by URL; unsorted input
  // would list a shared URL twice.
  std::vector<Charted> out;
  auto run = s.urls.begin();
  // Without a baseline both iterators are the same end, so the second list counts as used up from
  // the start.
  auto base = baseline ? baseline->urls.begin() : s.urls.end();
  const auto base_end = baseline ? baseline->urls.end() : s.urls.end();
  while (run != s.urls.end() || base != base_end) {
    if (base == base_end || (run != s.urls.end() && run->url < base->url)) {
      out.push_back({&run->url, &*run++, nullptr});
    } else if (run == s.urls.end() || base->url < run->url) {
      out.push_back({&base->url, nullptr, &*base++});
    } else {
      // Both runs have the URL, so both move on. The braces guarantee evaluation from left to
      // right: the URL's address is taken before `run` advances.
      out.push_back({&run->url, &*run++, &*base++});
    }
  }
  return out;
}

void Distributions(std::string& out, const Summary& s, const RunFacts& facts) {
  out += "<h2>Latency distribution per URL</h2>\n";
  std::vector<Charted> charted = ChartedUrls(s, facts.baseline);
  // Remembered before the list is cut, because the note gives the full number.
  const size_t urls = charted.size();
  if (charted.size() > kPageCharts) {
    // The slowest are the ones worth a look; ties keep byte order.
    std::stable_sort(charted.begin(), charted.end(), [](const Charted& a, const Charted& b) {
      // A URL of both runs is ranked by this run's p99; the baseline's counts where this run lacks
      // the URL.
      return a.any().p99 > b.any().p99;
    });
    charted.resize(kPageCharts);
    out += "<p class=\"note\">The " + Count(kPageCharts) + " URLs with the highest p99 of " +
           Count(urls) + "; the others are in the table only.</p>\n";
  }
  // One latency axis for every chart and both runs, so they compare at a
  // glance.
  double lo = 0, hi = 0;
  // Tells whether `lo` and `hi` hold a value yet; starting from 0 without it would pin the minimum
  // at 0, which a log axis cannot show.
  bool any = false;
  for (const Charted& c : charted) {
    for (const Row* r : {c.run, c.base}) {
      if (!HasLatency(r)) continue;
      // 1e-6 ms is 1 ns. A latency of 0 is raised to it because it has no logarithm.
      const double mn = std::max(static_cast<double>(r->latency->min()) / 1e6, 1e-6);
      const double mx = std::max(static_cast<double>(r->latency->max()) / 1e6, 1e-6);
      lo = any ? std::min(lo, mn) : mn;
      hi = any ? std::max(hi, mx) : mx;
      any = true;
    }
  }
  // Equal or nearly equal latencies would leave an axis of no width: 10 ms alone becomes 8 to 12.5
  // ms. With no latency at all both stay 0, and then no chart is drawn that would use them.
  if (hi < lo * 1.01) {
    lo /= 1.25;
    hi *= 1.25;
  }
  int n = 0;
  for (const Charted& c : charted) {
    // Counted before the empty case below, so ids follow the position on the page whether a chart
    // or a placeholder is shown.
    const std::string id = "distribution-" + std::to_string(n++);
    std::string title = *c.url;
    if (facts.baseline && !c.base) title += " (not in the baseline)";
    if (!c.run) title += " (baseline only)";
    // One run with responses is enough for a chart; the placeholder is for URLs where neither run
    // has a latency.
    if (!HasLatency(c.run) && !HasLatency(c.base)) {
      out += "<figure class=\"empty\" id=\"" + id + "\"><figcaption class=\"title\">" +
             EscapeMarkup(title) + "</figcaption><p class=\"note\">No latency to draw: none of its " +
             Count(c.any().requests) + " requests got a response.</p></figure>\n";
      continue;
    }
    std::vector<ChartSeries> series;
    if (HasLatency(c.run)) {
      series.push_back({"requests", "#1f77b4", "", Marker::kNone,
                        Distribution(*c.run->latency, lo, hi, 40)});
    }
    if (HasLatency(c.base)) {
      series.push_back({"baseline", kBaselineColor, "", Marker::kNone,
                        Distribution(*c.base->latency, lo, hi, 40), true});
    }
    out += DrawChart({id, title, "latency (ms, log scale)", "requests", ChartKind::kBars, true, true,
                      lo, hi, std::move(series),
                      c.base ? "baseline run " + facts.baseline_id : std::string()});
  }
}

}  // namespace

// Passes default-built facts, so both forms go through the same code.
void WriteHtml(const Summary& s, std::ostream& os) { WriteHtml(s, RunFacts(), os); }

// Builds the page in memory and writes it at the end, so an exception on the way leaves `os`
// without half a page. `s.tally` must be set, as the charts and the URL table dereference it.
void WriteHtml(const Summary& s, const RunFacts& run, std::ostream& os) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>velmic load test report</title>\n<style>\n";
  out += kStyle;
  out += "</style></head><body>\n";
  Header(out, s, run);
  // Inserted as it stands, so it must already be finished HTML, such as `ComparisonHtml` returns.
  out += run.comparison;
  ChartsOverTime(out, *s.tally, run);
  ErrorTable(out, s, run);
  std::vector<const Row*> by_requests;
  by_requests.reserve(s.urls.size());
  for (const Row& r : s.urls) by_requests.push_back(&r);
  // Stable, so URLs with equal counts keep the order of `s.urls`, and the same summary puts the
  // same URLs above the limit each time.
  std::stable_sort(by_requests.begin(), by_requests.end(),
                   [](const Row* a, const Row* b) { return a->requests > b->requests; });
  UrlTable(out, s, by_requests);
  Distributions(out, s, run);
  out += "</body></html>\n";
  os << out;
}

}  // namespace velmic::report
