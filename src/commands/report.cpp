#include "commands/report.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "base/duration.h"
#include "base/errno_text.h"
#include "base/io.h"
#include "base/terminal_text.h"
#include "commands/load_progress.h"
#include "influxdb/results.h"
#include "log/log.h"
#include "report/compare.h"
#include "report/html.h"
#include "report/instances.h"
#include "report/junit.h"
#include "report/run_info.h"
#include "report/summary.h"
#include "report/tally.h"
#include "report/time_text.h"

namespace velmic::commands {

namespace {

constexpr int64_t kSecond = 1000000000;
// A test ends where its points stop for longer than this.
constexpr int64_t kGap = 5 * kSecond;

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

// The span of time reported, ends included, and the run whose points it
// holds when one was chosen.
struct Window {
  int64_t from = 0;
  int64_t to = 0;
  std::optional<report::RunInfo> run;
};

report::RunInfo InfoOf(const influxdb::RecordedRun& r) {
  report::RunInfo i;
  i.id = r.id;
  i.archive = r.archive;
  i.archive_sha256 = r.archive_sha256;
  i.targets = r.origins;
  i.workers = r.workers;
  i.duration_ns = r.duration_ns;
  i.version = r.version;
  i.start_ns = r.start_ns;
  i.ended = r.ended;
  i.end_ns = r.end_ns;
  i.requests = r.requests;
  i.recorded = r.recorded;
  i.missed = r.missed;
  i.rate = r.rate;
  i.how_ended = r.how_ended;
  i.signal = r.signal;
  for (const influxdb::RecordedInstance& in : r.instances) {
    i.instances.push_back({in.tag, in.ended, in.requests, in.recorded});
  }
  i.expected_instances = r.expected_instances;
  return i;
}

// The runs with a record in [from, to].
Result<std::vector<report::RunInfo>> Runs(const influxdb::Server& influx, int64_t from,
                                          int64_t to) {
  std::vector<influxdb::RecordedRun> recorded;
  if (Error e = influxdb::ReadRuns(influx, from, to, &recorded)) return {{}, CannotRead(e)};
  std::vector<report::RunInfo> runs;
  for (const auto& r : recorded) runs.push_back(InfoOf(r));
  return {runs, {}};
}

// The window of `run`: from its start point to its end point, or to its last
// result when it has no end point (or results after it).
Result<Window> RunWindow(const influxdb::Server& influx, const report::RunInfo& run, int64_t to) {
  Window w;
  w.run = run;
  bool any = false;
  int64_t last = 0;
  if (Error e = influxdb::LastPoint(influx, to, &last, &any, run.id)) return {{}, CannotRead(e)};
  w.from = run.start_ns;
  w.to = std::max(run.ended ? run.end_ns : run.start_ns, any ? last : 0);
  return {w, {}};
}

// --from and --to as given; with --run that run's points, and without
// --from the window of that run or of the newest run up to `to`; where no run
// left a record, the latest test up to `to`: its last point, back to the
// silence before it.
Result<Window> FindWindow(const ReportOptions& options, const influxdb::Server& influx) {
  const int64_t now = NowNs();
  Window w{0, now, std::nullopt};
  if (!options.to.empty() && !ParseWhen(options.to, now, &w.to)) {
    return {{}, Failed("Invalid --to time: " + options.to)};
  }
  if (!options.run.empty() || options.from.empty()) {
    // A run that started by `to` is read whole, its end point included when
    // that came later.
    Result<std::vector<report::RunInfo>> runs = Runs(influx, 0, std::max(now, w.to));
    if (!runs.ok()) return {{}, runs.error};
    const report::RunInfo* chosen = nullptr;
    for (const report::RunInfo& r : runs.value) {
      if (r.start_ns <= w.to && (options.run.empty() || r.id == options.run)) chosen = &r;
    }
    if (!options.run.empty() && !chosen) {
      return {{},
              Failed("No run " + options.run + " recorded in InfluxDB up to " +
                     report::FormatRfc3339(w.to))};
    }
    if (chosen) {
      Result<Window> rw = RunWindow(influx, *chosen, w.to);
      if (!rw.ok() || options.from.empty()) return rw;
      // An explicit --from narrows the run's points to a part of it.
      w.run = rw.value.run;
    }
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

// An open-model run's times from the schedule, of the requests that got a
// response: End - Scheduled and Start - Scheduled, in nanoseconds.
struct ScheduleTimes {
  report::Histogram from_schedule;
  report::Histogram start_delay;
};

// The results of the window, tallied per URL and per time slot, and their
// times from the schedule into `schedule` when given.
Error TallyWindow(const ReportOptions& options, const influxdb::Server& influx, const Window& w,
                  report::Tally& tally, ScheduleTimes* schedule = nullptr) {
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
        s.instance = r.instance;
        tally.Add(s);
        int64_t scheduled_ns = 0;
        if (schedule != nullptr && s.status != 0 &&
            report::ParseTimeText(r.scheduled_time, &scheduled_ns)) {
          schedule->from_schedule.Add(std::max<int64_t>(0, s.end_ns - scheduled_ns));
          schedule->start_delay.Add(std::max<int64_t>(0, s.start_ns - scheduled_ns));
        }
      },
      &read, w.run ? std::string_view(w.run->id) : std::string_view(), schedule != nullptr);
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
int WriteHtmlFile(const report::Summary& summary, const report::RunFacts& facts,
                  const std::string& path) {
  std::ostringstream page;
  report::WriteHtml(summary, facts, page);
  return WriteFileText(path, page.str());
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

// The JSON document of `summary`, with the members "run" and "comparison"
// last when a run is known.
void WriteJsonDocument(const report::Summary& summary, const std::optional<report::RunInfo>& run,
                       const std::optional<report::Comparison>& comparison,
                       const std::optional<report::InstancesSummary>& instances,
                       const std::vector<report::Threshold>& thresholds,
                       const report::CheckContext& context, std::ostream& out) {
  if (!run) {
    report::WriteJson(summary, out, thresholds, &context);
    return;
  }
  std::ostringstream doc;
  report::WriteJson(summary, doc, thresholds, &context);
  // The run's members go last, before the summary object's closing brace.
  std::string text = std::move(doc).str();
  text.resize(text.rfind('}'));
  text.resize(text.find_last_not_of(" \n") + 1);
  out << text << ",\n";
  report::WriteRunJson(*run, out);
  if (instances) {
    out << ",\n";
    report::WriteInstancesJson(*instances, out);
  }
  if (comparison) {
    out << ",\n";
    report::WriteComparisonJson(*comparison, out);
  }
  out << "\n}\n";
}

// The figures on `out`, then the page.
Error WriteOutputs(const ReportOptions& options, const report::Summary& summary,
                   const std::optional<report::RunInfo>& run,
                   const std::optional<report::Comparison>& comparison,
                   const std::optional<report::InstancesSummary>& instances,
                   const report::CheckContext& context, const ScheduleTimes* schedule,
                   std::ostream& out) {
  if (options.json) {
    WriteJsonDocument(summary, run, comparison, instances, options.thresholds, context, out);
  } else {
    if (run) report::WriteRunText(*run, out);
    // Column widths are those of the text a terminal shows.
    report::WriteText(summary, out, 80, &out == &std::cout && ::isatty(STDOUT_FILENO) == 1);
    if (schedule != nullptr && run) {
      out << "\n"
          << ScheduleText(schedule->from_schedule, schedule->start_delay,
                          run->missed_arrivals().value_or(0));
    }
    if (instances) {
      out << "\n";
      report::WriteInstancesText(*instances, out);
    }
    if (comparison) report::WriteComparisonText(*comparison, out);
  }
  out.flush();
  if (!options.html.empty()) {
    report::RunFacts facts = run ? report::FactsOf(*run) : report::RunFacts();
    if (comparison) {
      facts.comparison = report::ComparisonHtml(*comparison);
      facts.baseline = context.baseline;
      facts.baseline_id = comparison->baseline_id;
    }
    if (int errnum = WriteHtmlFile(summary, facts, options.html)) {
      return Failed("Cannot write the HTML report to " + options.html + ": " + ErrnoText(errnum));
    }
    log::Info("HTML report written to ", options.html);
  }
  if (!options.junit.empty()) {
    std::ostringstream xml;
    report::WriteJunit(options.thresholds, summary, xml, context);
    if (int errnum = WriteFileText(options.junit, xml.str())) {
      return Failed("Cannot write the JUnit report to " + options.junit + ": " +
                    ErrnoText(errnum));
    }
    log::Info("JUnit report written to ", options.junit);
  }
  return {};
}

// The conditions are judged on the run's record and the baseline too.
report::CheckContext ContextOf(const std::optional<report::RunInfo>& run,
                               const report::Summary* baseline) {
  report::CheckContext context;
  context.baseline = baseline;
  if (run) {
    context.lost = run->lost();
    context.missed = run->missed_arrivals();
    context.lost_unknown = "the run's end point is missing";
    context.instances = report::InstancesEnded(*run);
    context.instances_expected = report::ExpectedInstances(*run);
  } else {
    context.lost_unknown = "the points name no recorded run";
    context.instances_unknown = context.lost_unknown;
  }
  return context;
}

// The breached conditions on `err`, one line each.
Error CheckThresholds(const ReportOptions& options, const report::Summary& summary,
                      const report::CheckContext& context, std::ostream& err) {
  std::vector<report::Breach> breaches = report::Check(options.thresholds, summary, context);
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

// Fails unless `run` has at least `expected` instances that ran and ended,
// naming those that fall short.
Error CheckInstances(const report::RunInfo& run, int64_t expected) {
  std::vector<std::string> shortfall = report::InstanceShortfall(run, expected);
  if (shortfall.empty() && report::InstancesEnded(run) >= expected) return {};
  std::string line = "Run " + run.id + ": expected " + std::to_string(expected) + " instance" +
                     (expected == 1 ? "" : "s") + ", " +
                     std::to_string(report::InstancesEnded(run)) + " ran and ended";
  for (size_t i = 0; i < shortfall.size(); ++i) line += (i ? ", " : ": ") + shortfall[i];
  return Failed(line);
}

// The chart's slot for window `w`.
int64_t SlotOf(const Window& w) { return report::SlotWidthFor(w.to - w.from); }

// The window of the baseline named by --compare: a run by its id, or with
// "latest-before" the newest run that started before the one reported.
Result<Window> BaselineWindow(const ReportOptions& options, const influxdb::Server& influx,
                              const Window& reported) {
  if (!reported.run) {
    return {{}, Failed("--compare needs a recorded run to report: these points name none")};
  }
  const int64_t now = NowNs();
  Result<std::vector<report::RunInfo>> runs = Runs(influx, 0, now);
  if (!runs.ok()) return {{}, runs.error};
  const bool before = options.compare == "latest-before";
  const report::RunInfo* chosen = nullptr;
  for (const report::RunInfo& r : runs.value) {
    if (before ? r.start_ns < reported.run->start_ns && r.id != reported.run->id
               : r.id == options.compare) {
      chosen = &r;
    }
  }
  if (!chosen) {
    return {{},
            Failed(before ? "No run started before " + reported.run->id + " to compare with"
                          : "No run " + options.compare + " recorded in InfluxDB to compare with")};
  }
  return RunWindow(influx, *chosen, now);
}

// The runs with a record in the window (--from, else the beginning; --to,
// else now), as a table on `out`.
Error ListRuns(const ReportOptions& options, const influxdb::Server& influx, std::ostream& out) {
  const int64_t now = NowNs();
  int64_t from = 0, to = now;
  if (!options.from.empty() && !ParseWhen(options.from, now, &from)) {
    return Failed("Invalid --from time: " + options.from);
  }
  if (!options.to.empty() && !ParseWhen(options.to, now, &to)) {
    return Failed("Invalid --to time: " + options.to);
  }
  Result<std::vector<report::RunInfo>> runs = Runs(influx, from, to);
  if (!runs.ok()) return runs.error;
  report::WriteRunList(runs.value, out);
  out.flush();
  return {};
}

}  // namespace

Error Report(const ReportOptions& options, std::ostream& out, std::ostream& err) {
  const influxdb::Server influx{options.influx, options.token};
  if (options.list_runs) return ListRuns(options, influx, out);
  Result<Window> window = FindWindow(options, influx);
  if (!window.ok()) return window.error;
  const Window& w = window.value;

  for (const report::Threshold& t : options.thresholds) {
    if (t.relative != report::Threshold::Relative::kNo && options.compare.empty()) {
      return Failed("--fail-if '" + t.text + "' is relative to a baseline: name it by --compare");
    }
  }
  const bool by_instance = options.by == "instance";
  if (!w.run && (by_instance || options.expect_instances > 0)) {
    return Failed(std::string(by_instance ? "--by instance" : "--expect-instances") +
                  " needs a recorded run to report: these points name none");
  }
  report::Tally tally(SlotOf(w));
  tally.Expect(options.expected);
  if (by_instance) tally.ByInstance();
  // An open-model run's report shows its times from the schedule too.
  std::optional<ScheduleTimes> schedule;
  if (w.run && w.run->rate > 0) schedule.emplace();
  if (Error e = TallyWindow(options, influx, w, tally, schedule ? &*schedule : nullptr)) return e;

  const report::Summary summary = report::Summarize(tally, w.from, w.to);
  std::optional<report::Comparison> comparison;
  std::optional<report::Tally> base_tally;
  std::optional<report::Summary> base_summary;
  if (!options.compare.empty()) {
    Result<Window> bw = BaselineWindow(options, influx, w);
    if (!bw.ok()) return bw.error;
    // The page draws the baseline over this run: in slots as wide as this
    // run's where its span allows.
    base_tally.emplace(std::max(SlotOf(w), SlotOf(bw.value)));
    base_tally->Expect(options.expected);
    if (Error e = TallyWindow(options, influx, bw.value, *base_tally)) return e;
    base_summary = report::Summarize(*base_tally, bw.value.from, bw.value.to);
    comparison = report::Compare(bw.value.run->id, *base_summary, summary);
  }
  const report::CheckContext context =
      ContextOf(w.run, base_summary ? &*base_summary : nullptr);
  std::optional<report::InstancesSummary> instances;
  if (by_instance) {
    instances = report::SummarizeInstances(tally, summary, *w.run, options.expect_instances);
  }
  if (Error e = WriteOutputs(options, summary, w.run, comparison, instances, context,
                             schedule ? &*schedule : nullptr, out)) {
    return e;
  }
  Error breached = CheckThresholds(options, summary, context, err);
  if (options.expect_instances > 0) {
    if (Error e = CheckInstances(*w.run, options.expect_instances)) return e;
  }
  return breached;
}

}  // namespace velmic::commands
