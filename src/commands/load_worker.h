// The load test's workers, and the state the test's loops share: what was
// read before they start, the sink, and the running counts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "commands/failure_log.h"
#include "commands/load_schedule.h"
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
  // Waits until the counter is zero or `deadline` passes, whether or not
  // Interrupt was called; true when zero.
  bool WaitForZero(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  bool interrupted_ = false;
};

// A one-way gate: shut until Open, then open for good (the load test opens
// one when the database check has ended).  Thread-safe.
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
  // The open model's arrivals that found every pass of their loop in flight.
  std::atomic<uint64_t> missed{0};
  // Why the first request that could not be started failed (its kind; kNone
  // while there was none), for the line at the end.
  std::atomic<ErrorKind> not_started_kind{ErrorKind::kNone};
};

// The results a worker has measured and its loop not handed on yet: those
// of its current pass, and of the passes it ended in the loop's current
// round.  Owned by the worker's loop, touched on its thread only; when the
// loop closes it takes what is there, so a result is recorded exactly when
// it was appended before the close.
struct WorkerPass {
  std::vector<influxdb::TestResult> results;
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
  // The archive's time from the entry before's startedDateTime to this
  // one's (0 for the first, or when either does not read), for --think
  // recorded.
  std::chrono::nanoseconds recorded_gap{0};
};

// Every entry of `har` made ready.
std::vector<LoadEntry> PrepareEntries(const har::Har& har);

// What the loops of the test share, each part thread-safe as it says.
// Held by shared pointer: loops may still be inside a request when the
// test returns.
struct LoadState {
  har::Har har;  // read only once loops run
  std::vector<LoadEntry> entries;  // made from `har` before the loops start
  // Each pass keeps its connections (net::ExchangeKept); set before the
  // loops start.
  bool per_pass_connections = false;
  std::shared_ptr<influxdb::InfluxDBClient> client;     // null when recording is off
  std::unique_ptr<influxdb::BatchRecorder> recorder;    // null when recording is off
  // Set once `recorder` is in place, for the threads started before it.
  std::atomic<bool> recorder_ready{false};
  // The open model's passes per second in all (LoadModel::rate); 0: the
  // closed model.  Set before the loops start.
  double rate = 0;
  // The ramp's stages (LoadModel::stages); set before the loops start.
  std::vector<Stage> stages;
  // The pause before each entry of a pass but its first; set before the
  // loops start.
  Think think;
  // The loops that have not closed yet: each raised before its thread
  // starts, lowered as it closes (after handing on what it held).
  WaitGroup wg;
  LoadCounters counters;

  // The measured requests that got no response, by kind (what their
  // points' Error fields say), and the log kept from flooding with them.
  FailureLog failures;

  // Why the test stops before its deadline: the first stop signal's number,
  // or a write InfluxDB rejected (its error).
  std::atomic<int> interrupt_signal{0};
  std::mutex rejection_mu;
  Error rejection;  // guarded by rejection_mu

  // What the test measured, for the report, the verdict and the summary at
  // its end; set before the loops start.  Fed by the loops as they hand on
  // their results.
  std::mutex tally_mu;
  std::unique_ptr<report::Tally> tally;  // guarded by tally_mu
  // The open model's times from the schedule (nanoseconds) of the requests
  // that got a response: End - Scheduled and Start - Scheduled.  Guarded
  // by tally_mu; kept only with a rate.
  report::Histogram from_schedule;
  report::Histogram start_delay;

  // Opened when the database check at the start has ended, or a stop
  // signal came before.
  Gate sink_checked;
};

// Adds `results` to the state's tally, when it keeps one.  Thread-safe.
void TallyResults(LoadState& s, const std::vector<influxdb::TestResult>& results);

// The results measured but not handed to the sink yet, and those handed and
// not written yet: what would be lost if the process ended now.  A running
// figure; thread-safe.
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

// A request on a kept connection costs a client so little that a loop with
// a few such workers sleeps and wakes for nearly every answer: measured
// with 100 workers kept against nginx, 3 loops made 1.3x the requests of 8
// over http, 4 loops 1.2x over https (where a record costs more), while 1
// or 2 loops were each bound by their processor.  So kept connections get a
// loop per this many workers (the second over https), but no fewer loops
// than kKeptLoopFloor (nor than one per kWorkersPerLoop workers, below it).
inline constexpr int64_t kKeptWorkersPerLoop = 40;
inline constexpr int64_t kKeptTlsWorkersPerLoop = 25;
inline constexpr int64_t kKeptLoopFloor = 3;

// How many loops carry `workers` workers when the archive holds https
// requests (`https`) or not: on fresh connections one per kWorkersPerLoop
// workers, or one per worker over https (a TLS handshake costs a client ten
// times a plain exchange, so one worker keeps a loop busy, and four would
// queue behind each other); on kept connections (`kept`) as above; at most
// one per processor this process may run on.
int64_t LoopCount(int64_t workers, bool https, bool kept = false);

class LoadLoop;

// Which pass a worker runs.
struct PassId {
  int64_t wid = 0;   // the worker (the open model: the loop's pass slot)
  int64_t iter = 0;  // its passes before this one (the open model: the loop's)
  // When the pass was to start: the arrival's instant in the open model,
  // the end of the worker's previous pass in the closed one.  The first
  // request's ScheduledTime.
  std::chrono::steady_clock::time_point scheduled;
};

// How a pass ended: the requests it tried, and whether it stopped before
// its last entry because the loop closed or its deadline passed.
struct PassEnd {
  size_t sent = 0;
  bool over = false;
};

// The requests a worker makes in a row without suspending, across its
// passes (PassPace::Step says when to yield).
struct PassPace {
  explicit PassPace(net::IoLoop& io) : round(io.rounds()) {}
  uint64_t round;  // the loop's round when the worker last went on after a suspension
  int in_a_row = 0;
};

// One pass over the archive's entries on `loop`, results to `pass`; the
// later requests' ScheduledTime is the previous request's end plus the
// think time paused before them (LoadState::think), which is not part of
// any request's time.
net::Task<PassEnd> RunPass(LoadLoop& loop, PassId id, WorkerPass& pass, PassPace& pace);

// One worker, a coroutine on `loop`, the loop's worker `slot`: replays the archive's entries pass
// after pass until the loop closes or its deadline passes, timing each
// request on its own (a redirect is measured as it stands, not followed).
// Its results go to `pass`, and each finished pass is told to the loop
// (LoadLoop::Finished), which hands on the passes of a round together.  A
// request the tool could not start is counted, not measured.  A pass that
// sent nothing ends the worker: nothing ever will be sent.  Requests that
// end without suspending (refused at once, or before connecting) would keep
// the loop to this worker: after a few dozen in a row it yields, so that
// the loop's other workers take their turn and the round hands on what was
// measured.
//
// With stages, the worker `slot` of its loop runs only while the loop wants
// that many workers (LoadLoop::Wanted), asked before each pass: workers
// start and stop at pass boundaries.
net::Task<void> processEntries(LoadLoop& loop, size_t slot);

}  // namespace velmic::commands
