#include "influxdb/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmic::influxdb {
namespace {

std::vector<TestResult> Batch(const std::string& prefix, int n) {
  std::vector<TestResult> b;
  for (int i = 0; i < n; ++i) {
    TestResult r;
    r.URL = prefix + std::to_string(i);
    b.push_back(r);
  }
  return b;
}

// A write function that can be held up, and that records what it got.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;
  std::vector<std::vector<std::string>> writes;

  void Write(const std::vector<TestResult>& list) {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    std::vector<std::string> urls;
    for (const auto& r : list) urls.push_back(r.URL);
    writes.push_back(urls);
  }
  void Set(bool o) {
    std::lock_guard<std::mutex> lock(mu);
    open = o;
    cv.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
};

TEST(BatchRecorder, QueuedBatchesAreMergedInOrderAndNoneIsLost) {
  Gate gate;
  gate.Set(false);
  BatchRecorder rec(1, [&](const std::vector<TestResult>& l) { gate.Write(l); }, 5);
  rec.Submit(Batch("a", 2));
  gate.WaitEntered(1);  // the only writer is now held inside its first write
  rec.Submit(Batch("b", 2));
  rec.Submit({});  // an empty pass writes nothing
  rec.Submit(Batch("c", 3));
  rec.Submit(Batch("d", 7));  // larger than the merge limit: written alone
  EXPECT_EQ(rec.Drain(std::chrono::milliseconds(50)), 14u);
  gate.Set(true);
  EXPECT_EQ(rec.Drain(std::chrono::seconds(10)), 0u);
  std::lock_guard<std::mutex> lock(gate.mu);
  std::vector<std::vector<std::string>> want = {
      {"a0", "a1"},
      {"b0", "b1", "c0", "c1", "c2"},
      {"d0", "d1", "d2", "d3", "d4", "d5", "d6"},
  };
  EXPECT_EQ(gate.writes, want);
}

TEST(BatchRecorder, EachBatchIsItsOwnWriteWhileTheWritersKeepUp) {
  Gate gate;
  BatchRecorder rec(2, [&](const std::vector<TestResult>& l) { gate.Write(l); }, 5000);
  for (int i = 0; i < 5; ++i) {
    rec.Submit(Batch(std::string(1, static_cast<char>('a' + i)), 3));
    ASSERT_EQ(rec.Drain(std::chrono::seconds(10)), 0u);
  }
  std::lock_guard<std::mutex> lock(gate.mu);
  ASSERT_EQ(gate.writes.size(), 5u);
  for (const auto& w : gate.writes) EXPECT_EQ(w.size(), 3u);
}

TEST(BatchRecorder, SubmitNeverWaitsForAStuckWriterAndDrainIsBounded) {
  // Shared with the writers, which may outlive the recorder.
  auto gate = std::make_shared<Gate>();
  gate->Set(false);
  auto rec = std::make_unique<BatchRecorder>(
      2, [gate](const std::vector<TestResult>& l) { gate->Write(l); }, 1);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) rec->Submit(Batch("x", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  gate->WaitEntered(2);
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(rec->Drain(std::chrono::milliseconds(200)), 1000u);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(200));
  // Destroying it with writers still stuck must not hang; they are left to
  // finish on their own.
  rec.reset();
  gate->Set(true);
}

}  // namespace
}  // namespace velmic::influxdb
