#include "commands/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <sstream>

#include "base/duration.h"
#include "base/errno_text.h"
#include "base/io.h"
#include "base/terminal_text.h"
#include "base/unique_fd.h"
#include "influxdb/query_stream.h"
#include "log/log.h"
#include "report/summary.h"
#include "report/tally.h"
#include "report/time_text.h"

namespace velmic::commands {

namespace {

constexpr int64_t kSecond = 1000000000;
// A test ends where its points stop for longer than this.
constexpr int64_t kGap = 5 * kSecond;
// Charts get at most about this many slots, whatever the test's length.
constexpr int64_t kMaxSlots = 600;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Literal(int64_t ns) { return std::to_string(ns); }

// The time of the newest (or oldest) point, or false when there is none.
Error EdgePoint(const net::URL& influx, const char* fn, int64_t* ns, bool* found) {
  *found = false;
  influxdb::RowSink sink;
  sink.row = [&](const std::vector<influxdb::Cell>& row) {
    if (!row.empty() && row[0].kind == influxdb::Cell::Kind::kInt) {
      *ns = row[0].i;
      *found = true;
    }
    return true;
  };
  return influxdb::StreamQuery(
      influx, std::string("SELECT ") + fn + "(\"Status\") FROM \"test_result\"", sink);
}

// The start of the latest test: going back from its last point, the first
// point after a silence of more than kGap.  Looks back 15 minutes, then four
// times as far each round, until a silence or the first point ever is found.
Error LatestTestStart(const net::URL& influx, int64_t last, int64_t* start) {
  int64_t first = 0;
  bool any = false;
  if (Error e = EdgePoint(influx, "first", &first, &any)) return e;
  if (!any) first = last;
  for (int64_t span = 15 * 60 * kSecond;; span *= 4) {
    const int64_t lower = last - span;
    std::vector<int64_t> buckets;
    influxdb::RowSink sink;
    sink.row = [&](const std::vector<influxdb::Cell>& row) {
      if (!row.empty() && row[0].kind == influxdb::Cell::Kind::kInt) buckets.push_back(row[0].i);
      return true;
    };
    // Half-second buckets find the silence to within half a second.
    Error e = influxdb::StreamQuery(
        influx,
        "SELECT count(\"Status\") FROM \"test_result\" WHERE time > " + Literal(lower) +
            " AND time <= " + Literal(last) + " GROUP BY time(500ms) fill(none)",
        sink);
    if (e) return e;
    for (size_t i = buckets.size(); i-- > 1;) {
      if (buckets[i] - buckets[i - 1] > kGap + kSecond / 2) {
        *start = buckets[i];
        return {};
      }
    }
    if (lower <= first || span > 365LL * 24 * 3600 * kSecond) {
      *start = buckets.empty() ? first : std::min(buckets.front(), first > lower ? first : buckets.front());
      return {};
    }
  }
}

// Column positions of the fields a report needs.
struct Columns {
  int start = -1, end = -1, status = -1, url = -1;
  bool complete() const { return start >= 0 && end >= 0 && status >= 0 && url >= 0; }
};

// Writes the page to `path` (made or emptied); 0, or the errno of the step
// that failed, the close included: a full disk may show only there.
int WriteHtmlFile(const report::Summary& summary, const std::string& path) {
  std::ostringstream page;
  report::WriteHtml(summary, page);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.fd() < 0) return errno;
  if (int errnum = WriteAll(fd.fd(), page.str())) return errnum;
  return ::close(fd.release()) == 0 ? 0 : errno;
}

}  // namespace

bool ParseWhen(const std::string& text, int64_t now_ns, int64_t* ns) {
  if (report::ParseRfc3339(text, ns)) return true;
  // A span further back than 10^18 ns (about 31 years) names no test.
  Result<int64_t> span = ParseSpan(text, {.days = true});
  if (!span.ok() || span.value > 1'000'000'000'000'000'000) return false;
  *ns = now_ns - span.value;
  return true;
}

int Report(const ReportOptions& options, std::ostream& out, std::ostream& err) {
  const int64_t now = NowNs();
  int64_t from = 0, to = now;
  if (!options.to.empty() && !ParseWhen(options.to, now, &to)) {
    log::Error("Invalid --to time: ", options.to);
    return kReportFailed;
  }
  if (!options.from.empty()) {
    if (!ParseWhen(options.from, now, &from)) {
      log::Error("Invalid --from time: ", options.from);
      return kReportFailed;
    }
  } else {
    // The latest test: its last point up to `to`, back to the silence before it.
    bool any = false;
    int64_t last = 0;
    influxdb::RowSink sink;
    sink.row = [&](const std::vector<influxdb::Cell>& row) {
      if (!row.empty() && row[0].kind == influxdb::Cell::Kind::kInt) {
        last = row[0].i;
        any = true;
      }
      return true;
    };
    Error e = influxdb::StreamQuery(options.influx,
                                    "SELECT last(\"Status\") FROM \"test_result\" WHERE time <= " +
                                        Literal(to),
                                    sink);
    if (!e && any) e = LatestTestStart(options.influx, last, &from);
    if (e) {
      log::Error("Cannot read results from InfluxDB: ", e.message());
      return kReportFailed;
    }
    if (!any) {
      log::Error("No test results in InfluxDB up to ", report::FormatRfc3339(to));
      return kReportFailed;
    }
    to = last;
  }
  if (from > to) {
    log::Error("The window is empty: ", report::FormatRfc3339(from), " is after ",
               report::FormatRfc3339(to));
    return kReportFailed;
  }

  const int64_t slot = std::max<int64_t>(kSecond, ((to - from) / kMaxSlots + kSecond - 1) /
                                                      kSecond * kSecond);
  report::Tally tally(slot);
  for (const report::Threshold& t : options.thresholds) {
    if (!t.url.empty() && t.url != "*") tally.Keep(t.url);
  }
  Columns cols;
  bool shape_ok = true;
  uint64_t unreadable = 0;
  influxdb::RowSink sink;
  sink.columns = [&](const std::vector<std::string>& names) {
    cols = Columns();
    for (size_t i = 0; i < names.size(); ++i) {
      const int at = static_cast<int>(i);
      if (names[i] == "StartTime") cols.start = at;
      if (names[i] == "EndTime") cols.end = at;
      if (names[i] == "Status") cols.status = at;
      if (names[i] == "URL") cols.url = at;
    }
    if (!cols.complete()) shape_ok = false;
  };
  sink.row = [&](const std::vector<influxdb::Cell>& row) {
    if (!shape_ok) return false;
    using K = influxdb::Cell::Kind;
    const int n = static_cast<int>(row.size());
    report::Sample s;
    if (cols.start >= n || cols.end >= n || cols.status >= n || cols.url >= n ||
        row[static_cast<size_t>(cols.start)].kind != K::kString ||
        row[static_cast<size_t>(cols.end)].kind != K::kString ||
        row[static_cast<size_t>(cols.url)].kind != K::kString ||
        row[static_cast<size_t>(cols.status)].kind != K::kInt ||
        !report::ParseTimeText(row[static_cast<size_t>(cols.start)].s, &s.start_ns) ||
        !report::ParseTimeText(row[static_cast<size_t>(cols.end)].s, &s.end_ns)) {
      ++unreadable;
      return true;
    }
    s.status = row[static_cast<size_t>(cols.status)].i;
    s.url = row[static_cast<size_t>(cols.url)].s;
    tally.Add(s);
    return true;
  };
  Error e = influxdb::StreamQuery(
      options.influx,
      "SELECT \"StartTime\",\"EndTime\",\"Status\",\"URL\" FROM \"test_result\" WHERE time >= " +
          Literal(from) + " AND time <= " + Literal(to),
      sink);
  if (e) {
    log::Error("Cannot read results from InfluxDB: ", e.message());
    return kReportFailed;
  }
  if (shape_ok && tally.total().requests == 0 && unreadable == 0) {
    // Points whose fields are all others give no rows at all: look for any
    // point in the window to tell that from an empty window.
    bool other = false;
    influxdb::RowSink any;
    any.row = [&](const std::vector<influxdb::Cell>&) {
      other = true;
      return false;
    };
    e = influxdb::StreamQuery(options.influx,
                              "SELECT * FROM \"test_result\" WHERE time >= " + Literal(from) +
                                  " AND time <= " + Literal(to) + " LIMIT 1",
                              any);
    if (e) {
      log::Error("Cannot read results from InfluxDB: ", e.message());
      return kReportFailed;
    }
    if (other) shape_ok = false;
  }
  if (!shape_ok) {
    log::Error("The points in InfluxDB are not load test results: they lack the fields "
               "StartTime, EndTime, Status and URL");
    return kReportFailed;
  }
  if (tally.total().requests == 0) {
    if (unreadable > 0) {
      log::Error("None of the ", unreadable,
                 " points in the window holds readable StartTime, EndTime, Status and URL fields");
    } else {
      log::Error("No test results in InfluxDB between ", report::FormatRfc3339(from), " and ",
                 report::FormatRfc3339(to));
    }
    return kReportFailed;
  }
  if (unreadable > 0) {
    log::Warning(unreadable, " points without readable test-result fields were left out");
  }

  report::Summary summary = report::Summarize(tally, from, to);
  if (options.json) {
    report::WriteJson(summary, out);
  } else {
    // Column widths are those of the text a terminal shows.
    report::WriteText(summary, out, 80, &out == &std::cout && ::isatty(STDOUT_FILENO) == 1);
  }
  out.flush();
  if (!options.html.empty()) {
    if (int errnum = WriteHtmlFile(summary, options.html)) {
      log::Error("Cannot write the HTML report to ", options.html, ": ", ErrnoText(errnum));
      return kReportFailed;
    }
    log::Info("HTML report written to ", options.html);
  }

  std::vector<report::Breach> breaches = report::Check(options.thresholds, summary);
  // The lines hold URLs from the points: on a terminal they are shown, not obeyed.
  const bool err_terminal = log::OnTerminal();
  for (const auto& b : breaches) {
    err << "Threshold failed: " << (err_terminal ? TerminalText(b.line) : b.line) << "\n";
  }
  err.flush();
  return breaches.empty() ? 0 : kThresholdFailed;
}

}  // namespace velmic::commands
