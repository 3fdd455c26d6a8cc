// Many connections at once as plain sequential code: C++20 coroutines
// (Task<T>) that suspend on a file descriptor or a time-out of an IoLoop,
// one epoll instance run by one thread.
//
// The same coroutine also runs without a loop: every wait is then a poll(2)
// in the calling thread, nothing ever suspends, and RunInline returns the
// result at once.  So an exchange is written once, and both the blocking
// transport and the load test's loops run it.
//
// A Task is lazy: it starts when awaited (or spawned, or run inline) and
// resumes its awaiter when it ends.  Its references must outlive it, as
// those of any call do.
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

namespace velmic::net {

namespace io_internal {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
  // True while the awaiter's await_suspend is running the task: an end
  // there returns to that call, which goes on in the awaiter's own frame.
  bool started_inside_awaiter = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      if (h.promise().started_inside_awaiter) return std::noop_coroutine();
      std::coroutine_handle<> next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
  void Rethrow() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace io_internal

// What every Task holds: its frame, and the way an awaiter starts it.
template <typename Promise>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  // Runs the task here, up to its first suspension or its end.  A task that
  // ends without suspending gives `false`, so the awaiter goes on at once in
  // its own frame: a chain of such tasks (every exchange refused at once)
  // takes no stack per task, where resuming the awaiter from the task's end
  // would nest one frame per task (a tail call only optimised builds make).
  // A task that suspended resumes its awaiter when it ends, from the loop.
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    h_.promise().started_inside_awaiter = true;
    h_.resume();
    if (h_.done()) return false;
    h_.promise().started_inside_awaiter = false;
    return true;
  }

  bool done() const { return h_.done(); }
  std::coroutine_handle<Promise> handle() const { return h_; }

 protected:
  explicit TaskHandle(std::coroutine_handle<Promise> h) : h_(h) {}
  std::coroutine_handle<Promise> h_;
};

template <typename T>
struct ValuePromise;

template <typename T = void>
class [[nodiscard]] Task : public TaskHandle<ValuePromise<T>> {
 public:
  using promise_type = ValuePromise<T>;
  explicit Task(std::coroutine_handle<promise_type> h) : TaskHandle<promise_type>(h) {}
  T await_resume() {
    this->h_.promise().Rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(*this->h_.promise().value);
  }
};

template <typename T>
struct ValuePromise : io_internal::PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() {
    return Task<T>(std::coroutine_handle<ValuePromise>::from_promise(*this));
  }
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct ValuePromise<void> : io_internal::PromiseBase {
  Task<void> get_return_object() {
    return Task<void>(std::coroutine_handle<ValuePromise>::from_promise(*this));
  }
  void return_void() {}
};

// Runs `task` in the calling thread to its end, which must come without a
// suspension: every wait in it was made without a loop.
template <typename T>
T RunInline(Task<T> task) {
  task.handle().resume();
  if (!task.done()) std::terminate();  // a wait on a loop inside an inline run
  return task.await_resume();
}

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
  uint32_t wanted = 0;
  short revents = 0;  // the result: events that came, 0 on time-out
};

// One epoll instance and its timers, run by one thread; not thread-safe.
//
// How coroutines are resumed: the loop resumes a coroutine only from Run's
// own frame, never from inside another coroutine's resumption: for an event
// of its socket, its deadline, a Post, a Yield or its start (Spawn).  A Task
// awaited starts inside its awaiter and, when it ends without suspending,
// returns to it without a resumption (TaskHandle::await_suspend); one that
// suspended resumes its awaiter when it ends.  So the stack a coroutine
// runs on is as deep as the chain of tasks awaiting each other, never
// deeper for the number of tasks that ended.  A round is one pass over
// what epoll, the timers, the posts and the yields made ready; each
// coroutine runs until it suspends, so one that goes on without suspending
// (its exchanges fail before they wait) holds up every other one of the
// loop and the end of the round: it must Yield now and then.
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
  // loop keeps it until Run returns.  An exception out of it ends the
  // process (std::terminate).
  void Spawn(Task<void> task);
  // Resumes `h`, a coroutine suspended on this loop, on the loop's thread.
  // Thread-safe: for work done elsewhere (OffLoop).
  void Post(std::coroutine_handle<> h);
  // Waits on descriptors and timers and resumes their coroutines until
  // every spawned task has ended; `after_round`, when given, is called
  // after each round of resumptions (to hand on what they produced in one
  // piece).
  void Run(const std::function<void()>& after_round = nullptr);

  // Takes a socket its coroutine is done with while the loop runs: closed
  // at once, its memory freed at the end of the round.  An event epoll gave
  // in this round's batch may still name it, so a coroutine that owns more
  // than the socket it was woken for frees them this way.
  void Retire(std::unique_ptr<Pollable> socket);

  // The rounds Run has begun: a coroutine that sees the same count after
  // an await did not suspend in it.
  uint64_t rounds() const { return rounds_; }

 private:
  friend struct WaitFd;
  friend struct SleepUntil;
  friend struct Yield;
  Task<void> Track(Task<void> task);
  bool Register(Pollable& p, uint32_t wanted);
  void Arm(Waiter& w);
  void Disarm(Waiter& w);
  void Fire(Waiter& w, short revents);
  void HeapUp(size_t i);
  void HeapDown(size_t i);
  void HeapRemove(size_t i);

  void RunPosted();

  Error error_;
  UniqueFd epfd_;
  UniqueFd wake_;  // an eventfd in the epoll set: Post's doorbell
  std::mutex posted_mu_;
  std::vector<std::coroutine_handle<>> posted_;  // guarded by posted_mu_
  std::vector<Waiter*> timers_;  // a min-heap on deadline
  std::vector<Task<void>> tasks_;
  std::vector<std::unique_ptr<Pollable>> retired_;  // freed at the end of the round
  // Coroutines to resume in the next round: those spawned and not started,
  // and those that yielded.
  std::vector<std::coroutine_handle<>> ready_;
  int64_t live_ = 0;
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
