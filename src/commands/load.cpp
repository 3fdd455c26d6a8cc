#include "commands/load.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/load_util.h"
#include "commands/load_worker.h"
#include "har/decode.h"
#include "influxdb/client.h"
#include "influxdb/recorder.h"
#include "log/log.h"

namespace velmic::commands {

namespace {

// Writers of recorded batches.  A few are enough: queued batches are merged
// into one write, so their number does not follow the number of workers.
constexpr int kWriterThreads = 4;

// After the deadline, batches still being written get this long to finish.
constexpr std::chrono::seconds kFinalWriteWait{10};

// `timeout` from now; a span beyond the clock's range (durations of
// centuries) saturates instead of overflowing.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout.count() <= 0) return now;
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

// True when `timeout` elapsed first, false when the counter reached zero
// first (at once, with no worker started).
bool waitTimeout(WaitGroup& wg, std::chrono::nanoseconds timeout) {
  return !wg.WaitUntil(DeadlineAfter(timeout));
}

}  // namespace

Error LoadTest(Reader& r, int64_t workers, std::chrono::nanoseconds timeout, net::URL u,
               std::ostream& out) {
  RaiseFileLimit();
  auto state = std::make_shared<LoadState>();

  auto sink = influxdb::NewInfluxDBClient(u);
  if (!sink.ok()) {
    state->useInfluxDB = false;
    log::Warning("No test results will be recorded to InfluxDB");
  } else {
    log::Info("Recording results to InfluxDB: ", influxdb::ShownURL(u));
    state->client = std::move(sink.value);
    state->recorder = std::make_unique<influxdb::BatchRecorder>(
        kWriterThreads, [c = state->client](const std::vector<influxdb::TestResult>& list) {
          (void)influxdb::WritePoints(*c, list);
        });
  }

  {
    auto [har, err] = har::Decode(r);
    har::check(err);
    state->har = std::move(har);
  }

  log::Infof("Starting load test with %lld workers. Duration %s.", static_cast<long long>(workers),
             FormatDuration(timeout).c_str());

  std::vector<std::shared_ptr<WorkerSlot>> slots;
  for (int64_t i = 0; i < workers; ++i) {
    auto slot = std::make_shared<WorkerSlot>();
    state->wg.Add(1);
    Error err = StartDetachedThread([state, i, slot] { processEntries(state, i, slot); });
    if (err) {
      state->wg.Done();
      log::Errorf("Could not start worker %lld: %s", static_cast<long long>(i),
                  err.message().c_str());
      break;
    }
    slots.push_back(std::move(slot));
  }
  state->deadline = DeadlineAfter(timeout);
  state->Start();

  if (!waitTimeout(state->wg, timeout)) {
    out << "Wait group finished\n" << std::flush;
    return {};
  }

  // The deadline: no request starts from now on, and what each worker has
  // measured in its unfinished pass is recorded as its last batch.
  state->Stop();
  for (auto& slot : slots) {
    std::vector<influxdb::TestResult> rest;
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->closed = true;
      rest.swap(slot->pass);
    }
    if (state->recorder) state->recorder->Submit(std::move(rest));
  }

  char line[96];
  std::snprintf(line, sizeof line, "\nTimeout of %.1fs elapsed. Terminating load test.\n",
                std::chrono::duration<double>(timeout).count());
  out << line << std::flush;

  if (state->recorder) {
    size_t unwritten = state->recorder->Drain(kFinalWriteWait);
    if (unwritten > 0) {
      log::Warning("InfluxDB did not take the last batches in time: ", unwritten,
                   " test results not recorded");
    }
  }
  return {};
}

}  // namespace velmic::commands
