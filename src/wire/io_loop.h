// Many connections at once as plain sequential code: C++20 coroutines
// (Task<T>) that suspend on a file descriptor or a time-out of an IoLoop,
// one epoll instance run by one thread.
//
// The same coroutine also runs without a loop: every wait is then a poll(2)
// in the calling thread, nothing ever suspends, and RunInline returns the
// result at once.  So an exchange is written once, and both the blocking
// transport and the load test's loops run it.
//
// The coroutine type, Task, is in task.h.
#pragma once

#include <poll.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "wire/task.h"

namespace velmic::net {

class IoLoop;

// A descriptor a coroutine waits on: a socket, and its registration with
// the loop (made on the first wait, ended by the kernel when the socket
// closes).  Owned by the coroutine that uses it; at most one wait at a time.
class Pollable {
 public:
  Pollable() = default;
  Pollable(const Pollable&) = delete;
  Pollable& operator=(const Pollable&) = delete;

  int fd() const { return fd_.fd(); }
  bool valid() const { return fd_.valid(); }
  // Takes `fd` (closing the one held before).
  void reset(int fd = -1) {
    fd_.reset(fd);
    registered_ = 0;
    ready_ = 0;
  }

 private:
  friend class IoLoop;
  friend struct WaitFd;
  UniqueFd fd_;
  uint32_t registered_ = 0;  // the events asked of epoll; 0: not in its set
  uint32_t ready_ = 0;  // events seen and not yet consumed by a wait
  struct Waiter* waiter_ = nullptr;
};

// The state of one suspended wait: on a descriptor, a deadline, or both.
struct Waiter {
  std::chrono::steady_clock::time_point deadline;
  size_t heap_index = SIZE_MAX;  // place in the loop's timer heap
  std::coroutine_handle<> handle;
  Pollable* on = nullptr;
  class Notice* notice = nullptr;
  uint32_t wanted = 0;
  short revents = 0;  // the result: events that came, 0 on time-out
};

// One epoll instance and its timers, run by one thread; not thread-safe
// but for Post.
//
// The loop's rule, which makes it safe by construction: no coroutine runs
// while the loop walks what epoll and the timers made ready.  A round
// first gathers every waiter whose event or deadline came (ending its
// wait), then resumes them, then runs the posts and the yields.  So every
// socket an epoll batch names is still open and its Pollable alive when
// the loop reads it, whatever the coroutines woken by the batch then close
// or free; a coroutine may free any socket, its own or one it was handed,
// at any time it runs.  A waiter gathered stays in its suspended frame,
// which only its own resumption ends.
//
// The loop resumes a coroutine only from Run's own frame, never from
// inside another coroutine's resumption: for an event of its socket, its
// deadline, a Post, a Yield, a Notice or its start (Spawn).  A Task
// awaited starts inside its awaiter and, when it ends without suspending,
// returns to it without a resumption (TaskHandle::await_suspend); one that
// suspended resumes its awaiter when it ends.  So the stack a coroutine
// runs on is as deep as the chain of tasks awaiting each other, never
// deeper for the number of tasks that ended.  Each coroutine runs until it
// suspends, so one that goes on without suspending (its exchanges fail
// before they wait) holds up every other one of the loop and the end of
// the round: it must Yield now and then.
class IoLoop {
 public:
  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Why the loop could not be made ("epoll_create1: too many open files");
  // no error when it works.
  const Error& error() const { return error_; }

  // Starts `task` in Run's next round, after those spawned before it; the
  // loop keeps it until the end of the round it ended in.  An exception out of it ends the
  // process (std::terminate).
  void Spawn(Task<void> task);
  // Runs `fn` on the loop's thread in its next round, after what the
  // round's epoll batch made ready: to resume a coroutine suspended on this
  // loop once work done elsewhere is over (OffLoop), or to tell the loop's
  // coroutines something (a Notice).  Thread-safe; the calls posted by one
  // thread run in the order it posted them.
  void Post(std::function<void()> fn);
  // Waits on descriptors and timers and resumes their coroutines until
  // every spawned task has ended; `after_round`, when given, is called
  // after each round of resumptions (to hand on what they produced in one
  // piece).
  void Run(const std::function<void()>& after_round = nullptr);

  // The rounds Run has begun: a coroutine that sees the same count after
  // an await did not suspend in it.
  uint64_t rounds() const { return rounds_; }

 private:
  friend struct WaitFd;
  friend struct SleepUntil;
  friend struct Yield;
  friend class Notice;
  friend struct WaitNotice;
  Task<void> Track(Task<void> task);
  bool Register(Pollable& p, uint32_t wanted);
  void Arm(Waiter& w);
  void Disarm(Waiter& w);
  // Ends `w`'s wait with `revents` and queues its coroutine for the round's
  // resumptions (`due_`); resumes nothing.
  void Fire(Waiter& w, short revents);
  void HeapUp(size_t i);
  void HeapDown(size_t i);
  void HeapRemove(size_t i);

  void RunPosted();

  Error error_;
  UniqueFd epfd_;
  UniqueFd wake_;  // an eventfd in the epoll set: Post's doorbell
  std::mutex posted_mu_;
  std::vector<std::function<void()>> posted_;  // guarded by posted_mu_
  std::vector<Waiter*> timers_;  // a min-heap on deadline
  std::vector<Task<void>> tasks_;
  // Coroutines to resume in the next round: those spawned and not started,
  // and those that yielded.
  std::vector<std::coroutine_handle<>> ready_;
  // The waiters the round's batch and timers ended, resumed after both.
  std::vector<std::coroutine_handle<>> due_;
  int64_t live_ = 0;
  int64_t ended_ = 0;  // tasks ended in this round, to be freed at its end
  uint64_t rounds_ = 0;
};

// `co_await WaitFd(loop, p, POLLIN, deadline)`: the events that came
// (POLLERR and POLLHUP always count), or 0 once the deadline passed.
// Without a loop it polls in the calling thread.  May wake without the
// event having come (the caller tries its read or write again).
struct WaitFd {
  WaitFd(IoLoop* loop, Pollable& p, short events, std::chrono::steady_clock::time_point deadline)
      : loop_(loop), p_(p) {
    w_.wanted = static_cast<uint32_t>(events);
    w_.deadline = deadline;
    w_.on = &p;
  }
  bool await_ready();
  void await_suspend(std::coroutine_handle<> h);
  short await_resume() const { return w_.revents; }

 private:
  IoLoop* loop_;
  Pollable& p_;
  Waiter w_;
};

// `co_await SleepUntil(loop, t)`: returns once `t` has passed.
struct SleepUntil {
  SleepUntil(IoLoop* loop, std::chrono::steady_clock::time_point t) : loop_(loop) {
    w_.deadline = t;
  }
  bool await_ready();
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const {}

 private:
  IoLoop* loop_;
  Waiter w_;
};

// `co_await Yield(loop)`: lets the loop's other coroutines run and the
// round end, and goes on in the next round.  Without a loop it goes on at
// once.
struct Yield {
  explicit Yield(IoLoop* loop) : loop_(loop) {}
  bool await_ready() const noexcept { return loop_ == nullptr; }
  void await_suspend(std::coroutine_handle<> h) { loop_->ready_.push_back(h); }
  void await_resume() const noexcept {}

 private:
  IoLoop* loop_;
};

// A one-way flag of one loop that its coroutines can wait for: set by a
// coroutine of the loop or by a call Posted to it (so from another thread
// through Post only), it ends the wait on it at once and every later one.
// One waiter at a time; not thread-safe.
class Notice {
 public:
  Notice() = default;
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // Sets the flag; the coroutine waiting goes on in the loop's next round.
  void Set();
  bool IsSet() const { return set_; }

 private:
  friend class IoLoop;
  friend struct WaitNotice;
  bool set_ = false;
  IoLoop* loop_ = nullptr;
  Waiter* waiter_ = nullptr;
};

// `co_await WaitNotice(loop, n, deadline)`: true once `n` is set, false
// when the deadline passed first (time_point::max(): none).
struct WaitNotice {
  WaitNotice(IoLoop* loop, Notice& n, std::chrono::steady_clock::time_point deadline)
      : loop_(loop), n_(n) {
    w_.deadline = deadline;
    w_.notice = &n;
  }
  bool await_ready();
  void await_suspend(std::coroutine_handle<> h);
  bool await_resume() const { return n_.IsSet(); }

 private:
  IoLoop* loop_;
  Notice& n_;
  Waiter w_;
};

// `co_await OffLoop(loop, fn)`: runs `fn` on a thread of a shared pool and
// resumes on the loop's thread once it returned, so that a call that may
// block (a name lookup) holds up neither the loop nor its other
// coroutines.  Without a loop `fn` runs in the calling thread.  The pool
// starts a thread whenever none is idle, up to 64, and keeps them.
struct OffLoop {
  OffLoop(IoLoop* loop, std::function<void()> fn) : loop_(loop), fn_(std::move(fn)) {}
  bool await_ready();
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const {}

 private:
  IoLoop* loop_;
  std::function<void()> fn_;
};

}  // namespace velmic::net
