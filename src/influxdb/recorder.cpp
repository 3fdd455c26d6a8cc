#include "influxdb/recorder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velmic::influxdb {

struct BatchRecorder::State {
  WriteFn write;
  size_t max_results = 0;
  std::mutex mu;
  std::condition_variable work_cv;  // a batch was queued, or stop
  std::condition_variable done_cv;  // a write finished
  std::deque<std::vector<TestResult>> queue;
  size_t queued = 0;     // results in `queue`
  size_t unwritten = 0;  // results queued or being written
  bool stop = false;
  std::vector<std::thread> threads;

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      work_cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      // Only whole batches are moved under the lock (cheap); they are joined
      // after it is released, so workers handing in batches never wait long.
      std::vector<std::vector<TestResult>> taken;
      size_t n = 0;
      do {
        n += queue.front().size();
        taken.push_back(std::move(queue.front()));
        queue.pop_front();
      } while (!queue.empty() && n + queue.front().size() <= max_results);
      queued -= n;
      lock.unlock();
      std::vector<TestResult> list = std::move(taken.front());
      list.reserve(n);
      for (size_t i = 1; i < taken.size(); ++i) {
        list.insert(list.end(), std::make_move_iterator(taken[i].begin()),
                    std::make_move_iterator(taken[i].end()));
      }
      taken.clear();
      write(list);
      list.clear();
      lock.lock();
      unwritten -= n;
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
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->unwritten += batch.size();
    state_->queued += batch.size();
    state_->queue.push_back(std::move(batch));
  }
  state_->work_cv.notify_one();
}

size_t BatchRecorder::Drain(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->done_cv.wait_for(lock, timeout, [&] { return state_->unwritten == 0; });
  return state_->unwritten;
}

}  // namespace velmic::influxdb
