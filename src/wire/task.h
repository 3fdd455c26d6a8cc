// The coroutine type of the wire: Task<T>, a lazy C++20 coroutine that
// returns a T to the coroutine awaiting it.
//
// A Task starts when awaited (or spawned on an IoLoop, or run inline) and
// resumes its awaiter when it ends.  Its references must outlive it, as
// those of any call do.  A Task knows nothing of what it waits on: the
// event loop (io_loop.h) suspends and resumes it; without a loop every
// wait is made in the calling thread and RunInline returns the result.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmic::net {

namespace task_internal {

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

}  // namespace task_internal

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
struct ValuePromise : task_internal::PromiseBase {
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
struct ValuePromise<void> : task_internal::PromiseBase {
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

}  // namespace velmic::net
