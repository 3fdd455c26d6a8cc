// What a report shows, worked out once from a Tally, and its three forms:
// aligned text for a terminal, JSON for scripts, a self-contained HTML page.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/tally.h"

namespace velmic::report {

// The figures of one row: a URL, or the total.  Latencies in nanoseconds.
struct Row {
  std::string url;  // "" for the total
  uint64_t requests = 0;
  uint64_t failures = 0;
  uint64_t errors = 0;  // failures and unexpected statuses
  std::map<int64_t, uint64_t> statuses;
  int64_t min = 0, p50 = 0, p90 = 0, p95 = 0, p99 = 0, p999 = 0, max = 0;
  double mean = 0;
  double rate = 0;  // requests per second over the test's duration
  // The failures by kind, most first (ties in byte order).
  std::vector<std::pair<std::string, uint64_t>> error_kinds;
  const Histogram* latency = nullptr;
  const Figures* figures = nullptr;  // what the row was made of
};

struct Summary {
  int64_t from_ns = 0;  // the window of points asked for
  int64_t to_ns = 0;
  int64_t first_start_ns = 0;  // the test as measured: first start to last end
  int64_t last_end_ns = 0;
  double duration_s = 0;
  Row total;
  std::vector<Row> urls;  // in ascending byte order
  // The URLs beyond the tally's limit, all together; its requests are 0 when
  // there were none.  Shown labelled kOtherUrls, after the URLs.
  Row other;
  // The statuses that were not errors, as written ("200-399").
  std::string expected;
  const Tally* tally = nullptr;
};

// The label of Summary::other.
inline constexpr const char* kOtherUrls = "other URLs";

// Pieces the three forms share: `v` with `decimals` digits after the point,
// status counts as "failed: 1, 200: 10, 404: 1" (status 0 is "failed"), and
// `part` of `whole` as a percentage with two decimals ("12.50%", "0.00%"
// when `whole` is 0).
std::string FixedText(double v, int decimals);
std::string StatusCountsText(const std::map<int64_t, uint64_t>& statuses);
std::string PercentText(uint64_t part, uint64_t whole);
// `s` as a JSON string, quotes included.
void WriteJsonString(std::ostream& out, std::string_view s);

// The row of `f` for `url` over a test of `duration_s` seconds; it points
// into `f`, which must outlive it.
Row MakeRow(std::string url, const Figures& f, double duration_s);

// The summary of `t` (which must outlive it) for the window [from, to].
Summary Summarize(const Tally& t, int64_t from_ns, int64_t to_ns);

// Rows aligned in two tables, the counts and the latencies ("-" for a URL
// without a single response), then the failures by kind.  Every line fits
// in `width` columns while the figures do: a URL or kind that would not is
// shortened in the middle ("...", in full in the JSON), a list of statuses
// is wrapped, and so is the test's line.  A line
// feed in a URL is shown as \x0a, so it never splits its row; with
// `terminal` (the text goes to a terminal) so is every byte TerminalEscaper
// escapes, before the columns are measured, so they stay aligned.
void WriteText(const Summary& s, std::ostream& out, size_t width = 80, bool terminal = false);

// One JSON object with every figure; URLs in full.  The other URLs, when
// there are any, as the object "other_urls" after "urls".  Its first member
// is "format": 1, raised when a member changes meaning or goes; members may
// be added without it.  With `thresholds`, the member "thresholds" judges
// each of them.
// They are judged on `context` too (the run's lost results, a baseline)
// when it is given.
struct Threshold;
struct CheckContext;
void WriteJson(const Summary& s, std::ostream& out,
               const std::vector<Threshold>& thresholds = {},
               const CheckContext* context = nullptr);

// One HTML page that needs nothing else to be viewed: what was tested, the
// charts over time, the error table, the per-URL table and the latency
// distributions, as inline SVG; the same as WriteHtml in html.h with no
// facts of the run.  Its size is bounded whatever the number of URLs: the
// table shows the kPageUrls URLs with the most requests (ties in byte order)
// and one row for all the others; with more than kPageCharts URLs, the
// latency distribution is drawn for the kPageCharts with the highest p99.
inline constexpr size_t kPageUrls = 1000;
inline constexpr size_t kPageCharts = 20;
void WriteHtml(const Summary& s, std::ostream& out);

}  // namespace velmic::report
