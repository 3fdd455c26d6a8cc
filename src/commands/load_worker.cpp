#include "commands/load_worker.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "har/decode.h"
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

void TallyResults(LoadState& s, const std::vector<influxdb::TestResult>& results) {
  if (!s.tally || results.empty()) return;
  std::lock_guard<std::mutex> lock(s.tally_mu);
  for (const influxdb::TestResult& r : results) {
    s.tally->Add({r.URL, r.Status, r.StartTime.time_since_epoch().count(),
                  r.EndTime.time_since_epoch().count(), r.Error});
  }
}

uint64_t ResultsNotRecordedYet(LoadState& s) {
  uint64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(s.passes_mu);
    for (const auto& pass : s.passes) {
      std::lock_guard<std::mutex> pass_lock(pass->mu);
      if (!pass->closed) n += pass->results.size();
    }
  }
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

influxdb::TimePoint WallClock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::vector<LoadEntry> PrepareEntries(const har::Har& har) {
  std::vector<LoadEntry> out;
  out.reserve(har.Log.Entries.size());
  for (const har::Entry& entry : har.Log.Entries) {
    LoadEntry e;
    e.entry_url = entry.Request.URL;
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

int64_t LoopCount(int64_t workers, bool handshakes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int64_t cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  if (workers <= 0) return 0;
  const int64_t per_loop = handshakes ? 1 : kWorkersPerLoop;
  return std::min(cpus, (workers + per_loop - 1) / per_loop);
}

net::Task<void> processEntries(net::IoLoop* loop, LoadState& s, int64_t wid, WorkerPass& pass,
                               std::vector<WorkerPass*>& finished) {
  const net::TransportOptions options = net::LoadTestTransportOptions();
  // The loop's round when this worker last went on after a suspension, and
  // the requests made since without one.
  uint64_t round = loop != nullptr ? loop->rounds() : 0;
  int in_a_row = 0;
  for (int64_t iter = 0;; ++iter) {
    {
      std::lock_guard<std::mutex> lock(pass.mu);
      if (pass.closed) co_return;
      pass.results.reserve(s.entries.size());
    }
    size_t sent = 0;  // the requests tried in this pass
    // The pass's connections, one per origin, when it keeps them; closed as
    // it ends.
    net::KeptConnections kept(loop);
    for (const LoadEntry& entry : s.entries) {
      // After the deadline (which the coordinator's timer may be a moment
      // behind) nothing more starts; the loop waits for the stop gate.
      if (s.stop.IsOpen() || std::chrono::steady_clock::now() >= s.deadline) co_return;
      if (entry.build_error) {
        har::check(entry.build_error);
        continue;
      }

      if (loop != nullptr) {
        if (loop->rounds() != round) {
          round = loop->rounds();
          in_a_row = 0;
        } else if (++in_a_row > kRequestsWithoutSuspending) {
          if (s.recorder && s.recorder->Counts().pending >= kPendingResultsToWaitFor) {
            co_await net::SleepUntil(loop, std::chrono::steady_clock::now() + kSinkBehindPause);
          } else {
            co_await net::Yield(loop);
          }
          round = loop->rounds();
          in_a_row = 0;
          if (s.stop.IsOpen() || std::chrono::steady_clock::now() >= s.deadline) co_return;
        }
      }

      const auto mono_start = std::chrono::steady_clock::now();
      const influxdb::TimePoint start = WallClock();
      auto done = mono_start;
      Result<net::WireResponse> resp;
      bool reused = false;
      if (entry.prepared && s.per_pass_connections) {
        resp = co_await net::ExchangeKept(loop, *entry.prepared, options, kept, &done, &reused);
      } else if (entry.prepared) {
        resp = co_await net::ExchangeOn(loop, *entry.prepared, options, &done);
      } else {
        resp.error = entry.refusal;
      }
      if (!resp.ok()) {
        resp.error = resp.error.WithMessage(entry.error_prefix + resp.error.message());
        if (IsLocalResource(resp.error.kind())) {
          // The machine's shortage, not the server's answer: no measurement.
          if (s.stop.IsOpen()) co_return;
          if (s.counters.not_started.fetch_add(1, std::memory_order_relaxed) == 0) {
            std::lock_guard<std::mutex> cause_lock(s.not_started_mu);
            s.not_started_cause = ErrorKindText(resp.error.kind());
          }
          ++sent;  // tried: a later request may find what this one lacked
          // A shortage lasts a while: trying again at once would only spin.
          co_await net::SleepUntil(loop, std::chrono::steady_clock::now() + kNotStartedPause);
          continue;
        }
      }

      std::lock_guard<std::mutex> lock(pass.mu);
      // A request still in flight at the deadline is abandoned: not logged,
      // not recorded.
      if (pass.closed) co_return;
      influxdb::TestResult r;
      r.URL = entry.url;
      r.Timestamp = influxdb::PointTimestamp();
      r.StartTime = start;
      // The same clock for both ends, so that Latency is EndTime - StartTime.
      r.EndTime = start + std::chrono::duration_cast<std::chrono::nanoseconds>(done - mono_start);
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
          std::snprintf(buf, sizeof buf, "[%lld,%lld] ", static_cast<long long>(wid),
                        static_cast<long long>(iter));
          std::string msg = buf + entry.entry_url;
          std::snprintf(buf, sizeof buf, " %d %lldms", resp.value.status,
                        static_cast<long long>(r.Latency));
          log::Debug(msg + buf);
        }
      }
      pass.results.push_back(std::move(r));
      ++sent;
    }
    kept.Clear();
    // Nothing could be sent, and nothing ever will: the loop waits out the
    // test instead of spinning through empty passes.
    if (sent == 0) co_return;
    if (s.recorder) log::Debug("Writing batch points to InfluxDB...");
    // Passes that end within one turn of the worker are handed on together.
    if (finished.empty() || finished.back() != &pass) finished.push_back(&pass);
  }
}

namespace {

// Hands the results of the finished passes to the tally and the recorder,
// in one piece.  A pass the coordinator has closed meanwhile gave its
// results to it.
void HandOn(LoadState& s, std::vector<WorkerPass*>& finished) {
  if (finished.empty()) return;
  std::shared_lock<std::shared_mutex> handing(s.handing_on);
  std::vector<influxdb::TestResult> batch;
  for (WorkerPass* pass : finished) {
    std::lock_guard<std::mutex> lock(pass->mu);
    if (pass->closed) continue;
    if (batch.empty()) {
      batch = std::move(pass->results);
    } else {
      std::move(pass->results.begin(), pass->results.end(), std::back_inserter(batch));
    }
    pass->results = {};
  }
  finished.clear();
  if (batch.empty()) return;
  TallyResults(s, batch);
  if (s.recorder) {
    s.counters.handed_to_sink.fetch_add(batch.size(), std::memory_order_relaxed);
    s.recorder->Submit(std::move(batch));
  }
}

}  // namespace

void RunLoop(const std::shared_ptr<LoadState>& state, const std::shared_ptr<net::IoLoop>& loop,
             std::vector<std::pair<int64_t, std::shared_ptr<WorkerPass>>> workers) {
  LoadState& s = *state;
  s.start.Wait();
  std::vector<WorkerPass*> finished;
  for (auto& [wid, pass] : workers) {
    loop->Spawn(processEntries(loop.get(), s, wid, *pass, finished));
  }
  loop->Run([&] { HandOn(s, finished); });
  HandOn(s, finished);
  // The coordinator's timer ends the test: a loop whose workers ended
  // first stays counted until then.
  s.stop.Wait();
  s.wg.Done();
}

}  // namespace velmic::commands
