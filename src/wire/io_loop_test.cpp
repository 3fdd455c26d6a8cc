#include "wire/io_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmic::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SocketPair {
  Pollable mine;
  UniqueFd peer;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    mine.reset(fds[0]);
    peer.reset(fds[1]);
  }
};

// Reads one byte, waiting for it as an exchange does: try, wait, try again.
Task<int> ReadByte(IoLoop* loop, Pollable& p, Clock::time_point deadline) {
  for (;;) {
    char c = 0;
    const ssize_t n = read(p.fd(), &c, 1);
    if (n == 1) co_return c;
    if (n == 0) co_return -2;  // end of input
    if (co_await WaitFd(loop, p, POLLIN, deadline) == 0) co_return -1;  // timed out
  }
}

// Many waits at once on one loop: each coroutine wakes for its own socket's
// byte, in whatever order the bytes come, and the ones whose peer never
// writes end at their deadline, with the rest of the heap left intact.
TEST(IoLoop, ManyWaitsWakeForTheirOwnEventsOrTheirDeadlines) {
  constexpr int kWaits = 300;
  IoLoop loop;
  ASSERT_FALSE(loop.error());
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<int> got(kWaits, 0);
  std::vector<Clock::time_point> ended(kWaits);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kWaits; ++i) pairs.push_back(std::make_unique<SocketPair>());
  auto waiter = [&](int i) -> Task<void> {
    // Every third never gets a byte: it must end at its own deadline, which
    // are spread so that ends come from the middle of the heap too.
    const auto deadline = start + milliseconds(i % 3 == 0 ? 100 + (i * 7) % 200 : 20000);
    got[i] = co_await ReadByte(&loop, pairs[i]->mine, deadline);
    ended[i] = Clock::now();
  };
  for (int i = 0; i < kWaits; ++i) loop.Spawn(waiter(i));
  // The bytes are written by another coroutine, in a shuffled order.
  std::vector<int> order;
  for (int i = 0; i < kWaits; ++i) {
    if (i % 3 != 0) order.push_back(i);
  }
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  auto writer = [&]() -> Task<void> {
    for (size_t k = 0; k < order.size(); ++k) {
      const char c = static_cast<char>('a' + order[k] % 26);
      EXPECT_EQ(write(pairs[order[k]]->peer.fd(), &c, 1), 1);
      if (k % 50 == 0) co_await SleepUntil(&loop, Clock::now() + milliseconds(5));
    }
  };
  loop.Spawn(writer());
  loop.Run();
  for (int i = 0; i < kWaits; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(got[i], -1) << i;
      EXPECT_GE(ended[i] - start, milliseconds(100 + (i * 7) % 200)) << i;
    } else {
      EXPECT_EQ(got[i], 'a' + i % 26) << i;
      EXPECT_LT(ended[i] - start, milliseconds(20000)) << i;
    }
  }
}

// Timers end in the order of their deadlines, whatever order they were set
// in.
TEST(IoLoop, SleepsEndInDeadlineOrder) {
  IoLoop loop;
  std::vector<int> order;
  std::vector<int> delays = {30, 5, 50, 15, 40, 10, 25, 45, 20, 35, 1};
  const Clock::time_point start = Clock::now();
  auto sleeper = [&](int ms) -> Task<void> {
    co_await SleepUntil(&loop, start + milliseconds(ms));
    order.push_back(ms);
  };
  for (int ms : delays) loop.Spawn(sleeper(ms));
  loop.Run();
  std::sort(delays.begin(), delays.end());
  EXPECT_EQ(order, delays);
}

// An edge that comes while nobody waits is kept for the next wait, and a
// peer's close wakes a reader: neither is ever lost.
TEST(IoLoop, EdgesWhileNobodyWaitsAndHangUpsAreKept) {
  IoLoop loop;
  SocketPair a;
  SocketPair b;
  std::string seen;
  auto reader = [&]() -> Task<void> {
    // Registers `a` and sleeps: the byte written meanwhile comes as an edge
    // with nobody waiting.
    const int first = co_await ReadByte(&loop, a.mine, Clock::now() + milliseconds(2000));
    seen += static_cast<char>(first);
    co_await SleepUntil(&loop, Clock::now() + milliseconds(30));
    // Waiting first, as a reader that knows nothing has come yet would: only
    // the kept edge can end this wait before its deadline.
    const short ev = co_await WaitFd(&loop, a.mine, POLLIN, Clock::now() + milliseconds(2000));
    char second = '!';
    if (ev != 0 && read(a.mine.fd(), &second, 1) != 1) second = '?';
    seen += second;
    const int end = co_await ReadByte(&loop, b.mine, Clock::now() + milliseconds(2000));
    seen += end == -2 ? 'E' : '?';
  };
  auto writer = [&]() -> Task<void> {
    co_await SleepUntil(&loop, Clock::now() + milliseconds(10));
    EXPECT_EQ(write(a.peer.fd(), "x", 1), 1);
    co_await SleepUntil(&loop, Clock::now() + milliseconds(5));
    EXPECT_EQ(write(a.peer.fd(), "y", 1), 1);
    b.peer.reset();
  };
  loop.Spawn(reader());
  loop.Spawn(writer());
  loop.Run();
  EXPECT_EQ(seen, "xyE");
}

// A socket first waited on for reading is asked of epoll for reading only;
// a later wait for writing must still see it writable.
TEST(IoLoop, AWaitForWritingAfterReadingSeesTheSocketWritable) {
  IoLoop loop;
  SocketPair p;
  short in = -1;
  short out = -1;
  auto waiter = [&]() -> Task<void> {
    in = co_await WaitFd(&loop, p.mine, POLLIN, Clock::now() + milliseconds(20));
    out = co_await WaitFd(&loop, p.mine, POLLOUT, Clock::now() + milliseconds(5000));
  };
  loop.Spawn(waiter());
  loop.Run();
  EXPECT_EQ(in, 0);  // nothing to read: its deadline
  EXPECT_TRUE(out & POLLOUT) << out;
}

// A call that blocks runs off the loop: the loop's other coroutines go on
// meanwhile, and the caller resumes on the loop's thread with the result.
TEST(IoLoop, BlockingCallsRunOffTheLoop) {
  IoLoop loop;
  int ticks_while_blocked = 0;
  std::atomic<int> started{0};
  std::atomic<bool> blocked{true};
  bool met[2] = {false, false};
  std::vector<std::thread::id> ran_on(3);
  auto blocker = [&](int i) -> Task<void> {
    int value = 0;
    co_await OffLoop(&loop, [&] {
      ran_on[i] = std::this_thread::get_id();
      // Both calls must be running at once: each waits for the other.
      started.fetch_add(1);
      const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
      while (started.load() < 2 && Clock::now() < give_up) std::this_thread::yield();
      met[i] = started.load() == 2;
      std::this_thread::sleep_for(milliseconds(100));
      value = 40 + i;
    });
    blocked.store(false);
    EXPECT_EQ(value, 40 + i);
    EXPECT_EQ(std::this_thread::get_id(), ran_on[2]) << "resumed off the loop's thread";
  };
  auto ticker = [&]() -> Task<void> {
    while (blocked.load()) {
      co_await SleepUntil(&loop, Clock::now() + milliseconds(5));
      if (blocked.load()) ++ticks_while_blocked;
    }
  };
  ran_on[2] = std::this_thread::get_id();
  loop.Spawn(blocker(0));
  loop.Spawn(blocker(1));
  loop.Spawn(ticker());
  loop.Run();
  EXPECT_TRUE(met[0] && met[1]) << "the two blocking calls did not run side by side";
  EXPECT_NE(ran_on[0], ran_on[2]);
  EXPECT_NE(ran_on[1], ran_on[2]);
  EXPECT_GT(ticks_while_blocked, 0) << "the loop stood still during the calls";
}

// Where the stack is: the frame of a plain function (a coroutine's locals
// live in its frame on the heap).
[[gnu::noinline]] uintptr_t StackHere() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// The innermost task of a chain notes where the stack is: a chain of tasks
// that end without suspending must not go deeper with every task.
Task<int> Leaf(int i, uintptr_t* sp) {
  *sp = StackHere();
  co_return i;
}

Task<int> Middle(int i, uintptr_t* sp) { co_return co_await Leaf(i, sp) + 1; }

// Tasks that end without suspending return to their awaiter without a
// frame more per task, inline and on a loop, also after the awaiter was
// itself resumed from a suspension (every thousandth turn yields).
TEST(IoLoop, TasksEndingWithoutSuspendingTakeNoStackEach) {
  constexpr int kTasks = 200000;
  struct Run {
    const char* name;
    bool on_loop;
  };
  for (const Run& r : {Run{"inline", false}, Run{"on a loop", true}}) {
    IoLoop loop;
    IoLoop* l = r.on_loop ? &loop : nullptr;
    intptr_t deepest = 0;
    int64_t sum = 0;
    auto chain = [&]() -> Task<void> {
      uintptr_t first = 0;
      uintptr_t sp = 0;
      for (int i = 0; i < kTasks; ++i) {
        if (i % 1000 == 999) co_await Yield(l);
        sum += co_await Middle(i, &sp);
        if (i == 0) first = sp;
        const intptr_t depth = static_cast<intptr_t>(first) - static_cast<intptr_t>(sp);
        deepest = std::max(deepest, depth < 0 ? -depth : depth);
      }
    };
    if (r.on_loop) {
      loop.Spawn(chain());
      loop.Run();
    } else {
      RunInline(chain());
    }
    EXPECT_EQ(sum, int64_t{kTasks} * (kTasks + 1) / 2) << r.name;
    // A frame per task would be megabytes by now (or a crash).
    EXPECT_LT(deepest, 16 << 10) << r.name;
  }
}

// Spawned tasks start in the loop's first round, in order; one that yields
// lets the others run and the round end, and goes on in the next.
TEST(IoLoop, TasksYieldingTakeTurnsAndEndRounds) {
  IoLoop loop;
  std::string order;
  int rounds_seen = 0;
  std::vector<std::string> after_rounds;
  auto worker = [&](char name) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      order += name;
      co_await Yield(&loop);
    }
  };
  loop.Spawn(worker('a'));
  loop.Spawn(worker('b'));
  loop.Spawn(worker('c'));
  EXPECT_EQ(order, "") << "a spawned task ran before the loop";
  loop.Run([&] {
    ++rounds_seen;
    after_rounds.push_back(order);
  });
  EXPECT_EQ(order, "abcabcabc");
  ASSERT_GE(after_rounds.size(), 3u);
  EXPECT_EQ(after_rounds[0], "abc");
  EXPECT_EQ(after_rounds[1], "abcabc");
  EXPECT_EQ(after_rounds[2], "abcabcabc");
  EXPECT_EQ(static_cast<uint64_t>(rounds_seen), loop.rounds());
}

// Without a loop the same coroutine runs to its end in the calling thread:
// a wait is a poll, and an exception comes out of the awaiting frame.
// Coroutines woken by one epoll batch free sockets the same batch names:
// each frees its own and its partner's.  The loop reads the whole batch
// before any of them runs, so no event is read from a freed socket (the
// address sanitizer would see it).
TEST(IoLoop, SocketsFreedByCoroutinesOfTheSameBatchAreNotReadAfterwards) {
  constexpr int kPairs = 16;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (int i = 0; i < kPairs; ++i) pairs.push_back(std::make_unique<SocketPair>());
  IoLoop loop;
  ASSERT_FALSE(loop.error());
  int woken = 0;
  auto wait = [&](int i) -> Task<void> {
    Pollable& mine = pairs[i]->mine;
    const short got = co_await WaitFd(&loop, mine, POLLIN, Clock::now() + std::chrono::seconds(5));
    if (got != 0) ++woken;
    pairs[i ^ 1].reset();  // the partner's socket, perhaps later in this batch
    pairs[i].reset();
  };
  for (int i = 0; i < kPairs; ++i) loop.Spawn(wait(i));
  bool written = false;
  loop.Run([&] {
    if (written) return;
    written = true;
    for (auto& p : pairs) ASSERT_EQ(write(p->peer.fd(), "x", 1), 1);
  });
  // Every byte came in one batch: each wait ended with its event, even the
  // ones whose socket was freed before their coroutine ran.
  EXPECT_EQ(woken, kPairs);
}

// A notice ends its wait when set by another coroutine of the loop or by a
// call posted from another thread, and its deadline ends the wait when it
// is never set.
TEST(IoLoop, NoticesEndWaitsWhenSetAndDeadlinesWhenNot) {
  IoLoop loop;
  ASSERT_FALSE(loop.error());
  Notice by_peer, by_post, never, early;
  std::vector<std::string> seen;
  auto wait = [&](const char* name, Notice& n, Clock::time_point deadline) -> Task<void> {
    const bool set = co_await WaitNotice(&loop, n, deadline);
    seen.push_back(std::string(name) + (set ? " set" : " timed out"));
  };
  const auto far = Clock::time_point::max();
  early.Set();
  loop.Spawn(wait("early", early, far));
  loop.Spawn(wait("peer", by_peer, far));
  loop.Spawn(wait("never", never, Clock::now() + milliseconds(100)));
  loop.Spawn(wait("post", by_post, far));
  auto setter = [&]() -> Task<void> {
    co_await SleepUntil(&loop, Clock::now() + milliseconds(10));
    by_peer.Set();
  };
  loop.Spawn(setter());
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(30));
    loop.Post([&] { by_post.Set(); });
  });
  loop.Run();
  poster.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"early set", "peer set", "post set", "never timed out"}));
}

TEST(IoLoop, InlineRunsWaitInTheCallingThread) {
  SocketPair p;
  ASSERT_EQ(write(p.peer.fd(), "z", 1), 1);
  EXPECT_EQ(RunInline(ReadByte(nullptr, p.mine, Clock::now() + milliseconds(1000))), 'z');
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(RunInline(ReadByte(nullptr, p.mine, Clock::now() + milliseconds(50))), -1);
  EXPECT_GE(Clock::now() - before, milliseconds(50));

  auto thrower = []() -> Task<int> {
    throw std::runtime_error("inner");
    co_return 0;
  };
  auto outer = [&]() -> Task<int> { co_return co_await thrower() + 1; };
  EXPECT_THROW(RunInline(outer()), std::runtime_error);
}

}  // namespace
}  // namespace velmic::net

namespace velmic::net {
namespace {

// A coroutine that owns two sockets frees the second while the round's
// batch still names it: the batch was gathered before any coroutine ran,
// so the socket is closed at once and nothing reads it after (under
// AddressSanitizer, a read after the delete is a use after free).
TEST(IoLoop, SocketFreedWhileItsBatchNamesItIsNeverReadAfter) {
  IoLoop loop;
  ASSERT_FALSE(loop.error());
  SocketPair first;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  auto second = std::make_unique<Pollable>();
  second->reset(fds[0]);
  UniqueFd second_peer(fds[1]);
  const auto deadline = Clock::now() + milliseconds(5000);
  auto owner = [&]() -> Task<void> {
    // Both sockets join the loop's set with a wait of their own.
    (void)co_await WaitFd(&loop, first.mine, POLLIN, Clock::now() + milliseconds(1));
    (void)co_await WaitFd(&loop, *second, POLLIN, Clock::now() + milliseconds(1));
    // Both become readable, the first before the second, so that one batch
    // names the second after the wake-up for the first.
    EXPECT_EQ(write(first.peer.fd(), "a", 1), 1);
    EXPECT_EQ(write(second_peer.fd(), "b", 1), 1);
    EXPECT_NE(co_await WaitFd(&loop, first.mine, POLLIN, deadline), 0);
    second.reset();
    // Closed at once: the peer reads the end (a reset, for the byte left
    // unread).
    char c;
    const ssize_t n = read(second_peer.fd(), &c, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
  };
  loop.Spawn(owner());
  loop.Run();
}

}  // namespace
}  // namespace velmic::net
