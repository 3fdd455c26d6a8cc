#include "influxdb/recorder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velmic::influxdb {

namespace {

// A writer that finds fewer results queued than fit in one write waits this
// long for more, so a steady trickle of small passes becomes a few large
// writes instead of one request per pass.
constexpr std::chrono::milliseconds kLinger{50};

}  // namespace

struct BatchRecorder::State {
  WriteFn write;
  size_t max_results = 0;
  std::mutex mu;
  std::condition_variable work_cv;  // a batch was queued, or stop, or flush
  std::condition_variable done_cv;  // a write finished
  std::deque<std::vector<TestResult>> queue;
  size_t queued = 0;     // results in `queue`
  size_t unwritten = 0;  // results queued or being written
  bool stop = false;
  bool flush = false;    // Drain is waiting: write at once
  std::vector<std::thread> threads;

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      if (!stop && !flush && queued < max_results) {
        work_cv.wait_for(lock, kLinger, [&] { return stop || flush || queued >= max_results; });
        if (queue.empty()) continue;  // another writer took them
      }
      std::vector<TestResult> list = std::move(queue.front());
      queue.pop_front();
      while (!queue.empty() && list.size() + queue.front().size() <= max_results) {
        auto& next = queue.front();
        list.insert(list.end(), std::make_move_iterator(next.begin()),
                    std::make_move_iterator(next.end()));
        queue.pop_front();
      }
      queued -= list.size();
      lock.unlock();
      write(list);
      lock.lock();
      unwritten -= list.size();
      done_cv.notify_all();
    }
  }
};

BatchRecorder::BatchRecorder(int writer_threads, WriteFn write, size_t max_results_per_write)
    : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->max_results = max_results_per_write;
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
    idle = state_->unwritten == 0;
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
  bool wake;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Writers wait for the first batch, or linger until a write's worth has
    // queued up: only those two moments need a wake-up.
    wake = state_->queue.empty() || state_->queued + batch.size() >= state_->max_results;
    state_->unwritten += batch.size();
    state_->queued += batch.size();
    state_->queue.push_back(std::move(batch));
  }
  if (wake) state_->work_cv.notify_one();
}

size_t BatchRecorder::Drain(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->flush = true;
  state_->work_cv.notify_all();
  state_->done_cv.wait_for(lock, timeout, [&] { return state_->unwritten == 0; });
  return state_->unwritten;
}

}  // namespace velmic::influxdb
