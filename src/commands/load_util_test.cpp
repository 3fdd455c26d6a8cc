/*
 * Checks FormatDuration against exact strings, and that 200 detached threads all start and run on
 * their small stacks.
 */
#include "commands/load_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace velmic::commands {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Covers each unit from nanoseconds to hours, both signs and both ends of the int64_t range, where
// negating the lowest value as a signed number would overflow.
TEST(FormatDuration, CompactUnitForm) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},
      {seconds(10), "10s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(25) + seconds(1), "25h0m1s"},
      {seconds(-2), "-2s"},
      {milliseconds(1500), "1.5s"},
      {minutes(1) + nanoseconds(1), "1m0.000000001s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Detached threads cannot be joined, so each one adds to a counter that the test polls for up to
// ten seconds.
TEST(StartDetachedThread, RunsManyThreadsWithSmallStacks) {
  constexpr int kThreads = 200;
  std::atomic<int> ran{0};
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(StartDetachedThread([&ran] {
      // Takes 64 KiB, a quarter of the usual 256 KiB stack; its first byte supplies the 1 that is
      // added to the counter.
      char buf[64 << 10];  // well within the small stack
      buf[0] = 1;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      ran.fetch_add(buf[0]);
    }));
  }
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // Leaves as soon as all threads have counted, so the full wait is spent only when some are
  // missing.
  while (ran.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(ran.load(), kThreads);
}

}  // namespace
}  // namespace velmic::commands
