#include "commands/load_worker.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "har/decode.h"
#include "log/log.h"
#include "net/client.h"
#include "net/request.h"
#include "net/transport.h"

namespace velmic::commands {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

bool WaitGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

void LoadState::Start() {
  {
    std::lock_guard<std::mutex> lock(start_mu);
    started = true;
  }
  start_cv.notify_all();
}

void LoadState::WaitForStart() {
  std::unique_lock<std::mutex> lock(start_mu);
  start_cv.wait(lock, [&] { return started; });
}

void LoadState::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu);
    stopping.store(true);
  }
  stop_cv.notify_all();
}

void LoadState::WaitForStop() {
  std::unique_lock<std::mutex> lock(stop_mu);
  stop_cv.wait(lock, [&] { return stopping.load(); });
}

namespace {

// Connections are closed with a reset once the response headers are in:
// a normal close leaves a TIME_WAIT socket per request on this side, and at
// fresh-connection rates those use up the local ports (about 15k requests/s
// on one machine).  No byte of the request changes, and the measurement is
// taken before the close.  Building with -DVELMIC_LOAD_ABORTIVE_CLOSE=0
// gives the normal close, for comparison.
#ifndef VELMIC_LOAD_ABORTIVE_CLOSE
#define VELMIC_LOAD_ABORTIVE_CLOSE 1
#endif
constexpr bool kAbortiveClose = VELMIC_LOAD_ABORTIVE_CLOSE;

net::TransportOptions LoadTransportOptions() {
  net::TransportOptions o = net::LoadTestTransportOptions();
  // libcurl's resolver would start a thread per lookup, and every request
  // looks its name up afresh; the worker's own thread can wait for it.
  o.resolve_in_calling_thread = true;
  o.abortive_close = kAbortiveClose;
  return o;
}

influxdb::TimePoint WallClock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// One pass over the entries.  Returns false when the slot was closed (the
// deadline passed) and the worker must end; `sent` counts the requests sent.
bool RunPass(LoadState& s, WorkerSlot& slot, int64_t wid, int64_t iter, size_t& sent) {
  const auto& entries = s.har.Log.Entries;
  const net::TransportOptions options = LoadTransportOptions();
  for (const har::Entry& entry : entries) {
    if (s.stopping.load(std::memory_order_relaxed)) return false;
    if (std::chrono::steady_clock::now() >= s.deadline) {
      // The coordinator's timer may be a moment behind this clock reading;
      // the worker stays counted until it has given the stop signal, so the
      // wait always ends by the timer.
      s.WaitForStop();
      return false;
    }
    auto built = net::EntryToRequest(entry);
    har::check(built.error);
    if (!built.ok()) continue;

    // A fresh jar, transport and client for every request: nothing carries
    // over, and every latency includes the connection set-up.
    auto transport = net::NewTransport(options);
    net::Client client = net::NewReplayClient(built.value, transport.get());

    const auto mono_start = std::chrono::steady_clock::now();
    const influxdb::TimePoint start = WallClock();
    auto resp = net::Do(client, built.value, net::BodyMode::kClose);

    std::lock_guard<std::mutex> lock(slot.mu);
    // A request still in flight at the deadline is abandoned: not logged, not
    // recorded.
    if (slot.closed) return false;
    const influxdb::TimePoint end = WallClock();
    const int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - mono_start)
                                .count();
    influxdb::TestResult r;
    r.URL = built.value.URL.String();
    r.StartTime = start;
    r.EndTime = end;
    r.Latency = latency;
    if (!resp.ok()) {
      log::Error(resp.error.message());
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
    slot.pass.push_back(std::move(r));
    ++sent;
  }
  return true;
}

}  // namespace

void processEntries(const std::shared_ptr<LoadState>& state, int64_t wid,
                    const std::shared_ptr<WorkerSlot>& slot_ptr) {
  LoadState& s = *state;
  WorkerSlot& slot = *slot_ptr;
  s.WaitForStart();
  for (int64_t iter = 0;; ++iter) {
    {
      std::lock_guard<std::mutex> lock(slot.mu);
      if (slot.closed) break;
      slot.pass.reserve(s.har.Log.Entries.size());
    }
    size_t sent = 0;
    if (!RunPass(s, slot, wid, iter, sent)) break;
    if (sent == 0) {
      // Nothing could be sent, and nothing ever will: wait out the test
      // instead of spinning through empty passes.
      s.WaitForStop();
      break;
    }
    std::lock_guard<std::mutex> lock(slot.mu);
    if (slot.closed) break;
    std::vector<influxdb::TestResult> batch = std::move(slot.pass);
    slot.pass = {};
    if (s.useInfluxDB) {
      log::Debug("Writing batch points to InfluxDB...");
      s.recorder->Submit(std::move(batch));
    }
  }
  s.wg.Done();
}

}  // namespace velmic::commands
