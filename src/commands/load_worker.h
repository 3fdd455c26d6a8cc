// The load test's workers and the state they share with the coordinator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "har/archive.h"
#include "influxdb/client.h"
#include "influxdb/recorder.h"
#include "influxdb/test_result.h"

namespace velmic::commands {

// The completion counter: raised before a worker starts, lowered when it
// ends.  Thread-safe.
class WaitGroup {
 public:
  void Add(int64_t n);
  void Done();
  // Waits until the counter is zero or `deadline` passes; true when zero.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// The results a worker has measured in its current pass.  The worker
// appends under the lock; at the deadline the coordinator closes the slot
// and takes what is there, so a result is recorded exactly when it was
// appended before the close.
struct WorkerSlot {
  std::mutex mu;
  std::vector<influxdb::TestResult> pass;
  bool closed = false;
};

// Everything the workers share.  Held by shared pointer: workers may still
// be inside a request when the coordinator returns.
struct LoadState {
  har::Har har;  // read only once workers run
  bool useInfluxDB = true;
  std::shared_ptr<influxdb::InfluxDBClient> client;     // null when recording is off
  std::unique_ptr<influxdb::BatchRecorder> recorder;    // null when recording is off
  WaitGroup wg;

  // The start signal: workers wait for it, so that thousands of them sending
  // at full speed cannot starve the thread that is still starting the rest.
  std::mutex start_mu;
  std::condition_variable start_cv;
  bool started = false;
  void Start();
  void WaitForStart();

  // The deadline, set before the workers are let go: no request starts at or
  // after it, even before the coordinator has given the stop signal.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // The stop signal: set at the deadline, after which no request starts.
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  void Stop();
  void WaitForStop();
};

// One worker: replays the archive's entries pass after pass until the stop
// signal, timing each request; hands each finished pass to the recorder.
// A pass that sent nothing makes the worker wait for the stop signal instead
// of spinning.  Lowers the completion counter when it ends.
// `slot` is this worker's own.
void processEntries(const std::shared_ptr<LoadState>& state, int64_t wid,
                    const std::shared_ptr<WorkerSlot>& slot);

}  // namespace velmic::commands
