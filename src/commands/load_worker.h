// The load test's workers and the state they share with the coordinator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "commands/failure_log.h"
#include "har/archive.h"
#include "influxdb/client.h"
#include "influxdb/recorder.h"
#include "influxdb/test_result.h"
#include "wire/socket_transport.h"
#include "wire/transport.h"
#include "report/tally.h"

namespace velmic::commands {

// The completion counter: raised before a loop's thread starts, lowered
// when the thread ends.  Thread-safe.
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

// A one-way gate: shut until Open, then open for good.  The load test has
// two, the start (the loops wait at it while the rest are being started) and
// the stop (set at the deadline).  Thread-safe.
class Gate {
 public:
  // Opens the gate and lets every waiter through; later calls do nothing.
  void Open();
  // Returns once the gate is open (at once when it already is).
  void Wait();
  // Whether Open was called; a relaxed read, for a check before each request.
  bool IsOpen() const { return open_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> open_{false};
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
// appends under the lock; at the deadline the coordinator closes the pass
// and takes what is there, so a result is recorded exactly when it was
// appended before the close.
struct WorkerPass {
  std::mutex mu;
  std::vector<influxdb::TestResult> results;
  bool closed = false;
};

// An entry of the archive made ready before the test, so that a request
// costs its exchange and nothing else: its request built, checked and
// turned into bytes once, as every pass would build it anew.
struct LoadEntry {
  // Why the entry cannot become a request (logged at each turn; nothing is
  // sent or measured).
  Error build_error;
  std::string url;        // the request's URL in canonical form, as recorded
  std::string entry_url;  // the archive's own URL text, for the debug line
  // Every failure of the request reads ErrorPrefix + cause.
  std::string error_prefix;
  // The request ready to go; null when it can never be sent, for `refusal`
  // (each turn is a failed send with that cause).
  std::shared_ptr<const net::PreparedRequest> prepared;
  Error refusal;
};

// Every entry of `har` made ready.
std::vector<LoadEntry> PrepareEntries(const har::Har& har);

// Everything the workers share.  Held by shared pointer: workers may still
// be inside a request when the coordinator returns.
struct LoadState {
  har::Har har;  // read only once workers run
  std::vector<LoadEntry> entries;  // made from `har` before the workers start
  // Each pass keeps its connections (net::ExchangeKept); set before the
  // workers start.
  bool per_pass_connections = false;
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

  // The measured requests that got no response, by kind (what their
  // points' Error fields say), and the log kept from flooding with them.
  FailureLog failures;

  // Why the test stops before its deadline: the first stop signal's number,
  // or a write InfluxDB rejected (its error).
  std::atomic<int> interrupt_signal{0};
  std::mutex rejection_mu;
  Error rejection;

  // What the test measured, for the report, the verdict and the summary at
  // its end; set before the workers start.  Fed a pass at a time.
  std::mutex tally_mu;
  std::unique_ptr<report::Tally> tally;  // guarded by tally_mu

  // Held shared by a loop while it takes results from its finished passes
  // and hands them on, and once alone by the coordinator after it closed the
  // passes at the deadline: so every batch a loop took is with the sink
  // before the final wait for the sink begins.
  std::shared_mutex handing_on;

  // Every worker's pass, for counting what a second signal loses.
  std::mutex passes_mu;
  std::vector<std::shared_ptr<WorkerPass>> passes;

  // Opened when the database check at the start has ended, or a stop
  // signal came before.
  Gate sink_checked;

  // Loops wait at the start gate, so that those sending at full speed cannot
  // starve the thread that is still starting the rest.
  Gate start;

  // The deadline, set before the start gate opens: no request starts at or
  // after it, even before the coordinator has opened the stop gate.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // Opened at the deadline (or an early stop), after which no request starts.
  Gate stop;
};

// Adds `results` to the state's tally, when it keeps one.  Thread-safe.
void TallyResults(LoadState& s, const std::vector<influxdb::TestResult>& results);

// The results measured but not handed to the sink yet, and those handed and
// not written yet: what would be lost if the process ended now.
uint64_t ResultsNotRecordedYet(LoadState& s);

// Starts `fn` on a detached thread with a small stack (256 KiB; more under
// AddressSanitizer), so that starting threads costs little memory.
[[nodiscard]] Error StartDetachedThread(std::function<void()> fn);

// A loop with fewer workers than this sleeps and wakes for nearly every
// request, and the kernel's work of putting it to sleep and waking it is a
// good part of a plain request's cost (measured with 10 workers on 8
// processors against nginx: requests per CPU-second rose by a fifth from 8
// loops to 3, the rate stayed twice ab's and hey's); with this many, its
// replies come in together.
inline constexpr int64_t kWorkersPerLoop = 4;

// How many loops carry `workers` workers: one per kWorkersPerLoop workers,
// or one per worker when the archive holds https requests (`handshakes`:
// a TLS handshake costs a client ten times a plain exchange, so one worker
// keeps a loop busy, and four would queue behind each other), and at most
// one per processor this process may run on.
int64_t LoopCount(int64_t workers, bool handshakes);

// One worker, a coroutine on `loop`: replays the archive's entries pass
// after pass until the stop gate opens or the deadline passes, timing each
// request on its own (a redirect is measured as it stands, not followed).
// Each finished pass is handed on through `finished` (the loop hands the
// passes it gathered to the recorder together).  A request the tool could
// not start is counted, not measured.  A pass that sent nothing ends the
// worker: nothing ever will be sent.  Requests that end without suspending
// (refused at once, or before connecting) would keep the loop to this
// worker: after a few dozen in a row it yields, so that the loop's other
// workers take their turn and the round hands on what was measured.
// `pass` is this worker's own.
net::Task<void> processEntries(net::IoLoop* loop, LoadState& s, int64_t wid, WorkerPass& pass,
                               std::vector<WorkerPass*>& finished);

// A loop's thread: waits at the start gate, runs the workers `wids` (with
// their passes) on `loop` until every one has ended, hands their finished
// passes to the recorder as they come, waits for the stop gate, and lowers
// the completion counter.
void RunLoop(const std::shared_ptr<LoadState>& state, const std::shared_ptr<net::IoLoop>& loop,
             std::vector<std::pair<int64_t, std::shared_ptr<WorkerPass>>> workers);

}  // namespace velmic::commands
