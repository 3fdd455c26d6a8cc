#include "influxdb/recorder.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace velmic::influxdb {

namespace {

// The point's text outside the URL: measurement and field names (60 bytes),
// two time texts ("2016-10-12 14:30:00.123456789 +0200 " and a zone
// abbreviation, at most 64 each with quotes), two integers (20 each) and the
// timestamp (20), and the tags (",run=" and a run id of at most 128 bytes).
// Generous, so that a write is never larger than estimated.
constexpr size_t kPointOverhead = 60 + 2 * 64 + 3 * 20 + 8 + 133;

struct Queued {
  std::vector<TestResult> results;
  size_t bytes = 0;   // PointBytesBound of them all
  size_t memory = 0;  // ResultMemory of them all
};

}  // namespace

size_t PointBytesBound(const TestResult& r) {
  // Backslash and double quote are escaped with one byte more each.
  size_t escapes =
      std::count_if(r.URL.begin(), r.URL.end(), [](char c) { return c == '\\' || c == '"'; });
  return kPointOverhead + r.URL.size() + escapes;
}

size_t ResultMemory(const TestResult& r) { return sizeof(TestResult) + r.URL.capacity(); }

struct BatchRecorder::State {
  WriteFn write;
  RejectedFn on_rejected;
  RecorderLimits limits;
  mutable std::mutex mu;
  // A batch was queued, or a whole write waits, or drain, stop, abandon.
  std::condition_variable work_cv;
  std::condition_variable done_cv;  // a write finished
  std::deque<Queued> queue;
  size_t queued_results = 0;  // in `queue`
  size_t queued_bytes = 0;    // PointBytesBound of those
  int in_flight = 0;          // lists taken and not yet done with
  size_t held_memory = 0;     // of results queued or being written
  // Of the pending results, those in a write sent and not answered yet (or
  // answered with a failure for a passing reason): the server may hold them.
  uint64_t sent_unanswered = 0;
  RecorderCounts counts;
  // When the next write may start, unless a whole write waits or the
  // recorder is being drained or closed.
  std::chrono::steady_clock::time_point next_write_at;
  int draining = 0;  // calls of Drain waiting
  bool stop = false;
  bool abandoned = false;
  bool rejection_told = false;
  std::vector<std::thread> threads;

  // A write costs the server a request of its own whatever it holds (and
  // the client tens of microseconds), far more than its points, so the next
  // write waits for the one in flight and for min_write_interval after its
  // start, and takes everything handed in meanwhile: the writes then come at
  // most as fast as the server answers them and as the interval allows, not
  // as fast as the passes end (one a request, for a one-entry archive).
  // Another writer joins only when a whole write is waiting, so a fast test
  // and a slow server still have all the writers.  The end of the test
  // (Drain, the destructor) does not wait for the interval.  Require the
  // lock.
  bool FullWriteWaiting() const {
    return queued_results >= limits.max_results_per_write || queued_bytes >= limits.max_write_bytes;
  }
  bool Flushing() const { return stop || draining > 0; }
  bool CanTake(std::chrono::steady_clock::time_point now) const {
    return !queue.empty() &&
           (FullWriteWaiting() || (in_flight == 0 && (Flushing() || now >= next_write_at)));
  }

  // Takes whole batches (cheap under the lock), or a part of a batch larger
  // than a write may be.  Requires the lock and CanTake.
  Queued TakeLocked() {
    Queued out = TakeFront();
    if (out.bytes > limits.max_write_bytes && out.results.size() > 1) {
      // Keep the prefix that fits (at least one result); the rest goes back
      // to the front, in order.
      size_t bytes = 0;
      size_t n = 0;
      while (n < out.results.size()) {
        size_t b = PointBytesBound(out.results[n]);
        if (n > 0 && bytes + b > limits.max_write_bytes) break;
        bytes += b;
        ++n;
      }
      if (n < out.results.size()) {
        Queued rest;
        rest.results.assign(std::make_move_iterator(out.results.begin() + n),
                            std::make_move_iterator(out.results.end()));
        out.results.resize(n);
        for (const auto& r : rest.results) rest.memory += ResultMemory(r);
        rest.bytes = out.bytes - bytes;
        out.bytes = bytes;
        out.memory -= rest.memory;
        queued_results += rest.results.size();
        queued_bytes += rest.bytes;
        queue.push_front(std::move(rest));
        return out;
      }
    }
    std::vector<Queued> more;
    size_t n = out.results.size();
    size_t bytes = out.bytes;
    while (!queue.empty() && n + queue.front().results.size() <= limits.max_results_per_write &&
           bytes + queue.front().bytes <= limits.max_write_bytes) {
      n += queue.front().results.size();
      bytes += queue.front().bytes;
      more.push_back(TakeFront());
    }
    if (more.empty()) return out;
    // Joined after the lock is released would be cheaper still, but the
    // batches are small compared with the write that follows.
    out.results.reserve(n);
    for (Queued& q : more) {
      out.results.insert(out.results.end(), std::make_move_iterator(q.results.begin()),
                         std::make_move_iterator(q.results.end()));
      out.bytes += q.bytes;
      out.memory += q.memory;
    }
    return out;
  }

  Queued TakeFront() {
    Queued out = std::move(queue.front());
    queue.pop_front();
    queued_results -= out.results.size();
    queued_bytes -= out.bytes;
    return out;
  }

  // Waits `d` or until abandoned; true when abandoned.
  bool SleepUnlessAbandoned(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    return work_cv.wait_for(lock, d, [&] { return abandoned; });
  }

  // Tries `list` until it is taken or given up; updates the counts.
  void WriteAll(const std::vector<TestResult>& list, std::minstd_rand& rng) {
    std::chrono::milliseconds wait = limits.first_retry_wait;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (abandoned) return;
      sent_unanswered += list.size();
    }
    for (;;) {
      WriteOutcome o = write(list);
      std::unique_lock<std::mutex> lock(mu);
      if (abandoned) return;
      // Only a failure for a passing reason leaves the server's copy in doubt.
      if (o.verdict != WriteVerdict::kRetry) sent_unanswered -= list.size();
      switch (o.verdict) {
        case WriteVerdict::kWritten:
          counts.written += list.size();
          return;
        case WriteVerdict::kRejected: {
          counts.rejected += list.size();
          const bool tell = !rejection_told;
          rejection_told = true;
          lock.unlock();
          if (tell && on_rejected) on_rejected(o.error);
          return;
        }
        case WriteVerdict::kTooLarge: {
          if (list.size() == 1) {
            ++counts.too_large;
            return;
          }
          lock.unlock();
          const auto mid = list.begin() + static_cast<std::ptrdiff_t>(list.size() / 2);
          WriteAll(std::vector<TestResult>(list.begin(), mid), rng);
          WriteAll(std::vector<TestResult>(mid, list.end()), rng);
          return;
        }
        case WriteVerdict::kRetry:
          break;
      }
      lock.unlock();
      std::uniform_int_distribution<int64_t> jitter(wait.count() / 2, wait.count());
      if (SleepUnlessAbandoned(std::chrono::milliseconds(jitter(rng)))) return;
      wait = std::min(wait * 2, limits.max_retry_wait);
    }
  }

  void Run() {
    std::minstd_rand rng(std::random_device{}());
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      while (!abandoned && !CanTake(now)) {
        if (stop && queue.empty()) return;
        if (!queue.empty() && in_flight == 0) {
          // Only the interval holds the queue back.
          work_cv.wait_until(lock, next_write_at);
        } else {
          work_cv.wait(lock);
        }
        now = std::chrono::steady_clock::now();
      }
      if (abandoned) return;
      Queued taken = TakeLocked();
      ++in_flight;
      next_write_at = now + limits.min_write_interval;
      // A queue that still holds a full write wants one more writer.
      if (CanTake(now)) work_cv.notify_one();
      lock.unlock();
      WriteAll(taken.results, rng);
      const size_t n = taken.results.size();
      const size_t memory = taken.memory;
      taken = {};
      lock.lock();
      --in_flight;
      held_memory -= memory;
      if (!abandoned) counts.pending -= n;
      done_cv.notify_all();
      // This writer takes what waits itself; the others, waiting for a full
      // write, are needed again only to end.
      if (stop && queue.empty()) work_cv.notify_all();
    }
  }
};

BatchRecorder::BatchRecorder(int writer_threads, WriteFn write, RecorderLimits limits,
                             RejectedFn on_rejected)
    : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->on_rejected = std::move(on_rejected);
  state_->limits = limits;
  if (writer_threads < 1) writer_threads = 1;
  for (int i = 0; i < writer_threads; ++i) {
    // Each thread keeps the state alive, so it may outlive the recorder.
    state_->threads.emplace_back([s = state_] { s->Run(); });
  }
}

BatchRecorder::~BatchRecorder() {
  std::vector<std::thread> threads;
  bool idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    idle = state_->counts.pending == 0 || state_->abandoned;
    threads.swap(state_->threads);
  }
  state_->work_cv.notify_all();
  for (auto& t : threads) {
    if (idle) {
      t.join();
    } else {
      t.detach();
    }
  }
}

void BatchRecorder::Submit(std::vector<TestResult> batch) {
  if (batch.empty()) return;
  // The sizes are estimated before the lock is taken.
  size_t memory = 0;
  size_t bytes = 0;
  for (const TestResult& r : batch) {
    memory += ResultMemory(r);
    bytes += PointBytesBound(r);
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->abandoned) {
      state_->counts.abandoned += batch.size();
      return;
    }
    const size_t limit = state_->limits.max_queued_bytes;
    const size_t room = limit > state_->held_memory ? limit - state_->held_memory : 0;
    size_t n = batch.size();
    if (memory > room) {
      // Rare (a stalled server): only the part that fits is queued.
      memory = 0;
      bytes = 0;
      for (n = 0; n < batch.size(); ++n) {
        const size_t m = ResultMemory(batch[n]);
        if (memory + m > room) break;
        memory += m;
        bytes += PointBytesBound(batch[n]);
      }
    }
    state_->counts.queue_full += batch.size() - n;
    if (n == 0) return;
    batch.resize(n);
    const bool was_idle = state_->queue.empty() && state_->in_flight == 0;
    const bool was_full = state_->FullWriteWaiting();
    Queued q;
    q.results = std::move(batch);
    q.memory = memory;
    q.bytes = bytes;
    state_->held_memory += memory;
    state_->counts.pending += n;
    state_->queued_results += n;
    state_->queued_bytes += bytes;
    state_->queue.push_back(std::move(q));
    // A writer is to take this or wait out the interval for it, and one
    // waiting for the interval is to go at once when a whole write waits;
    // otherwise a writer is already on it.
    wake = was_idle || (!was_full && state_->FullWriteWaiting());
  }
  if (wake) state_->work_cv.notify_one();
}

size_t BatchRecorder::Drain(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  ++state_->draining;
  // A writer waiting for the interval goes now.
  state_->work_cv.notify_all();
  state_->done_cv.wait_for(lock, timeout, [&] { return state_->counts.pending == 0; });
  --state_->draining;
  return state_->counts.pending;
}

RecorderCounts BatchRecorder::Abandon() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->abandoned) {
    state_->abandoned = true;
    state_->counts.unanswered += state_->sent_unanswered;
    state_->counts.abandoned += state_->counts.pending - state_->sent_unanswered;
    state_->counts.pending = 0;
    state_->sent_unanswered = 0;
    state_->queue.clear();
    state_->queued_results = 0;
    state_->queued_bytes = 0;
    state_->work_cv.notify_all();
  }
  return state_->counts;
}

RecorderCounts BatchRecorder::Counts() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->counts;
}

}  // namespace velmic::influxdb
