#include "commands/load_loop.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmic::commands {

LoadLoop::LoadLoop(std::shared_ptr<LoadState> state, LoopPlan plan)
    : state_(std::move(state)),
      plan_(std::move(plan)),
      passes_(plan_.wids.size()),
      wanted_(plan_.wids.size()),
      running_(plan_.wids.size(), false),
      exhausted_(plan_.wids.size(), false) {
  for (size_t i = passes_.size(); i > 0; --i) idle_.push_back(i - 1);
}

Error LoadLoop::Start(const std::shared_ptr<LoadLoop>& loop) {
  return StartDetachedThread([loop] { loop->Run(); });
}

void LoadLoop::Begin(std::chrono::steady_clock::time_point origin,
                     std::chrono::steady_clock::time_point deadline) {
  io_.Post([this, origin, deadline] {
    origin_ = origin;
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
    if (open()) {
      co_await Arrive();
    } else if (plan_.workers_at) {
      co_await Ramp();
    } else {
      StartWanted();
    }
    co_await net::WaitNotice(&io_, stop_, deadline_);
  }
  Close();
}

net::Task<void> LoadLoop::Arrive() {
  ArrivalSchedule schedule(*plan_.arrivals, plan_.seed);
  for (;;) {
    const std::chrono::nanoseconds offset = schedule.Next();
    if (offset >= deadline_ - origin_) co_return;
    // An absolute instant: a wake-up that comes late delays this arrival
    // only, never the ones after it.
    const auto at = origin_ + offset;
    if (co_await net::WaitNotice(&io_, stop_, at)) co_return;
    if (idle_.empty()) {
      state_->counters.missed.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const size_t slot = idle_.back();
    idle_.pop_back();
    io_.Spawn(OpenPass(slot, at));
    ++arrivals_;
  }
}

void LoadLoop::StartWanted() {
  for (size_t i = 0; i < wanted_ && i < passes_.size(); ++i) {
    if (running_[i] || exhausted_[i]) continue;
    running_[i] = true;
    io_.Spawn(processEntries(*this, i));
  }
}

net::Task<void> LoadLoop::Ramp() {
  // Often enough that a worker starts within a fraction of a pass of when
  // the ramp says, seldom enough to cost nothing.
  constexpr std::chrono::milliseconds kTick{10};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    wanted_ = static_cast<size_t>(
        std::clamp<int64_t>(plan_.workers_at(now - origin_), 0,
                            static_cast<int64_t>(passes_.size())));
    StartWanted();
    if (co_await net::WaitNotice(&io_, stop_, std::min(now + kTick, deadline_))) co_return;
    if (std::chrono::steady_clock::now() >= deadline_) co_return;
  }
}

net::Task<void> LoadLoop::OpenPass(size_t slot, std::chrono::steady_clock::time_point scheduled) {
  PassPace pace(io_);
  const PassEnd end =
      co_await RunPass(*this, {plan_.wids[slot], arrivals_, scheduled}, passes_[slot], pace);
  if (end.sent > 0 && !end.over) Finished(passes_[slot]);
  idle_.push_back(slot);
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
