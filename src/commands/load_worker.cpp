#include "commands/load_worker.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "commands/load_loop.h"
#include "har/decode.h"
#include "report/time_text.h"
#include "log/log.h"
#include "client/client.h"
#include "http/request.h"
#include "wire/transports.h"

namespace velmic::commands {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = 4 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackSize = 4 << 20;
#else
constexpr size_t kStackSize = 256 << 10;
#endif
#else
constexpr size_t kStackSize = 256 << 10;
#endif

void* RunThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

bool WaitGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return count_ == 0 || interrupted_; });
  return count_ == 0 && !interrupted_;
}

bool WaitGroup::WaitForZero(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

void TallyResults(LoadState& s, const std::vector<influxdb::TestResult>& results) {
  if (!s.tally || results.empty()) return;
  std::lock_guard<std::mutex> lock(s.tally_mu);
  for (const influxdb::TestResult& r : results) {
    s.tally->Add({r.URL, r.Status, r.StartTime.time_since_epoch().count(),
                  r.EndTime.time_since_epoch().count(), r.Error});
    if (s.rate > 0 && r.Status != 0) {
      s.from_schedule.Add(std::max<int64_t>(0, (r.EndTime - r.ScheduledTime).count()));
      s.start_delay.Add(std::max<int64_t>(0, (r.StartTime - r.ScheduledTime).count()));
    }
  }
}

uint64_t ResultsNotRecordedYet(LoadState& s) {
  // The loops hold what was measured and not handed on; the two counts are
  // read apart, so the difference is clamped.
  const uint64_t handed = s.counters.handed_to_sink.load(std::memory_order_relaxed);
  const uint64_t measured = s.counters.completed.load(std::memory_order_relaxed);
  uint64_t n = measured > handed ? measured - handed : 0;
  if (s.recorder_ready.load(std::memory_order_acquire)) n += s.recorder->Counts().pending;
  return n;
}

Error StartDetachedThread(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(&t, &attr, RunThread, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(std::string("cannot start thread: ") + std::strerror(rc));
  arg.release();  // the thread owns it now
  return {};
}

void Gate::Open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.store(true);
  }
  cv_.notify_all();
}

void Gate::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return open_.load(); });
}

namespace {

// How long a worker waits after a request it could not start.
constexpr std::chrono::milliseconds kNotStartedPause{10};

// The requests a worker makes in a row without suspending (each refused
// before it could wait on anything) before it yields to its loop's other
// workers and lets the loop hand on what was measured.  Small enough that
// a loop's workers take turns within microseconds and a round holds a few
// thousand results at most; large enough that the turns cost nothing next
// to the requests.
constexpr int kRequestsWithoutSuspending = 32;

// Such requests cost next to nothing and make results faster than InfluxDB
// takes them (over 400,000 a second from ten workers): while this many
// results wait for the sink, a worker that yields waits a moment instead,
// so that the results held stay bounded and every one is still recorded.
// A worker whose requests wait on the network never waits for the sink.
constexpr uint64_t kPendingResultsToWaitFor = 50000;
constexpr std::chrono::milliseconds kSinkBehindPause{1};

// In [0, 1), for a uniform think time: each loop's thread draws its own.
double Uniform() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

influxdb::TimePoint WallClock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::vector<LoadEntry> PrepareEntries(const har::Har& har) {
  std::vector<LoadEntry> out;
  out.reserve(har.Log.Entries.size());
  std::optional<int64_t> previous_start;
  for (const har::Entry& entry : har.Log.Entries) {
    LoadEntry e;
    e.entry_url = entry.Request.URL;
    int64_t started = 0;
    if (report::ParseRfc3339(entry.StartedDateTime, &started)) {
      if (previous_start && started > *previous_start) {
        e.recorded_gap = std::chrono::nanoseconds(started - *previous_start);
      }
      previous_start = started;
    } else {
      previous_start.reset();
    }
    auto built = net::EntryToRequest(entry);
    if (!built.ok()) {
      e.build_error = built.error;
      out.push_back(std::move(e));
      continue;
    }
    e.url = built.value.URL.String();
    // The client of every request: a fresh jar seeded from the request, the
    // redirect measured as it stands.
    net::Client client = net::NewReplayClient(built.value);
    client.FollowRedirects = false;
    net::FirstHop first = net::FirstHopOf(client, built.value);
    e.error_prefix = std::move(first.ErrorPrefix);
    if (!first.Wire.ok()) {
      e.refusal = first.Wire.error;
    } else if (auto prepared = net::PrepareRequest(first.Wire.value); !prepared.ok()) {
      e.refusal = prepared.error;
    } else {
      e.prepared = std::move(prepared.value);
    }
    out.push_back(std::move(e));
  }
  return out;
}

int64_t LoopCount(int64_t workers, bool https, bool kept) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int64_t cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  if (workers <= 0) return 0;
  auto loops_of = [&](int64_t per_loop) { return (workers + per_loop - 1) / per_loop; };
  if (kept) {
    const int64_t floor = std::min(kKeptLoopFloor, loops_of(kWorkersPerLoop));
    const int64_t per_loop = https ? kKeptTlsWorkersPerLoop : kKeptWorkersPerLoop;
    return std::min(cpus, std::max(floor, loops_of(per_loop)));
  }
  return std::min(cpus, loops_of(https ? 1 : kWorkersPerLoop));
}

net::Task<PassEnd> RunPass(LoadLoop& loop, PassId id, WorkerPass& pass, PassPace& pace) {
  LoadState& s = loop.state();
  net::IoLoop* io = loop.io();
  const net::TransportOptions options = net::LoadTestTransportOptions();
  // After the deadline (which the loop's timer may be a moment behind)
  // nothing more starts.
  auto over = [&] { return loop.closed() || std::chrono::steady_clock::now() >= loop.deadline(); };
  PassEnd end;
  if (loop.closed()) {
    end.over = true;
    co_return end;
  }
  pass.results.reserve(s.entries.size());
  // The pass's connections, one per origin, when it keeps them; closed as
  // it ends, however it ends.
  net::KeptConnections kept(io);
  // The previous request's EndTime, which the next one is scheduled at.
  std::optional<influxdb::TimePoint> previous_end;
  bool first = true;
  for (const LoadEntry& entry : s.entries) {
    if (over()) {
      end.over = true;
      co_return end;
    }
    const std::chrono::nanoseconds pause =
        PauseBefore(s.think, entry.recorded_gap, first,
                    s.think.kind == Think::Kind::kUniform ? Uniform() : 0);
    first = false;
    if (pause.count() > 0) {
      co_await net::SleepUntil(io, std::min(std::chrono::steady_clock::now() + pause, loop.deadline()));
      if (over()) {
        end.over = true;
        co_return end;
      }
      if (previous_end) *previous_end += pause;
    }
    if (entry.build_error) {
      har::check(entry.build_error);
      continue;
    }

    if (io->rounds() != pace.round) {
      pace.round = io->rounds();
      pace.in_a_row = 0;
    } else if (++pace.in_a_row > kRequestsWithoutSuspending) {
      if (s.recorder && s.recorder->Counts().pending >= kPendingResultsToWaitFor) {
        co_await net::SleepUntil(io, std::chrono::steady_clock::now() + kSinkBehindPause);
      } else {
        co_await net::Yield(io);
      }
      pace.round = io->rounds();
      pace.in_a_row = 0;
      if (over()) {
        end.over = true;
        co_return end;
      }
    }

    const auto mono_start = std::chrono::steady_clock::now();
    const influxdb::TimePoint start = WallClock();
    auto done = mono_start;
    Result<net::WireResponse> resp;
    bool reused = false;
    if (entry.prepared && s.per_pass_connections) {
      resp = co_await net::ExchangeKept(io, *entry.prepared, options, kept, &done, &reused);
    } else if (entry.prepared) {
      resp = co_await net::ExchangeOn(io, *entry.prepared, options, &done);
    } else {
      resp.error = entry.refusal;
    }
    if (!resp.ok()) {
      resp.error = resp.error.WithMessage(entry.error_prefix + resp.error.message());
      if (IsLocalResource(resp.error.kind())) {
        // The machine's shortage, not the server's answer: no measurement.
        if (loop.closed()) {
          end.over = true;
          co_return end;
        }
        if (s.counters.not_started.fetch_add(1, std::memory_order_relaxed) == 0) {
          s.counters.not_started_kind.store(resp.error.kind(), std::memory_order_relaxed);
        }
        ++end.sent;  // tried: a later request may find what this one lacked
        // A shortage lasts a while: trying again at once would only spin.
        co_await net::SleepUntil(io, std::chrono::steady_clock::now() + kNotStartedPause);
        continue;
      }
    }

    // A request still in flight when the loop closed is abandoned: not
    // logged, not recorded.
    if (loop.closed()) {
      end.over = true;
      co_return end;
    }
    influxdb::TestResult r;
    r.URL = entry.url;
    r.Timestamp = influxdb::PointTimestamp();
    r.StartTime = start;
    // The same clock for every time of the result, so that Latency is
    // EndTime - StartTime and the schedule is read against them.
    r.EndTime = start + std::chrono::duration_cast<std::chrono::nanoseconds>(done - mono_start);
    // The wall clock is read beside the steady one, a moment apart: a
    // schedule that would fall after the start is the start.
    r.ScheduledTime =
        previous_end ? std::min(*previous_end, start)
                     : start - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::max(mono_start - id.scheduled,
                                            std::chrono::steady_clock::duration::zero()));
    previous_end = r.EndTime;
    r.Latency = std::chrono::duration_cast<std::chrono::milliseconds>(done - mono_start).count();
    if (s.per_pass_connections) r.Reused = reused;
    s.counters.completed.fetch_add(1, std::memory_order_relaxed);
    if (!resp.ok()) {
      s.failures.Failed(resp.error.kind(), resp.error.message(), done);
      s.counters.failed.fetch_add(1, std::memory_order_relaxed);
      r.Status = 0;
      r.Error = ErrorKindText(resp.error.kind());
    } else {
      r.Status = resp.value.status;
      if (log::Enabled(log::Level::kDebug)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "[%lld,%lld] ", static_cast<long long>(id.wid),
                      static_cast<long long>(id.iter));
        std::string msg = buf + entry.entry_url;
        std::snprintf(buf, sizeof buf, " %d %lldms", resp.value.status,
                      static_cast<long long>(r.Latency));
        log::Debug(msg + buf);
      }
    }
    pass.results.push_back(std::move(r));
    ++end.sent;
  }
  if (end.sent > 0 && s.recorder) log::Debug("Writing batch points to InfluxDB...");
  co_return end;
}

net::Task<void> processEntries(LoadLoop& loop, size_t slot) {
  WorkerPass& pass = loop.pass(slot);
  PassPace pace(*loop.io());
  for (int64_t iter = 0; loop.Wanted(slot); ++iter) {
    const PassEnd end = co_await RunPass(
        loop, {loop.wid(slot), iter, std::chrono::steady_clock::now()}, pass, pace);
    // Nothing could be sent, and nothing ever will: the loop waits out the
    // test instead of spinning through empty passes.
    if (end.sent == 0 && !end.over) loop.Exhausted(slot);
    if (end.over || end.sent == 0) break;
    loop.Finished(pass);
  }
  loop.Stopped(slot);
}

}  // namespace velmic::commands
