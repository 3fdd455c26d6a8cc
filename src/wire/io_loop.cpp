#include "wire/io_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "wire/errno_text.h"

namespace velmic::net {

namespace {

using Clock = std::chrono::steady_clock;

// Waits inline: poll(2) until `events` or the deadline (millisecond steps,
// like the loop's own).
short PollInline(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

constexpr uint32_t kAlways = EPOLLERR | EPOLLHUP;

}  // namespace

IoLoop::IoLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epfd_.valid()) {
    error_ = Error("epoll_create1: " + SocketErrnoText(errno));
    return;
  }
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) {
    error_ = Error("eventfd: " + SocketErrnoText(errno));
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the doorbell; every other entry is a Pollable
  if (epoll_ctl(epfd_.fd(), EPOLL_CTL_ADD, wake_.fd(), &ev) != 0) {
    error_ = Error("epoll_ctl: " + SocketErrnoText(errno));
  }
}

IoLoop::~IoLoop() = default;

Task<void> IoLoop::Track(Task<void> task) {
  try {
    co_await task;
  } catch (...) {
    // Nobody awaits a spawned task: what it throws ends the process, as it
    // would on a thread of its own, rather than vanish with the task.
    std::terminate();
  }
  --live_;
  ++ended_;
}

void IoLoop::Spawn(Task<void> task) {
  ++live_;
  tasks_.push_back(Track(std::move(task)));
  ready_.push_back(tasks_.back().handle());
}

void IoLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(posted_mu_);
    posted_.push_back(std::move(fn));
  }
  const uint64_t one = 1;
  // A full counter (never, in practice) still leaves the doorbell ringing.
  (void)!write(wake_.fd(), &one, sizeof one);
}

void IoLoop::RunPosted() {
  uint64_t count = 0;
  (void)!read(wake_.fd(), &count, sizeof count);
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> lock(posted_mu_);
    calls.swap(posted_);
  }
  for (const std::function<void()>& fn : calls) fn();
}

bool IoLoop::Register(Pollable& p, uint32_t wanted) {
  // Edge-triggered, for the life of the socket: one system call per
  // connection however many waits it has.  Readable always; writable only
  // once a wait asks for it (a connect still going on, a full send buffer),
  // since a fresh connection is writable at once and that edge would only
  // cost a wake-up.  An edge that comes while nobody waits is kept in
  // `ready_` for the next wait.
  const uint32_t events =
      EPOLLIN | EPOLLRDHUP | EPOLLET | ((wanted | p.registered_) & EPOLLOUT);
  if (p.registered_ == events) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &p;
  const int op = p.registered_ == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(epfd_.fd(), op, p.fd(), &ev) != 0) return false;
  p.registered_ = events;
  return true;
}

void IoLoop::Arm(Waiter& w) {
  if (w.on != nullptr) w.on->waiter_ = &w;
  w.heap_index = timers_.size();
  timers_.push_back(&w);
  HeapUp(w.heap_index);
}

void IoLoop::Disarm(Waiter& w) {
  if (w.on != nullptr) w.on->waiter_ = nullptr;
  if (w.notice != nullptr) w.notice->waiter_ = nullptr;
  if (w.heap_index != SIZE_MAX) HeapRemove(w.heap_index);
}

void IoLoop::Fire(Waiter& w, short revents) {
  Disarm(w);
  w.revents = revents;
  due_.push_back(w.handle);
}

void IoLoop::Run(const std::function<void()>& after_round) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  std::vector<std::coroutine_handle<>> resuming;
  while (live_ > 0) {
    ++rounds_;
    // To the nanosecond: a timer served a millisecond late would be a
    // millisecond of delay in every schedule run on the loop.
    timespec timeout{};
    timespec* wait_for = nullptr;  // none: until an event
    if (!ready_.empty()) {
      wait_for = &timeout;  // zero: only what is ready now joins the round
    } else if (!timers_.empty()) {
      const auto left = timers_.front()->deadline - Clock::now();
      const int64_t ns = std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 0,
          int64_t{1} << 60);
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      wait_for = &timeout;
    }
    int n = epoll_pwait2(epfd_.fd(), events, kBatch, wait_for, nullptr);
    if (n < 0 && errno == ENOSYS) {
      // A kernel before 5.11: milliseconds, rounded up so a timer is never
      // served early.
      const int64_t ms = wait_for == nullptr
                             ? -1
                             : std::min<int64_t>((timeout.tv_sec * 1000000000LL + timeout.tv_nsec +
                                                  999999) / 1000000,
                                                 1 << 30);
      n = epoll_wait(epfd_.fd(), events, kBatch, static_cast<int>(ms));
    }
    // Gathering only: nothing runs until the batch is read to its end, so
    // every Pollable it names is alive (the rule in the header).
    bool doorbell = false;
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Pollable*>(events[i].data.ptr);
      if (p == nullptr) {
        doorbell = true;
        continue;
      }
      uint32_t got = events[i].events;
      if (got & EPOLLRDHUP) got |= EPOLLIN;
      p->ready_ |= got;
      Waiter* w = p->waiter_;
      if (w == nullptr) continue;
      const uint32_t match = p->ready_ & (w->wanted | kAlways);
      if (match == 0) continue;
      p->ready_ &= ~match;
      Fire(*w, static_cast<short>(match & (POLLIN | POLLOUT | POLLERR | POLLHUP)));
    }
    if (!timers_.empty()) {
      const Clock::time_point now = Clock::now();
      while (!timers_.empty() && timers_.front()->deadline <= now) Fire(*timers_.front(), 0);
    }
    // Those that yield again now go on in the next round, not this one.
    resuming.swap(due_);
    for (std::coroutine_handle<> h : resuming) h.resume();
    resuming.clear();
    if (doorbell) RunPosted();
    resuming.swap(ready_);
    for (std::coroutine_handle<> h : resuming) h.resume();
    resuming.clear();
    if (ended_ > 0) {
      // A loop that spawns a task per arrival keeps only those running.
      std::erase_if(tasks_, [](const Task<void>& t) { return t.done(); });
      ended_ = 0;
    }
    if (after_round) after_round();
  }
  tasks_.clear();
}

// ---- the timer heap: a binary min-heap of waiters on their deadlines, each
// knowing its place so that a wait ended by its event leaves at once ----

void IoLoop::HeapUp(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (timers_[parent]->deadline <= timers_[i]->deadline) break;
    std::swap(timers_[parent], timers_[i]);
    timers_[parent]->heap_index = parent;
    timers_[i]->heap_index = i;
    i = parent;
  }
}

void IoLoop::HeapDown(size_t i) {
  const size_t n = timers_.size();
  for (;;) {
    size_t least = i;
    const size_t l = 2 * i + 1;
    const size_t r = l + 1;
    if (l < n && timers_[l]->deadline < timers_[least]->deadline) least = l;
    if (r < n && timers_[r]->deadline < timers_[least]->deadline) least = r;
    if (least == i) return;
    std::swap(timers_[least], timers_[i]);
    timers_[least]->heap_index = least;
    timers_[i]->heap_index = i;
    i = least;
  }
}

void IoLoop::HeapRemove(size_t i) {
  timers_[i]->heap_index = SIZE_MAX;
  const size_t last = timers_.size() - 1;
  if (i != last) {
    timers_[i] = timers_[last];
    timers_[i]->heap_index = i;
  }
  timers_.pop_back();
  if (i < timers_.size()) {
    HeapDown(i);
    HeapUp(i);
  }
}

// ---- the awaitables ----

bool WaitFd::await_ready() {
  if (loop_ == nullptr) {
    w_.revents = PollInline(p_.fd(), static_cast<short>(w_.wanted), w_.deadline);
    return true;
  }
  if (!loop_->Register(p_, w_.wanted)) {
    // A socket epoll cannot take (no memory for it): waiting inline keeps
    // the exchange right, at the price of holding up the loop.
    w_.revents = PollInline(p_.fd(), static_cast<short>(w_.wanted), w_.deadline);
    return true;
  }
  const uint32_t match = p_.ready_ & (w_.wanted | kAlways);
  if (match != 0) {
    p_.ready_ &= ~match;
    w_.revents = static_cast<short>(match & (POLLIN | POLLOUT | POLLERR | POLLHUP));
    return true;
  }
  if (Clock::now() >= w_.deadline) {
    w_.revents = 0;
    return true;
  }
  return false;
}

void WaitFd::await_suspend(std::coroutine_handle<> h) {
  w_.handle = h;
  loop_->Arm(w_);
}

bool SleepUntil::await_ready() {
  if (loop_ == nullptr) {
    std::this_thread::sleep_until(w_.deadline);
    return true;
  }
  return Clock::now() >= w_.deadline;
}

void SleepUntil::await_suspend(std::coroutine_handle<> h) {
  w_.handle = h;
  loop_->Arm(w_);
}

void Notice::Set() {
  set_ = true;
  Waiter* w = waiter_;
  if (w == nullptr) return;
  // Queued as a yield is: the waiter goes on in the loop's next round.
  loop_->Disarm(*w);
  loop_->ready_.push_back(w->handle);
}

bool WaitNotice::await_ready() { return n_.IsSet() || Clock::now() >= w_.deadline; }

void WaitNotice::await_suspend(std::coroutine_handle<> h) {
  w_.handle = h;
  n_.loop_ = loop_;
  n_.waiter_ = &w_;
  loop_->Arm(w_);
}

// ---- the pool of OffLoop ----

namespace {

class BlockingPool {
 public:
  static BlockingPool& Get() {
    // Never destroyed: its threads may still run when the process ends.
    static BlockingPool* pool = new BlockingPool();
    return *pool;
  }

  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    // A thread more whenever the idle ones are all spoken for.
    if (idle_ <= jobs_.size() && threads_ < kMaxThreads) {
      ++threads_;
      lock.unlock();
      try {
        std::thread([this] { Work(); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the ones there take the job in turn; with
        // none, it runs here.
        lock.lock();
        if (--threads_ == 0) {
          lock.unlock();
          job();
          return;
        }
        lock.unlock();
      }
      lock.lock();
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
  }

 private:
  static constexpr size_t kMaxThreads = 64;

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

}  // namespace

bool OffLoop::await_ready() {
  if (loop_ != nullptr) return false;
  fn_();
  return true;
}

void OffLoop::await_suspend(std::coroutine_handle<> h) {
  IoLoop* loop = loop_;
  // The frame (and `fn_` in it) stays until the loop resumes it.
  BlockingPool::Get().Run([this, loop, h] {
    fn_();
    loop->Post([h] { h.resume(); });
  });
}

}  // namespace velmic::net
