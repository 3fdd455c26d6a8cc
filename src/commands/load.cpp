#include "commands/load.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/http_only.h"
#include "commands/instances.h"
#include "commands/load_loop.h"
#include "commands/load_progress.h"
#include "commands/load_worker.h"
#include "commands/replay_options.h"
#include "commands/report.h"
#include "commands/run_id.h"
#include "har/decode.h"
#include "influxdb/client.h"
#include "base/version.h"
#include "influxdb/line_protocol.h"
#include "influxdb/recorder.h"
#include "influxdb/test_run.h"
#include "log/log.h"
#include "wire/tls_client.h"

namespace velmic::commands {

namespace {

// Writers of recorded batches.  A few are enough: queued batches are merged
// into one write, so their number does not follow the number of workers.
constexpr int kWriterThreads = 4;

// After the deadline, batches still being written get this long to finish.
constexpr std::chrono::seconds kFinalWriteWait{10};

// How long the test waits for a test_run point at most: the loops start
// once the start point is written or after this long; the end point waits
// for what is left of the final wait, but at least this long, so that a
// sink that took the results at once still gets a moment for it, and one
// that took none costs little more.
constexpr std::chrono::seconds kRunPointWait{2};

// Hands the archive's bytes to the decoder and hashes them on the way, so
// that the file is read once.
class HashingReader : public Reader {
 public:
  explicit HashingReader(Reader& r) : r_(r) {
    auto hash = net::Sha256::New();
    hash_ = std::move(hash.value);
    error_ = hash.error;
  }

  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> got = r_.Read(buf, n);
    if (got.ok() && hash_) hash_->Update(std::string_view(buf, got.value));
    return got;
  }

  // Reads what the decoder left (whatever follows the archive's JSON value)
  // and returns the hex digest of the whole file; "" after a warning when
  // it cannot be made.
  std::string Finish() {
    std::vector<char> buf(64 << 10);
    while (!error_) {
      Result<size_t> got = Read(buf.data(), buf.size());
      if (!got.ok()) error_ = got.error;
      if (!got.ok() || got.value == 0) break;
    }
    if (error_) {
      log::Warning("The archive's SHA-256 is not recorded: ", error_.message());
      return "";
    }
    return hash_->HexDigest();
  }

 private:
  Reader& r_;
  std::unique_ptr<net::Sha256> hash_;
  Error error_;
};

// The origins (scheme://host[:port]) of the entries, each once, in order of
// first appearance.
std::vector<std::string> OriginsOf(const std::vector<LoadEntry>& entries) {
  std::vector<std::string> out;
  for (const LoadEntry& e : entries) {
    Result<net::URL> u = net::Parse(e.url.empty() ? e.entry_url : e.url);
    if (!u.ok() || u.value.Host.empty()) continue;
    std::string origin = u.value.Scheme + "://" + u.value.Host;
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
  }
  return out;
}

// The test_run points, written in turn on the thread that made the
// database check, which has its connection to InfluxDB already: a thread of
// their own would cost one more.  Each is tried again after a failure for a
// passing reason with the back-off of a write of results, for as long as
// the process runs (the end of the test says when it waited in vain); a
// failure of any other kind is one warning line.
class RunPointWriter {
 public:
  // Queues `run`; the future is ready once it is written or given up.
  std::future<void> Push(influxdb::TestRun run) {
    std::promise<void> done;
    std::future<void> ready = done.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(std::move(run), std::move(done));
    }
    cv_.notify_one();
    return ready;
  }

  // Writes what is queued, in order; returns only with the process.
  void Serve(const influxdb::InfluxDBClient& client, const std::string& tags) {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
      auto [run, done] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Write(client, run, tags);
      done.set_value();
    }
  }

 private:
  static void Write(const influxdb::InfluxDBClient& client, const influxdb::TestRun& run,
                    const std::string& tags) {
    const influxdb::RecorderLimits limits;
    std::chrono::milliseconds wait = limits.first_retry_wait;
    for (;;) {
      influxdb::WriteOutcome o = client.WriteRun(run, tags);
      if (o.verdict == influxdb::WriteVerdict::kWritten) return;
      if (o.verdict != influxdb::WriteVerdict::kRetry) {
        log::Warning("InfluxDB did not record the test's ",
                     run.event == influxdb::TestRun::Event::kStart ? "start" : "end", ": ",
                     o.error.message());
        return;
      }
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, limits.max_retry_wait);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<influxdb::TestRun, std::promise<void>>> queue_;
};

// The wall clock as a point's timestamp and as a time.
struct Instant {
  int64_t ns = 0;
  influxdb::TimePoint time;
};
Instant Now() {
  const int64_t ns = influxdb::PointTimestamp();
  return {ns, influxdb::TimePoint(std::chrono::nanoseconds(ns))};
}

// `timeout` from now; a span beyond the clock's range (durations of
// centuries) saturates instead of overflowing.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout.count() <= 0) return now;
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

// The failure of a test that was to start at `start` and is more than
// kStartLateness past it now, its fatal line logged; none when it is not.
Error LateStart(const LoadStart& start) {
  if (!start.at) return {};
  const int64_t late = influxdb::PointTimestamp() - *start.at;
  if (late <= std::chrono::nanoseconds(kStartLateness).count()) return {};
  char text[64];
  std::snprintf(text, sizeof text, "start time passed %.1f s ago", static_cast<double>(late) / 1e9);
  Error e(text);
  log::FatalLine(e);
  return e;
}

// Waits until the wall clock reads `at` (nanoseconds since 1970) or a stop
// signal came, in short sleeps: the signal's thread does not wake this one.
void WaitForStart(const LoadState& state, int64_t at) {
  constexpr int64_t kMaxSleep = 5'000'000;  // ns: how late a signal may end the wait
  while (state.interrupt_signal.load() == 0) {
    const int64_t left = at - influxdb::PointTimestamp();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(left, kMaxSleep)));
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "?";
  }
}

// The stop signals the test answers.  One ignored when the process started
// stays ignored: whoever started it (nohup, a shell running it in the
// background) asked for that.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

// The stop signals are taken by this thread with sigwait, never by a
// handler, so what they cause may lock and log like any other code.  The
// first stops the test as the deadline does; the second ends the process.
void WatchSignals(const std::shared_ptr<LoadState>& state, sigset_t set) {
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;  // no signal to wait for
  state->interrupt_signal.store(sig);
  state->wg.Interrupt();
  state->sink_checked.Open();
  if (sigwait(&set, &sig) != 0) return;
  if (state->recorder_ready.load(std::memory_order_acquire)) {
    log::Error("Second signal ", SignalName(sig), ": ending at once; ",
               static_cast<unsigned long long>(ResultsNotRecordedYet(*state)),
               " test results not recorded");
  } else {
    log::Error("Second signal ", SignalName(sig), ": ending at once");
  }
  log::Exit(128 + sig);
}

// Raises the soft limit of open descriptors to the hard limit: every worker
// holds a connection, and the sink more.  Returns the soft limit then in
// force, or -1 when there is none.
int64_t RaiseFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(rl.rlim_cur);
}

// The descriptors a test with `workers` workers holds at its busiest, with
// a margin: each request has its connection open, and a lookup's socket
// while its name is looked up; each loop its epoll and doorbell; the process
// a few dozen of its own (standard streams, the archive, the sink's
// connections).
int64_t DescriptorsNeeded(int64_t workers) {
  constexpr int64_t kPerWorker = 3;
  constexpr int64_t kOwn = 32;
  if (workers <= 0) return kOwn;
  if (workers > (INT64_MAX - kOwn) / kPerWorker) return INT64_MAX;
  return workers * kPerWorker + kOwn;
}

void WarnAboutDescriptors(int64_t workers, int64_t limit) {
  const int64_t need = DescriptorsNeeded(workers);
  if (workers <= 0 || limit < 0 || need <= limit) return;
  log::Warning(static_cast<long long>(workers), " workers need up to ",
               static_cast<long long>(need), " open files, more than the limit of ",
               static_cast<long long>(limit), ": some requests will not be started");
}

void Conclude(const LoadVerdict& v, LoadOutcome& o) {
  o.threshold_failed = v.threshold_failed;
  o.summary_lost = v.summary_lost;
}

}  // namespace

namespace {

// The results not recorded, for conditions on lost: by the sink's counts, or
// all that were measured when nothing was recorded.
uint64_t NotRecorded(LoadState& s) {
  if (s.recorder) return s.recorder->Counts().NotRecorded();
  return s.counters.completed.load(std::memory_order_relaxed);
}

}  // namespace

namespace {

// How long the loops get to close after their deadline, or after being told
// to stop, before the test goes on without what they hold: a loop closes
// within a turn of its coroutines, so this is only for one held up by the
// machine.
constexpr std::chrono::seconds kCloseWait{5};

// ---- the phases of a test ----

// Prepares the entries: reads the archive (hashed into `run` when
// recording), keeps the http and https entries the options select,
// retargeted, and makes each ready to send.  Fails, its fatal line logged,
// when the filters leave none.
Error PrepareEntriesOf(LoadState& s, Reader& r, const ReplayOptions& options,
                       influxdb::TestRun& run) {
  {
    // A read error is logged twice: as the reading's error and as the
    // test's; the test goes on with the entries read before it.
    std::optional<HashingReader> hashing;
    if (s.client) hashing.emplace(r);
    auto [har, err] = har::DecodeQuiet(hashing ? static_cast<Reader&>(*hashing) : r);
    har::check(err);
    har::check(err);
    s.har = std::move(har);
    if (hashing) run.ArchiveSHA256 = hashing->Finish();
  }
  // Once for the whole test, not once per pass.
  auto& entries = s.har.Log.Entries;
  const size_t recorded = entries.size();
  SelectAndRetarget(options, entries);
  entries.erase(std::remove_if(entries.begin(), entries.end(), SkipUnlessHttp), entries.end());
  log::Infof("Replaying %zu of %zu entries", entries.size(), recorded);
  if (entries.empty() && options.Filters()) {
    Error nothing("Nothing to replay: no http or https entry of the " + std::to_string(recorded) +
                  " in the archive passes --include and --exclude");
    log::FatalLine(nothing);
    return nothing;
  }
  for (const har::Entry& e : entries) WarnIfBodyLost(e);
  return {};
}

// Starts the loops: the workers are coroutines, spread over their loops
// (LoopCount says how many), each loop with its thread, waiting to begin.
// A stop signal while the archive was read starts none; a loop that cannot
// be made or started leaves its workers and the later loops' unstarted.
std::vector<std::shared_ptr<LoadLoop>> StartLoops(const std::shared_ptr<LoadState>& state,
                                                  int64_t workers, const LoadModel& model,
                                                  const LoadIdentity& identity) {
  const bool https =
      std::any_of(state->entries.begin(), state->entries.end(),
                  [](const LoadEntry& e) { return e.url.rfind("https:", 0) == 0; });
  const int64_t count = LoopCount(workers, https, state->per_pass_connections);
  std::vector<std::vector<int64_t>> shares(static_cast<size_t>(count));
  for (int64_t i = 0; i < workers; ++i) shares[static_cast<size_t>(i % count)].push_back(i);
  std::vector<std::shared_ptr<LoadLoop>> loops;
  int64_t started = 0;
  std::random_device entropy;
  for (int64_t l = 0; l < count; ++l) {
    if (state->interrupt_signal.load() != 0) break;
    LoopPlan plan;
    plan.wids = std::move(shares[static_cast<size_t>(l)]);
    if (model.rate > 0) {
      plan.arrivals = SplitArrivals(model.rate, model.poisson, identity.instances,
                                    identity.instance, count, l, model.stages);
      plan.seed = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
    } else if (!model.stages.empty()) {
      // This loop's share of this instance's share of the target, as the
      // workers were dealt out.
      plan.workers_at = [stages = model.stages, identity, count, l](std::chrono::nanoseconds t) {
        const auto all = static_cast<int64_t>(std::llround(TargetAt(stages, t)));
        const int64_t mine = identity.instances > 0
                                 ? InstanceWorkers(all, identity.instances, identity.instance)
                                 : all;
        return InstanceWorkers(mine, count, l);
      };
    }
    auto loop = std::make_shared<LoadLoop>(state, std::move(plan));
    Error err = loop->error();
    if (!err) {
      state->wg.Add(1);
      err = LoadLoop::Start(loop);
      if (err) state->wg.Done();
    }
    if (err) {
      log::Warning("Started ", static_cast<long long>(started), " of ",
                   static_cast<long long>(workers), " workers: ", err.message());
      break;
    }
    started += loop->workers();
    loops.push_back(std::move(loop));
  }
  return loops;
}

// Runs the loops from `origin` (the open model's arrivals are offsets from
// it) until `deadline`, when each closes by itself, or until the
// test is stopped early (a signal, a rejected write).  True when every loop
// closed at its deadline.
bool RunLoops(LoadState& s, const std::vector<std::shared_ptr<LoadLoop>>& loops,
              std::chrono::steady_clock::time_point origin,
              std::chrono::steady_clock::time_point deadline) {
  for (const auto& loop : loops) loop->Begin(origin, deadline);
  const auto until = deadline > std::chrono::steady_clock::time_point::max() - kCloseWait
                         ? std::chrono::steady_clock::time_point::max()
                         : deadline + kCloseWait;
  return s.wg.WaitUntil(until);
}

// Drains the loops: those still running are told to stop, and each hands
// on what it holds as it closes; returns once all closed (or kCloseWait
// passed).  From then on no request starts.
void DrainLoops(LoadState& s, const std::vector<std::shared_ptr<LoadLoop>>& loops) {
  for (const auto& loop : loops) loop->Stop();
  (void)s.wg.WaitForZero(DeadlineAfter(kCloseWait));
}

// Drains the sink: gives the recorder its final wait, abandons what it did
// not write by then and logs each kind of loss with its count.
influxdb::RecorderCounts DrainSink(influxdb::BatchRecorder& recorder) {
  (void)recorder.Drain(kFinalWriteWait);
  const influxdb::RecorderCounts c = recorder.Abandon();
  constexpr const char* kNot = " test results not recorded";
  const struct {
    uint64_t n;
    const char* what;
    const char* outcome;
  } losses[] = {
      {c.queue_full, "InfluxDB fell behind and the queue of results was full: ", kNot},
      {c.too_large, "InfluxDB found single points too large to write: ", kNot},
      {c.abandoned, "InfluxDB did not take the last batches in time: ", kNot},
      // Sent without an answer: InfluxDB may have stored them, so they are
      // not counted with those surely lost.
      {c.unanswered, "InfluxDB did not answer the last writes in time: ",
       " test results may not be recorded"},
      {c.rejected, "InfluxDB rejected writes: ", kNot},
  };
  for (const auto& l : losses) {
    if (l.n > 0) log::Warning(l.what, static_cast<unsigned long long>(l.n), l.outcome);
  }
  return c;
}

Error RejectionOf(LoadState& s) {
  std::lock_guard<std::mutex> lock(s.rejection_mu);
  return s.rejection;
}

}  // namespace

int LoadExitStatus(const LoadOutcome& o) {
  if (o.error) return 1;
  if (o.signal != 0) return 128 + o.signal;
  if (o.threshold_failed) return kThresholdFailed;
  return o.results_lost || o.summary_lost ? 1 : 0;
}

LoadOutcome LoadTest(Reader& r, int64_t total_workers, std::chrono::nanoseconds timeout,
                     net::URL u, std::ostream& out, const ReplayOptions& options,
                     const std::string& influx_token, const LoadSummaryOptions& summary,
                     const LoadIdentity& identity, const LoadStart& start,
                     const LoadModel& model) {
  // Too late already: nothing is set up, so nothing is sent.
  if (Error late = LateStart(start)) {
    LoadOutcome missed;
    missed.error = late;
    return missed;
  }
  std::string run_id = identity.run_id;
  if (run_id.empty()) {
    Result<std::string> drawn = NewRunID(std::chrono::system_clock::now());
    if (!drawn.ok()) {
      LoadOutcome undrawn;
      undrawn.error = Error("Error: run id: " + drawn.error.message());
      log::FatalLine(undrawn.error);
      return undrawn;
    }
    run_id = std::move(drawn.value);
  }
  log::Info("Run ID: ", run_id);
  const bool instanced = identity.instances > 0;
  const int64_t workers =
      instanced ? InstanceWorkers(total_workers, identity.instances, identity.instance)
                : total_workers;
  std::vector<std::pair<std::string, std::string>> tag_list;
  if (instanced) {
    log::Info("Instance ", static_cast<long long>(identity.instance), " of ",
              static_cast<long long>(identity.instances), ": ", static_cast<long long>(workers),
              " of ", static_cast<long long>(total_workers), " workers");
    tag_list.emplace_back("instance", std::to_string(identity.instance));
  }
  tag_list.emplace_back("run", run_id);
  const std::string tags = influxdb::TagText(tag_list);

  // Blocked before any thread starts, so that every thread inherits the mask
  // and only the watcher ever takes these signals.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto state = std::make_shared<LoadState>();
  std::thread([state, stop_signals] { WatchSignals(state, stop_signals); }).detach();

  const int64_t file_limit = RaiseFileLimit();

  // The database check may take its whole time-out; a stop signal ends the
  // wait for it (the check goes on alone and its outcome is dropped), so
  // the test ends at once as when the signal came while it ran.
  struct Check {
    std::mutex mu;
    bool done = false;  // guarded by mu, as `sink`
    Result<std::shared_ptr<influxdb::InfluxDBClient>> sink;
  };
  auto check = std::make_shared<Check>();
  auto run_points = std::make_shared<RunPointWriter>();
  std::thread([state, check, u, influx_token, run_points, tags] {
    auto sink = influxdb::NewInfluxDBClient(u, influxdb::SinkTimeouts{}, influx_token);
    std::shared_ptr<influxdb::InfluxDBClient> client = sink.value;
    {
      std::lock_guard<std::mutex> lock(check->mu);
      check->sink = std::move(sink);
      check->done = true;
    }
    state->sink_checked.Open();
    if (client) run_points->Serve(*client, tags);
  }).detach();
  state->sink_checked.Wait();
  Result<std::shared_ptr<influxdb::InfluxDBClient>> sink;
  bool checked = false;
  {
    std::lock_guard<std::mutex> lock(check->mu);
    checked = check->done;
    sink = std::move(check->sink);
  }
  if (!checked) {
    // Stopped during the check: nothing is recorded, and nothing is said
    // about a check whose end was not awaited.
  } else if (!sink.ok()) {
    // A URL that names no server: the test does not start.
    if (sink.error.status() == influxdb::kUnusableURL) {
      LoadOutcome unusable;
      unusable.error = Error("Error: " + sink.error.message());
      log::FatalLine(unusable.error);
      return unusable;
    }
    log::Warning("No test results will be recorded to InfluxDB");
  } else {
    log::Info("Recording results to InfluxDB: ", influxdb::ShownURL(u));
    state->client = std::move(sink.value);
    std::weak_ptr<LoadState> weak = state;
    state->recorder = std::make_unique<influxdb::BatchRecorder>(
        kWriterThreads,
        [c = state->client, tags, told = std::make_shared<std::atomic<bool>>(false)](
            const std::vector<influxdb::TestResult>& list) {
          influxdb::WriteOutcome o = c->Write(list, tags);
          // Once per test: a sink that keeps failing would fill the log.
          if (o.verdict == influxdb::WriteVerdict::kRetry && !told->exchange(true)) {
            log::Warning("InfluxDB write failed, trying again: ", o.error.message());
          }
          return o;
        },
        influxdb::RecorderLimits{},
        [weak](const Error& err) {
          auto s = weak.lock();
          if (!s) return;
          {
            std::lock_guard<std::mutex> lock(s->rejection_mu);
            s->rejection = err;
          }
          s->wg.Interrupt();
        });
    state->recorder_ready.store(true, std::memory_order_release);
  }

  // The archive is hashed for the test_run points only: without them the
  // test needs no OpenSSL for a plain-http archive.
  influxdb::TestRun run;
  if (Error nothing = PrepareEntriesOf(*state, r, options, run)) {
    LoadOutcome none;
    none.error = nothing;
    return none;
  }
  // What was measured is reported at the end, recorded or not.
  state->tally = NewLoadTally(summary, timeout);

  state->rate = model.rate;
  state->stages = model.stages;
  state->think = model.think;
  if (!model.stages.empty()) {
    log::Infof("Starting load test in %zu stages up to %g %s. Duration %s.", model.stages.size(),
               std::max_element(model.stages.begin(), model.stages.end(),
                                [](const Stage& a, const Stage& b) { return a.target < b.target; })
                   ->target,
               model.rate > 0 ? "passes/s" : "workers", FormatDuration(timeout).c_str());
  } else if (model.rate > 0) {
    log::Infof("Starting load test at %g passes/s, at most %lld in flight. Duration %s.",
               model.rate, static_cast<long long>(workers), FormatDuration(timeout).c_str());
  } else {
    log::Infof("Starting load test with %lld workers. Duration %s.",
               static_cast<long long>(workers), FormatDuration(timeout).c_str());
  }
  WarnAboutDescriptors(workers, file_limit);

  state->entries = PrepareEntries(state->har);
  state->per_pass_connections = model.connections == ConnectionUse::kPerPass;
  const std::vector<std::shared_ptr<LoadLoop>> loops = StartLoops(state, workers, model, identity);

  // The run for the duration, less what has passed of it since the start
  // time when there is one.
  std::chrono::nanoseconds run_for = timeout;
  if (start.at) {
    // Set up too late: the loops are left waiting, and the process ends.
    if (Error late = LateStart(start)) {
      LoadOutcome missed;
      missed.error = late;
      return missed;
    }
    WaitForStart(*state, *start.at);
    const std::chrono::nanoseconds passed(influxdb::PointTimestamp() - *start.at);
    if (passed.count() > 0) run_for = std::max(timeout - passed, std::chrono::nanoseconds(0));
    // Stopped while waiting: no request starts.
    if (state->interrupt_signal.load() != 0) run_for = std::chrono::nanoseconds(0);
  }
  std::future<void> start_written;
  if (state->client) {
    run.Archive = identity.archive;
    run.Origins = OriginsOf(state->entries);
    run.Workers = workers;
    run.Rate = model.rate;
    run.Duration = timeout.count();
    run.Version = kVersion;
    if (instanced) {
      run.Instance = identity.instance;
      run.Instances = identity.instances;
    }
    if (start.at) run.PlannedStart = influxdb::TimePoint(std::chrono::nanoseconds(*start.at));
    const Instant begun = Now();
    run.StartTime = begun.time;
    run.Timestamp = begun.ns;
    start_written = run_points->Push(run);
    // Written before the loops start (or given that long), so that it comes
    // before the first results and its write does not overlap the first
    // requests (which, measured under the thread sanitizer, cost tens of
    // megabytes more).  Not so at a start time: waiting for InfluxDB would
    // spread the starts of the instances by its answer times.
    if (!start.at) (void)start_written.wait_until(DeadlineAfter(kRunPointWait));
  }
  // The test's end point, after its final accounting, with the counts of
  // its results; waited for until `until`.
  auto record_end = [&](const influxdb::RecorderCounts& c, const Instant& end, bool rejected,
                        std::chrono::steady_clock::time_point until) {
    if (!state->client) return;
    influxdb::TestRun e = run;
    e.event = influxdb::TestRun::Event::kEnd;
    e.EndTime = end.time;
    e.Timestamp = end.ns;
    e.Requests = static_cast<int64_t>(state->counters.completed.load());
    e.Recorded = static_cast<int64_t>(c.written);
    e.LostQueueFull = static_cast<int64_t>(c.queue_full);
    e.LostTooLarge = static_cast<int64_t>(c.too_large);
    e.LostAbandoned = static_cast<int64_t>(c.abandoned);
    e.LostRejected = static_cast<int64_t>(c.rejected);
    e.LostUnanswered = static_cast<int64_t>(c.unanswered);
    e.Missed = static_cast<int64_t>(state->counters.missed.load());
    const int sig = state->interrupt_signal.load();
    e.Ended = sig != 0 ? "signal" : rejected ? "rejected" : "deadline";
    if (sig != 0) e.Signal = SignalName(sig);
    std::future<void> written = run_points->Push(std::move(e));
    if (start_written.wait_until(until) != std::future_status::ready) {
      log::Warning("InfluxDB did not record the test's start in time");
    }
    if (written.wait_until(until) != std::future_status::ready) {
      log::Warning("InfluxDB did not record the test's end in time");
    }
  };
  const auto deadline = DeadlineAfter(run_for);
  // The start the schedule counts from: the start time when there is one,
  // however late the test got to it.
  const auto origin = std::chrono::steady_clock::now() - (timeout - run_for);
  LoadProgress progress(state, timeout);

  LoadOutcome outcome;
  if (loops.empty() && state->interrupt_signal.load() == 0 && !RejectionOf(*state)) {
    // No loop to run: the test is over as it begins.
    const Instant end = Now();
    progress.Stop();
    out << "Wait group finished\n" << std::flush;
    if (state->recorder) {
      record_end(state->recorder->Counts(), end, false, DeadlineAfter(kRunPointWait));
    }
    outcome.signal = state->interrupt_signal.load();
    Conclude(progress.PrintReport(summary, NotRecorded(*state)), outcome);
    return outcome;
  }
  (void)RunLoops(*state, loops, origin, deadline);
  DrainLoops(*state, loops);
  // The end point sorts after every result recorded: those made between the
  // deadline and the close of the loops were stamped after the deadline.
  const Instant end_point = Now();

  outcome.signal = state->interrupt_signal.load();
  Error rejection = RejectionOf(*state);
  progress.Stop();
  char line[96];
  if (outcome.signal != 0) {
    std::snprintf(line, sizeof line, "\nInterrupted by signal %s. Terminating load test.\n",
                  SignalName(outcome.signal));
    out << line << std::flush;
  } else if (!rejection) {
    std::snprintf(line, sizeof line, "\nTimeout of %.1fs elapsed. Terminating load test.\n",
                  std::chrono::duration<double>(timeout).count());
    out << line << std::flush;
  }

  // Every measured request is in by now: the counts are final.
  state->failures.LogTotals();
  if (uint64_t n = state->counters.not_started.load(); n > 0) {
    log::Warning(static_cast<unsigned long long>(n), " requests could not be started: ",
                 ErrorKindText(state->counters.not_started_kind.load()));
  }

  if (state->recorder) {
    const auto final_deadline = DeadlineAfter(kFinalWriteWait);
    const influxdb::RecorderCounts c = DrainSink(*state->recorder);
    // Read again: a rejection may have come during the final wait.
    rejection = RejectionOf(*state);
    record_end(c, end_point, static_cast<bool>(rejection),
               std::max(final_deadline, DeadlineAfter(kRunPointWait)));
    if (rejection) {
      (void)progress.PrintReport(summary, c.NotRecorded());
      outcome.error = Error("Error:  " + rejection.message());
      log::FatalLine(outcome.error);
      return outcome;
    }
    outcome.results_lost = c.NotRecorded() > 0;
    Conclude(progress.PrintReport(summary, c.NotRecorded()), outcome);
    return outcome;
  }
  Conclude(progress.PrintReport(summary, NotRecorded(*state)), outcome);
  return outcome;
}

}  // namespace velmic::commands
