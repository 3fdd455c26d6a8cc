// The load test's workers and the state they share with the coordinator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "har/archive.h"
#include "influxdb/client.h"
#include "influxdb/recorder.h"
#include "influxdb/test_result.h"
#include "report/tally.h"

namespace velmic::commands {

// The completion counter: raised before a worker starts, lowered when it
// ends.  Thread-safe.
class WaitGroup {
 public:
  void Add(int64_t n);
  void Done();
  // Ends every wait, now and later, as if the deadline had passed: the test
  // is to stop early (a signal, a rejected write).
  void Interrupt();
  // Waits until the counter is zero, `deadline` passes or Interrupt was
  // called; true when zero (and not interrupted).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  bool interrupted_ = false;
};

// Running counts of the test, readable from any thread at any time (for a
// progress line); relaxed atomics, each exact, not a snapshot of all.
struct LoadCounters {
  std::atomic<uint64_t> completed{0};       // requests measured (answered or failed)
  std::atomic<uint64_t> failed{0};          // of those, the sends that failed (Status 0)
  std::atomic<uint64_t> not_started{0};     // requests the tool could not start (not measured)
  std::atomic<uint64_t> handed_to_sink{0};  // results submitted to the recorder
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
  // Set once `recorder` is in place, for the threads started before it.
  std::atomic<bool> recorder_ready{false};
  WaitGroup wg;
  LoadCounters counters;

  // Why the first request that could not be started failed ("socket: too
  // many open files"), for the line at the end.
  std::mutex not_started_mu;
  std::string not_started_cause;

  // Why the test stops before its deadline: the first stop signal's number,
  // or a write InfluxDB rejected (its error).
  std::atomic<int> interrupt_signal{0};
  std::mutex rejection_mu;
  Error rejection;

  // What the test measured, for the report printed at its end on a
  // terminal; null otherwise.  Fed a pass at a time.
  std::mutex tally_mu;
  std::unique_ptr<report::Tally> tally;  // guarded by tally_mu

  // Every worker's slot, for counting what a second signal loses.
  std::mutex slots_mu;
  std::vector<std::shared_ptr<WorkerSlot>> slots;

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

// Adds `results` to the state's tally, when it keeps one.  Thread-safe.
void TallyResults(LoadState& s, const std::vector<influxdb::TestResult>& results);

// The results measured but not handed to the sink yet, and those handed and
// not written yet: what would be lost if the process ended now.
uint64_t ResultsNotRecordedYet(LoadState& s);

// The cause when `send_error` (the text of a failed Do) says the tool itself
// could not start the request: no descriptor for a socket, no memory, no
// libcurl handle.  "" when the send was tried and failed on the way.
std::string NotStartedCause(const std::string& send_error);

// One worker: replays the archive's entries pass after pass until the stop
// signal, timing each request on its own (a redirect is measured as it
// stands, not followed); hands each finished pass to the recorder.  A request
// the tool could not start is counted, not measured.
// A pass that sent nothing makes the worker wait for the stop signal instead
// of spinning.  Lowers the completion counter when it ends.
// `slot` is this worker's own.
void processEntries(const std::shared_ptr<LoadState>& state, int64_t wid,
                    const std::shared_ptr<WorkerSlot>& slot);

}  // namespace velmic::commands
