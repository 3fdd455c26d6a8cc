// Hands lists of test results to a fixed set of writer threads, so that
// recording never holds up the threads that measure.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "influxdb/test_result.h"

namespace velmic::influxdb {

// Thread-safe.  Submit never waits for a write: batches queue up (without
// bound; none is dropped) and the writer threads take them in order.  While
// the writers keep up, every batch is written on its own, as it was handed
// in.  Only a writer that finds several batches already waiting (a server
// slower than the passes) writes them together as one list, in submission
// order and at most `max_results_per_write` results unless a single batch is
// larger, so that a slow server cannot fall ever further behind.
class BatchRecorder {
 public:
  // `write` is called on a writer thread with each list to record; it must
  // be thread-safe and return only when the list is recorded (or end the
  // process).
  using WriteFn = std::function<void(const std::vector<TestResult>&)>;

  BatchRecorder(int writer_threads, WriteFn write, size_t max_results_per_write = 5000);
  // Joins the writers when nothing is left to write; otherwise leaves them
  // running (they end with the process).
  ~BatchRecorder();
  BatchRecorder(const BatchRecorder&) = delete;
  BatchRecorder& operator=(const BatchRecorder&) = delete;

  // Queues `batch` for writing.  Empty batches are ignored.
  void Submit(std::vector<TestResult> batch);

  // Waits until every submitted result is written, or `timeout` passes.
  // Returns how many submitted results are not written yet (0 when all are).
  size_t Drain(std::chrono::nanoseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmic::influxdb
