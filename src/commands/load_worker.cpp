#include "commands/load_worker.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "har/decode.h"
#include "log/log.h"
#include "net/client.h"
#include "net/request.h"
#include "net/transports.h"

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
                  r.EndTime.time_since_epoch().count()});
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

std::string NotStartedCause(const std::string& send_error) {
  // "Get \"URL\": dial tcp 127.0.0.1:80: socket: too many open files"; the
  // URL is quoted with its blanks escaped, so the marker cannot come from it.
  if (size_t at = send_error.find(": socket: "); at != std::string::npos) {
    return send_error.substr(at + 2);
  }
  for (std::string_view cause : {"cannot create a libcurl handle", "out of memory"}) {
    if (send_error.size() >= cause.size() &&
        send_error.compare(send_error.size() - cause.size(), cause.size(), cause) == 0) {
      return std::string(cause);
    }
  }
  return "";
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

influxdb::TimePoint WallClock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// One pass over the entries.  Returns false when the pass was closed (the
// deadline passed) and the worker must end; `sent` counts the requests tried.
bool RunPass(LoadState& s, WorkerPass& pass, int64_t wid, int64_t iter, size_t& sent) {
  const auto& entries = s.har.Log.Entries;
  const net::TransportOptions options = net::LoadTestTransportOptions();
  for (const har::Entry& entry : entries) {
    if (s.stop.IsOpen()) return false;
    if (std::chrono::steady_clock::now() >= s.deadline) {
      // The coordinator's timer may be a moment behind this clock reading;
      // the worker stays counted until it has opened the stop gate, so the
      // wait always ends by the timer.
      s.stop.Wait();
      return false;
    }
    auto built = net::EntryToRequest(entry);
    har::check(built.error);
    if (!built.ok()) continue;

    // A fresh jar, transport and client for every request: nothing carries
    // over, and every latency includes the connection set-up.
    auto transport = net::NewTransport(options);
    net::Client client = net::NewReplayClient(built.value, transport.get());
    // The archive holds a redirect's next hop as an entry of its own.
    client.FollowRedirects = false;

    const auto mono_start = std::chrono::steady_clock::now();
    const influxdb::TimePoint start = WallClock();
    auto resp = net::Do(client, built.value, net::BodyMode::kClose);
    if (!resp.ok()) {
      std::string cause = NotStartedCause(resp.error.message());
      if (!cause.empty()) {
        // The machine's shortage, not the server's answer: no measurement.
        if (s.stop.IsOpen()) return false;
        if (s.counters.not_started.fetch_add(1, std::memory_order_relaxed) == 0) {
          std::lock_guard<std::mutex> cause_lock(s.not_started_mu);
          s.not_started_cause = std::move(cause);
        }
        ++sent;  // tried: a later request may find what this one lacked
        // A shortage lasts a while: trying again at once would only spin.
        std::this_thread::sleep_for(kNotStartedPause);
        continue;
      }
    }

    std::lock_guard<std::mutex> lock(pass.mu);
    // A request still in flight at the deadline is abandoned: not logged, not
    // recorded.
    if (pass.closed) return false;
    const influxdb::TimePoint end = WallClock();
    const int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - mono_start)
                                .count();
    influxdb::TestResult r;
    r.URL = built.value.URL.String();
    r.StartTime = start;
    r.EndTime = end;
    r.Latency = latency;
    s.counters.completed.fetch_add(1, std::memory_order_relaxed);
    if (!resp.ok()) {
      log::Error(resp.error.message());
      s.counters.failed.fetch_add(1, std::memory_order_relaxed);
      r.Status = 0;
    } else {
      r.Status = resp.value.StatusCode;
      if (log::Enabled(log::Level::kDebug)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "[%lld,%lld] ", static_cast<long long>(wid),
                      static_cast<long long>(iter));
        std::string msg = buf + entry.Request.URL;
        std::snprintf(buf, sizeof buf, " %d %lldms", resp.value.StatusCode,
                      static_cast<long long>(latency));
        log::Debug(msg + buf);
      }
    }
    pass.results.push_back(std::move(r));
    ++sent;
  }
  return true;
}

}  // namespace

void processEntries(const std::shared_ptr<LoadState>& state, int64_t wid,
                    const std::shared_ptr<WorkerPass>& pass_ptr) {
  LoadState& s = *state;
  WorkerPass& pass = *pass_ptr;
  s.start.Wait();
  for (int64_t iter = 0;; ++iter) {
    {
      std::lock_guard<std::mutex> lock(pass.mu);
      if (pass.closed) break;
      pass.results.reserve(s.har.Log.Entries.size());
    }
    size_t sent = 0;
    if (!RunPass(s, pass, wid, iter, sent)) break;
    if (sent == 0) {
      // Nothing could be sent, and nothing ever will: wait out the test
      // instead of spinning through empty passes.
      s.stop.Wait();
      break;
    }
    std::lock_guard<std::mutex> lock(pass.mu);
    if (pass.closed) break;
    std::vector<influxdb::TestResult> batch = std::move(pass.results);
    pass.results = {};
    TallyResults(s, batch);
    if (s.recorder) {
      log::Debug("Writing batch points to InfluxDB...");
      s.counters.handed_to_sink.fetch_add(batch.size(), std::memory_order_relaxed);
      s.recorder->Submit(std::move(batch));
    }
  }
  s.wg.Done();
}

}  // namespace velmic::commands
