// One loop of the load test: a thread running an IoLoop, and everything its
// workers make.  The loop owns its workers, the results of their passes and
// its deadline; nothing of it is shared with another thread.  It starts its
// workers when told to begin, closes at its deadline (or when told to stop)
// by handing every result it holds to the tally and the recorder, and then
// lets the test know it closed.  What crosses threads goes through the
// loop's Post (Begin, Stop) and the test's completion counter (a close).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "commands/load_schedule.h"
#include "commands/load_worker.h"
#include "wire/io_loop.h"

namespace velmic::commands {

// What one loop runs.
struct LoopPlan {
  // The closed model: the workers, each replaying the archive pass after
  // pass.  The open model: the ids of the passes the loop may have in
  // flight at once (its share of -w).
  std::vector<int64_t> wids;
  // The open model: when passes start.  An arrival that finds every pass
  // of `wids` in flight is missed: counted, never queued.
  std::optional<ArrivalPlan> arrivals;
  uint64_t seed = 0;  // of a Poisson schedule
  // The closed model with stages: how many of `wids` run `t` after the
  // start (the loop's share of the stages' target); null: all of them.
  std::function<int64_t(std::chrono::nanoseconds)> workers_at = nullptr;
};

class LoadLoop {
 public:
  // The loop that is to run `plan` for the test `state`.
  LoadLoop(std::shared_ptr<LoadState> state, LoopPlan plan);
  LoadLoop(const LoadLoop&) = delete;
  LoadLoop& operator=(const LoadLoop&) = delete;

  // Why the loop cannot run ("epoll_create1: too many open files"); none
  // when it can.
  const Error& error() const { return io_.error(); }
  int64_t workers() const { return static_cast<int64_t>(passes_.size()); }
  bool open() const { return plan_.arrivals.has_value(); }

  // Starts the loop's thread, which keeps `loop` alive until its last
  // coroutine ended; its workers wait for Begin.  The caller raised the
  // state's completion counter for it: the loop lowers it once it closed.
  // Fails when no thread can be had (and then never lowers it).
  [[nodiscard]] static Error Start(const std::shared_ptr<LoadLoop>& loop);

  // Thread-safe.  Starts the workers, which replay the archive until
  // `deadline`, when the loop closes; the open model's arrivals are offsets
  // from `origin` (the test's start, shared by every loop and instance).
  void Begin(std::chrono::steady_clock::time_point origin,
             std::chrono::steady_clock::time_point deadline);
  // Thread-safe.  Closes the loop now (at once when it begins, when it has
  // not begun yet); nothing when it closed already.
  void Stop();

  // ---- for the loop's own coroutines, on its thread ----

  net::IoLoop* io() { return &io_; }
  LoadState& state() { return *state_; }
  // Once true, no request starts, and a request ending is not recorded: its
  // results went to the recorder as the loop closed.
  bool closed() const { return closed_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // The worker of `pass` ended a pass: its results go on after the round.
  void Finished(WorkerPass& pass);
  WorkerPass& pass(size_t slot) { return passes_[slot]; }
  int64_t wid(size_t slot) const { return plan_.wids[slot]; }
  // Whether the worker `slot` is to run another pass: always, but with
  // stages that now want fewer workers.
  bool Wanted(size_t slot) const { return slot < wanted_; }
  // The worker `slot` ended (Stopped) or will never send (Exhausted, so
  // the stages never start it again).
  void Stopped(size_t slot) { running_[slot] = false; }
  void Exhausted(size_t slot) { exhausted_[slot] = true; }

 private:
  void Run();
  net::Task<void> Supervise();
  // The open model: starts a pass at each arrival until the deadline or a
  // stop.
  net::Task<void> Arrive();
  // The closed model with stages: starts and stops workers as the target
  // changes, until the deadline or a stop.
  net::Task<void> Ramp();
  // Starts the workers wanted now that do not run.
  void StartWanted();
  net::Task<void> OpenPass(size_t slot, std::chrono::steady_clock::time_point scheduled);
  // Hands on the results of the passes that ended (all that are held,
  // with `everything`) in one piece.
  void HandOn(bool everything);
  void Close();

  std::shared_ptr<LoadState> state_;
  net::IoLoop io_;
  LoopPlan plan_;
  std::vector<WorkerPass> passes_;  // a worker's, beside its id in plan_.wids
  std::vector<size_t> idle_;  // the open model: the passes not in flight
  // The closed model: the workers wanted now, and which run.
  size_t wanted_ = 0;
  std::vector<bool> running_;
  std::vector<bool> exhausted_;
  std::vector<WorkerPass*> finished_;
  net::Notice begun_;  // set by Begin, or Stop
  net::Notice stop_;   // set by Stop
  int64_t arrivals_ = 0;  // passes started by the open model
  bool stopping_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point origin_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace velmic::commands
