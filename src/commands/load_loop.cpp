#include "commands/load_loop.h"

#include <iterator>
#include <utility>

namespace velmic::commands {

LoadLoop::LoadLoop(std::shared_ptr<LoadState> state, std::vector<int64_t> wids)
    : state_(std::move(state)), wids_(std::move(wids)), passes_(wids_.size()) {}

Error LoadLoop::Start(const std::shared_ptr<LoadLoop>& loop) {
  return StartDetachedThread([loop] { loop->Run(); });
}

void LoadLoop::Begin(std::chrono::steady_clock::time_point deadline) {
  io_.Post([this, deadline] {
    deadline_ = deadline;
    begun_.Set();
  });
}

void LoadLoop::Stop() {
  io_.Post([this] {
    stopping_ = true;
    begun_.Set();
    stop_.Set();
  });
}

void LoadLoop::Finished(WorkerPass& pass) {
  // Passes that end within one turn of the worker are handed on together.
  if (finished_.empty() || finished_.back() != &pass) finished_.push_back(&pass);
}

void LoadLoop::Run() {
  io_.Spawn(Supervise());
  io_.Run([this] { HandOn(false); });
}

net::Task<void> LoadLoop::Supervise() {
  const auto never = std::chrono::steady_clock::time_point::max();
  co_await net::WaitNotice(&io_, begun_, never);
  if (!stopping_) {
    for (size_t i = 0; i < wids_.size(); ++i) io_.Spawn(processEntries(*this, wids_[i], passes_[i]));
    co_await net::WaitNotice(&io_, stop_, deadline_);
  }
  Close();
}

void LoadLoop::HandOn(bool everything) {
  if (closed_) return;  // all went on as the loop closed
  std::vector<WorkerPass*> all;
  if (everything) {
    for (WorkerPass& p : passes_) all.push_back(&p);
  }
  std::vector<WorkerPass*>& from = everything ? all : finished_;
  std::vector<influxdb::TestResult> batch;
  for (WorkerPass* pass : from) {
    if (batch.empty()) {
      batch = std::move(pass->results);
    } else {
      std::move(pass->results.begin(), pass->results.end(), std::back_inserter(batch));
    }
    pass->results = {};
  }
  finished_.clear();
  if (batch.empty()) return;
  LoadState& s = *state_;
  TallyResults(s, batch);
  if (s.recorder) {
    s.counters.handed_to_sink.fetch_add(batch.size(), std::memory_order_relaxed);
    s.recorder->Submit(std::move(batch));
  }
}

void LoadLoop::Close() {
  HandOn(true);
  closed_ = true;
  state_->wg.Done();
}

}  // namespace velmic::commands
