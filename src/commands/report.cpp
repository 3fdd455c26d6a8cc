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
#include "influxdb/results.h"
#include "log/log.h"
#include "report/junit.h"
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

// Every failure of the report is logged where it is found, as one error
// line, and returned with it.
Error Failed(const std::string& line) {
  log::Error(line);
  return Error(line).WithStatus(kReportFailed);
}

Error CannotRead(const Error& e) {
  return Failed("Cannot read results from InfluxDB: " + e.message());
}

// The span of time reported, ends included.
struct Window {
  int64_t from = 0;
  int64_t to = 0;
};

// --from and --to as given; without --from the latest test up to `to`: its
// last point, back to the silence before it.
Result<Window> FindWindow(const ReportOptions& options, const influxdb::Server& influx) {
  const int64_t now = NowNs();
  Window w{0, now};
  if (!options.to.empty() && !ParseWhen(options.to, now, &w.to)) {
    return {{}, Failed("Invalid --to time: " + options.to)};
  }
  if (!options.from.empty()) {
    if (!ParseWhen(options.from, now, &w.from)) {
      return {{}, Failed("Invalid --from time: " + options.from)};
    }
  } else {
    bool any = false;
    int64_t last = 0;
    Error e = influxdb::LastPoint(influx, w.to, &last, &any);
    if (!e && any) e = influxdb::TestStart(influx, last, kGap, &w.from);
    if (e) return {{}, CannotRead(e)};
    if (!any) {
      return {{}, Failed("No test results in InfluxDB up to " + report::FormatRfc3339(w.to))};
    }
    w.to = last;
  }
  if (w.from > w.to) {
    return {{}, Failed("The window is empty: " + report::FormatRfc3339(w.from) + " is after " +
                       report::FormatRfc3339(w.to))};
  }
  return {w, {}};
}

// The results of the window, tallied per URL and per time slot.
Error TallyWindow(const ReportOptions& options, const influxdb::Server& influx, const Window& w,
                  report::Tally& tally) {
  for (const report::Threshold& t : options.thresholds) {
    if (!t.url.empty() && t.url != "*") tally.Keep(t.url);
  }
  uint64_t unparsed = 0;
  influxdb::ResultsRead read;
  Error e = influxdb::ReadResults(
      influx, w.from, w.to,
      [&](const influxdb::RecordedResult& r) {
        report::Sample s;
        if (!report::ParseTimeText(r.start_time, &s.start_ns) ||
            !report::ParseTimeText(r.end_time, &s.end_ns)) {
          ++unparsed;
          return;
        }
        s.status = r.status;
        s.url = r.url;
        s.error = r.error;
        tally.Add(s);
      },
      &read);
  if (e) return CannotRead(e);
  if (read.not_results) {
    return Failed(
        "The points in InfluxDB are not load test results: they lack the fields "
        "StartTime, EndTime, Status and URL");
  }
  const uint64_t unreadable = read.unreadable + unparsed;
  if (tally.total().requests == 0) {
    if (unreadable > 0) {
      return Failed("None of the " + std::to_string(unreadable) +
                    " points in the window holds readable StartTime, EndTime, Status and URL "
                    "fields");
    }
    return Failed("No test results in InfluxDB between " + report::FormatRfc3339(w.from) +
                  " and " + report::FormatRfc3339(w.to));
  }
  if (unreadable > 0) {
    log::Warning(unreadable, " points without readable test-result fields were left out");
  }
  return {};
}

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

namespace {

// The figures on `out`, then the page.
Error WriteOutputs(const ReportOptions& options, const report::Summary& summary,
                   std::ostream& out) {
  if (options.json) {
    report::WriteJson(summary, out, options.thresholds);
  } else {
    // Column widths are those of the text a terminal shows.
    report::WriteText(summary, out, 80, &out == &std::cout && ::isatty(STDOUT_FILENO) == 1);
  }
  out.flush();
  if (!options.html.empty()) {
    if (int errnum = WriteHtmlFile(summary, options.html)) {
      return Failed("Cannot write the HTML report to " + options.html + ": " + ErrnoText(errnum));
    }
    log::Info("HTML report written to ", options.html);
  }
  if (!options.junit.empty()) {
    std::ostringstream xml;
    report::WriteJunit(options.thresholds, summary, xml);
    if (int errnum = WriteFileText(options.junit, xml.str())) {
      return Failed("Cannot write the JUnit report to " + options.junit + ": " +
                    ErrnoText(errnum));
    }
    log::Info("JUnit report written to ", options.junit);
  }
  return {};
}

// The breached conditions on `err`, one line each.
Error CheckThresholds(const ReportOptions& options, const report::Summary& summary,
                      std::ostream& err) {
  std::vector<report::Breach> breaches = report::Check(options.thresholds, summary);
  // The lines hold URLs from the points: on a terminal they are shown, not obeyed.
  const bool err_terminal = log::OnTerminal();
  for (const auto& b : breaches) {
    err << "Threshold failed: " << (err_terminal ? TerminalText(b.line) : b.line) << "\n";
  }
  err.flush();
  if (breaches.empty()) return {};
  return Error(std::to_string(breaches.size()) + " --fail-if condition" +
               (breaches.size() == 1 ? "" : "s") + " met")
      .WithStatus(kThresholdFailed);
}

}  // namespace

Error Report(const ReportOptions& options, std::ostream& out, std::ostream& err) {
  const influxdb::Server influx{options.influx, options.token};
  Result<Window> window = FindWindow(options, influx);
  if (!window.ok()) return window.error;
  const Window& w = window.value;

  const int64_t slot = std::max<int64_t>(kSecond, ((w.to - w.from) / kMaxSlots + kSecond - 1) /
                                                      kSecond * kSecond);
  report::Tally tally(slot);
  tally.Expect(options.expected);
  if (Error e = TallyWindow(options, influx, w, tally)) return e;

  const report::Summary summary = report::Summarize(tally, w.from, w.to);
  if (Error e = WriteOutputs(options, summary, out)) return e;
  return CheckThresholds(options, summary, err);
}

}  // namespace velmic::commands
