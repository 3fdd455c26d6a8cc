#include "commands/load_worker.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace velmic::commands {
namespace {

// Only the tool's own shortages are kept out of the measurements; every
// failure on the way to or from the server is measured.  The kinds decide,
// whatever the texts say.
TEST(NotStarted, OnlyTheToolsShortagesAreKeptOutOfTheMeasurements) {
  struct Case {
    const char* name;
    Error error;
    bool not_started;
  } cases[] = {
      {"no descriptor", Error(ErrorKind::kTooManyOpenFiles, "socket: too many open files"), true},
      {"no file in the system",
       Error(ErrorKind::kTooManyOpenFilesSystem, "socket: too many open files in system"), true},
      {"no buffer space", Error(ErrorKind::kNoBufferSpace, "socket: no buffer space available"),
       true},
      {"no libcurl handle", Error(ErrorKind::kOutOfMemory, "cannot create a libcurl handle"), true},
      {"refused", Error(ErrorKind::kConnectionRefused, "dial tcp 127.0.0.1:1: connect: connection refused"),
       false},
      {"time-out", Error(ErrorKind::kConnectTimeout, "dial tcp 127.0.0.1:1: i/o timeout"), false},
      {"reset", Error(ErrorKind::kConnectionReset, "read: connection reset by peer"), false},
      {"the words in the URL, no kind",
       Error("Get \"http://127.0.0.1/out%20of%20memory:%20socket:%20x\": EOF"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalResource(c.error.kind()), c.not_started) << c.name;
}

// Every worker waits at the start gate before the coordinator opens it, and
// a worker reaching the stop gate after it opened must not wait at all.
TEST(Gate, OpeningLetsEveryWaiterThroughAndLaterWaitsPass) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr int kWaiters = 8;
  // Shared with the threads: one still blocked after a failure must not
  // outlive it.
  auto gate = std::make_shared<Gate>();
  auto passed = std::make_shared<std::atomic<int>>(0);
  auto waiting = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kWaiters; ++i) {
    std::thread([gate, passed, waiting] {
      waiting->fetch_add(1);
      gate->Wait();
      passed->fetch_add(1);
    }).detach();
  }
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (waiting->load() < kWaiters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(20));  // let them reach the wait
  EXPECT_EQ(passed->load(), 0) << "a waiter passed a shut gate";
  EXPECT_FALSE(gate->IsOpen());
  gate->Open();
  EXPECT_TRUE(gate->IsOpen());
  while (passed->load() < kWaiters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(passed->load(), kWaiters);
  gate->Open();  // a second opening changes nothing
  gate->Wait();  // returns at once
}

// A loop for every few workers, never more than the processors.
TEST(LoopCount, FollowsTheWorkersUpToTheProcessors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int64_t cpus = CPU_COUNT(&set);
  struct Case {
    int64_t workers;
    bool https;
    bool kept;
    int64_t loops;
  } cases[] = {
      {0, false, false, 0},
      {1, false, false, 1},
      {kWorkersPerLoop, false, false, 1},
      {kWorkersPerLoop + 1, false, false, std::min<int64_t>(2, cpus)},
      {3 * kWorkersPerLoop, false, false, std::min<int64_t>(3, cpus)},
      {100000, false, false, cpus},
      {0, true, false, 0},
      {2, true, false, std::min<int64_t>(2, cpus)},
      {100000, true, false, cpus},
      // Kept connections: a few loops, then one per kKeptWorkersPerLoop.
      {0, false, true, 0},
      {1, false, true, 1},
      {kWorkersPerLoop + 1, false, true, std::min<int64_t>(2, cpus)},
      {100, false, true, std::min<int64_t>(kKeptLoopFloor, cpus)},
      {4 * kKeptWorkersPerLoop, false, true, std::min<int64_t>(4, cpus)},
      {100000, false, true, cpus},
      // Kept connections over https: a few more loops.
      {2, true, true, std::min<int64_t>(1, cpus)},
      {100, true, true, std::min<int64_t>(4, cpus)},
      {100000, true, true, cpus},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopCount(c.workers, c.https, c.kept), c.loops)
        << c.workers << " " << c.https << " " << c.kept;
  }
}

TEST(StartDetachedThread, RunsManyThreadsWithSmallStacks) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr int kThreads = 200;
  std::atomic<int> ran{0};
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(StartDetachedThread([&ran] {
      char buf[64 << 10];  // well within the small stack
      buf[0] = 1;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      ran.fetch_add(buf[0]);
    }));
  }
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (ran.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(ran.load(), kThreads);
}

}  // namespace
}  // namespace velmic::commands
