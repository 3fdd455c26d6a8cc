// Hands lists of test results to a fixed set of writer threads, so that
// recording never holds up the threads that measure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "influxdb/client.h"
#include "influxdb/test_result.h"

namespace velmic::influxdb {

// The bounds of a recorder.
struct RecorderLimits {
  // Results in one write, unless a single submitted batch is larger (and
  // still within max_write_bytes).
  size_t max_results_per_write = 5000;
  // The line protocol of one write, estimated from the results' sizes
  // (PointBytesBound).  4 MiB is far below the 25 MB an InfluxDB takes in one
  // body by default, and big enough that a write costs little per point.
  size_t max_write_bytes = 4u << 20;
  // The memory held by results not yet written (queued, or in a write that is
  // being tried), estimated by ResultMemory.  256 MiB: the results of minutes
  // of a fast test behind a stalled server, and still a small part of the
  // machine.  Results beyond it are not recorded, and counted.
  size_t max_queued_bytes = 256u << 20;
  // The least time from the start of one write to the start of the next,
  // unless a whole write waits (max_results_per_write or max_write_bytes) or
  // the recorder is being drained or closed.  The server's cost is by the
  // write far more than by the point, so results wait this long to go
  // together: 250 ms keeps a recorder to about four writes a second however
  // its passes come, and is still shorter than a dashboard's refresh.
  std::chrono::milliseconds min_write_interval{250};
  // Back-off between the tries of a write that failed for a passing reason:
  // the first wait, doubled after each failure up to the last, each wait
  // drawn at random between half and all of it so that the writers do not
  // hit a recovering server in step.
  std::chrono::milliseconds first_retry_wait{100};
  std::chrono::milliseconds max_retry_wait{5000};
};

// What became of the submitted results, for the end of the test and for
// progress lines.  Every submitted result is in exactly one of the counts.
struct RecorderCounts {
  uint64_t written = 0;     // taken by the server
  uint64_t pending = 0;     // queued or in a write being tried
  uint64_t queue_full = 0;  // not queued: the queue was at max_queued_bytes
  uint64_t too_large = 0;   // a single result the server refused as too large
  uint64_t rejected = 0;    // in writes the server rejected as wrong
  // Still pending when Abandon was called, and never sent: not recorded.
  uint64_t abandoned = 0;
  // Still pending when Abandon was called, in a write sent and not answered
  // (in flight then, or waiting to be tried again after a failure for a
  // passing reason): the server may have stored them or not.
  uint64_t unanswered = 0;

  // The results not known to be recorded: every count above but written and
  // pending.
  uint64_t NotRecorded() const {
    return queue_full + too_large + rejected + abandoned + unanswered;
  }
};

// An upper bound of the line-protocol bytes of `r` (the write's body).
size_t PointBytesBound(const TestResult& r);
// The memory `r` holds while queued, roughly.
size_t ResultMemory(const TestResult& r);

// Thread-safe.  Submit never waits for a write: batches queue up, and the
// writer threads take them in order and write them together as one list, in
// submission order, within the limits.  A write starts when nothing is in
// flight and min_write_interval has passed since the last one started, and
// takes everything handed in meanwhile: each write costs the server a request
// of its own whatever it holds, so fewer, fuller writes are what keep many
// recording processes from swamping it, however short their passes (a
// one-entry archive ends one a request).  A batch handed in after a quiet
// interval goes at once.  A further writer starts a write at once, beside
// those in flight and whatever the interval, when a whole write waits
// (max_results_per_write results or max_write_bytes), so that a fast test or
// a slow server cannot fall ever further behind.  While Drain waits, and once
// the recorder is being destroyed, the interval does not hold: the end of a
// test never waits for it.  A batch larger than max_write_bytes is written in
// parts.
//
// A write is tried until it is taken, as the verdict of `write` says:
//  - kRetry: tried again after the back-off, for as long as the recorder
//    lives (or until Abandon);
//  - kTooLarge: split in halves, each tried on its own; a single result the
//    server will not take is counted as too_large;
//  - kRejected: its results are counted as rejected, and `on_rejected` is
//    called once, on the writer thread, with the first rejection's error.
//    The writers go on with the results queued after it.
class BatchRecorder {
 public:
  // `write` is called on a writer thread with each list to record; it must
  // be thread-safe and must not retry by itself.
  using WriteFn = std::function<WriteOutcome(const std::vector<TestResult>&)>;
  using RejectedFn = std::function<void(const Error&)>;

  BatchRecorder(int writer_threads, WriteFn write, RecorderLimits limits = {},
                RejectedFn on_rejected = {});
  // Joins the writers when nothing is left to write; otherwise leaves them
  // running, writing what is queued without waiting for min_write_interval
  // (they end with the process).
  ~BatchRecorder();
  BatchRecorder(const BatchRecorder&) = delete;
  BatchRecorder& operator=(const BatchRecorder&) = delete;

  // Queues `batch` for writing, as much of it as fits in max_queued_bytes
  // (the rest counts as queue_full).  Empty batches are ignored.
  void Submit(std::vector<TestResult> batch);

  // Waits until every submitted result is written or given up, or `timeout`
  // passes; meanwhile what is queued is written without waiting for
  // min_write_interval.  Returns how many submitted results are still
  // pending.
  size_t Drain(std::chrono::nanoseconds timeout);

  // Gives up what is still pending: what was never sent counts as
  // abandoned, what is in a write sent without an answer as unanswered; from
  // now on no write is tried again, and whatever a write in flight still
  // brings is not counted.  Returns the counts as they stand then.
  RecorderCounts Abandon();

  RecorderCounts Counts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmic::influxdb
