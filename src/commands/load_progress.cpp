#include "commands/load_progress.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/errno_text.h"
#include "base/io.h"
#include "base/terminal_text.h"
#include "log/log.h"
#include "report/junit.h"
#include "report/summary.h"

namespace velmic::commands {

namespace {

constexpr std::chrono::milliseconds kRedraw{250};

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds, in the duration's compact form: elapsed time rounded down,
// time left rounded up, so the two add up to the duration.
std::string Seconds(std::chrono::nanoseconds d) {
  // With 12.4s of 60s elapsed this gives 12s, and SecondsUp turns the 47.6s left into 48s. The sum
  // holds for durations of whole seconds.
  return FormatDuration(std::chrono::floor<std::chrono::seconds>(d));
}
std::string SecondsUp(std::chrono::nanoseconds d) {
  return FormatDuration(std::chrono::ceil<std::chrono::seconds>(d));
}

}  // namespace

std::string StatusText(const Progress& p, size_t width) {
  std::chrono::nanoseconds left = p.duration - p.elapsed;
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f", p.rate);
  std::string text = Seconds(p.elapsed) + " of " + Seconds(p.duration) + ", " + SecondsUp(left) +
                     " left | " + std::to_string(p.completed) + " requests, " + rate + "/s | " +
                     std::to_string(p.failed) + " failed";
  if (p.missed) text += " | " + std::to_string(*p.missed) + " missed";
  if (p.target) {
    char target[48];
    std::snprintf(target, sizeof target, " | target %g%s", *p.target, p.target_unit);
    text += target;
  }
  text += p.recording ? " | " + std::to_string(p.not_recorded) + " to record" : " | not recording";
  if (width > 0 && text.size() >= width) text.resize(width - 1);
  return text;
}

std::string ScheduleText(const report::Histogram& from_schedule,
                         const report::Histogram& start_delay, uint64_t missed) {
  std::string text = "From schedule  p50  p90  p95  p99 p99.9  max mean\n";
  auto row = [&](const char* name, const report::Histogram& h) {
    char line[160];
    auto ms = [](double ns) { return ns / 1e6; };
    if (h.count() == 0) {
      std::snprintf(line, sizeof line, "%-12s    -    -    -    -     -    -    -\n", name);
    } else {
      std::snprintf(line, sizeof line, "%-12s %4.2f %4.2f %4.2f %4.2f %5.2f %4.2f %4.2f\n", name,
                    ms(static_cast<double>(h.Quantile(0.50))),
                    ms(static_cast<double>(h.Quantile(0.90))),
                    ms(static_cast<double>(h.Quantile(0.95))),
                    ms(static_cast<double>(h.Quantile(0.99))),
                    ms(static_cast<double>(h.Quantile(0.999))), ms(static_cast<double>(h.max())),
                    ms(h.mean()));
    }
    text += line;
  };
  row("response", from_schedule);
  row("start delay", start_delay);
  text += "Missed:   " + std::to_string(missed) + " arrivals found -w passes in flight\n";
  return text;
}

bool LoadProgress::Wanted() { return log::OnTerminal(); }

LoadProgress::LoadProgress(std::shared_ptr<LoadState> state, std::chrono::nanoseconds duration)
    : state_(std::move(state)),
      duration_(duration),
      start_(std::chrono::steady_clock::now()),
      start_wall_ns_(WallNs()) {
  // Started in the body, after every other member is initialized, because Run reads them at once.
  if (Wanted()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

LoadProgress::~LoadProgress() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void LoadProgress::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t last_completed = 0;
  auto last_at = start_;
  double rate = 0;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    Progress p;
    p.elapsed = now - start_;
    p.duration = duration_;
    p.completed = state_->counters.completed.load(std::memory_order_relaxed);
    p.failed = state_->counters.failed.load(std::memory_order_relaxed);
    p.recording = state_->recorder_ready.load(std::memory_order_acquire);
    p.not_recorded = p.recording ? ResultsNotRecordedYet(*state_) : 0;
    if (state_->rate > 0) p.missed = state_->counters.missed.load(std::memory_order_relaxed);
    if (!state_->stages.empty()) {
      p.target = TargetAt(state_->stages, p.elapsed);
      p.target_unit = state_->rate > 0 ? "/s" : " workers";
    }
    // The rate over the last second, not since the start: a server that
    // slows down shows it at once.
    const double span = std::chrono::duration<double>(now - last_at).count();
    if (span >= 1.0 || last_completed == 0) {
      if (span > 0) rate = static_cast<double>(p.completed - last_completed) / span;
      last_completed = p.completed;
      last_at = now;
    }
    p.rate = rate;
    log::SetStatus(StatusText(p, log::TerminalColumns()));
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, stop, kRedraw, [] { return false; });
  }
}

void LoadProgress::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  log::SetStatus("");
}

std::unique_ptr<report::Tally> NewLoadTally(const LoadSummaryOptions& o,
                                            std::chrono::nanoseconds duration) {
  // Slots as a report of the test would use.
  auto tally = std::make_unique<report::Tally>(report::SlotWidthFor(duration.count()));
  tally->Expect(o.expected);
  for (const report::Threshold& t : o.thresholds) {
    if (!t.url.empty() && t.url != "*") tally->Keep(t.url);
  }
  return tally;
}

LoadVerdict LoadProgress::PrintReport(const LoadSummaryOptions& o, std::optional<uint64_t> lost) {
  Stop();
  if (reported_) return verdict_;
  reported_ = true;
  std::lock_guard<std::mutex> lock(state_->tally_mu);
  if (!state_->tally) return verdict_;
  const report::Summary summary = report::Summarize(*state_->tally, start_wall_ns_, WallNs());
  // On a terminal the archive's URLs are shown, not obeyed.
  const bool terminal = log::OnTerminal();
  std::ostringstream text;
  if (summary.total.requests > 0) {
    text << "\n";
    // The failures by kind close the figures, above the verdicts.
    report::WriteText(summary, text, terminal ? log::TerminalColumns() : 80, terminal);
  }
  if (state_->rate > 0) {
    text << "\n"
         << ScheduleText(state_->from_schedule, state_->start_delay,
                         state_->counters.missed.load(std::memory_order_relaxed));
  }
  const report::CheckContext context{
      .lost = lost,
      .lost_unknown = "the test's end was not accounted for",
      .missed = state_->counters.missed.load(std::memory_order_relaxed),
      .instances_unknown = "a load test sees itself only: report counts a run's instances"};
  for (const report::Breach& b : report::Check(o.thresholds, summary, context)) {
    text << "Threshold failed: " << (terminal ? TerminalText(b.line) : b.line) << "\n";
    verdict_.threshold_failed = true;
  }
  log::WriteRaw(text.str());
  if (!o.summary.empty()) {
    std::ostringstream json;
    report::WriteJson(summary, json, o.thresholds, &context);
    if (int errnum = WriteFileText(o.summary, json.str())) {
      log::Error("Cannot write the summary to ", o.summary, ": ", ErrnoText(errnum));
      verdict_.summary_lost = true;
    } else {
      log::Info("Summary written to ", o.summary);
    }
  }
  if (!o.junit.empty()) {
    std::ostringstream xml;
    report::WriteJunit(o.thresholds, summary, xml, context);
    if (int errnum = WriteFileText(o.junit, xml.str())) {
      log::Error("Cannot write the JUnit report to ", o.junit, ": ", ErrnoText(errnum));
      verdict_.summary_lost = true;
    } else {
      log::Info("JUnit report written to ", o.junit);
    }
  }
  return verdict_;
}

}  // namespace velmic::commands
