#include "influxdb/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "influxdb/line_protocol.h"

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

  WriteOutcome Write(const std::vector<TestResult>& list) {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    std::vector<std::string> urls;
    for (const auto& r : list) urls.push_back(r.URL);
    writes.push_back(urls);
    cv.notify_all();
    return {};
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
  // Waits until `n` results were written in all, or `bound` passes; true
  // when they were.
  bool WaitWritten(size_t n, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, bound, [&] { return Results() >= n; });
  }
  // Requires the lock.
  size_t Results() const {
    size_t n = 0;
    for (const auto& w : writes) n += w.size();
    return n;
  }
};

// The writes of a recorder that must not wait an hour-long interval.
constexpr RecorderLimits kHourApart{.min_write_interval = std::chrono::hours(1)};

TEST(BatchRecorder, QueuedBatchesAreMergedInOrderAndNoneIsLost) {
  Gate gate;
  gate.Set(false);
  BatchRecorder rec(1, [&](const std::vector<TestResult>& l) { return gate.Write(l); },
                    {.max_results_per_write = 5});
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
  BatchRecorder rec(2, [&](const std::vector<TestResult>& l) { return gate.Write(l); });
  for (int i = 0; i < 5; ++i) {
    rec.Submit(Batch(std::string(1, static_cast<char>('a' + i)), 3));
    ASSERT_EQ(rec.Drain(std::chrono::seconds(10)), 0u);
  }
  std::lock_guard<std::mutex> lock(gate.mu);
  ASSERT_EQ(gate.writes.size(), 5u);
  for (const auto& w : gate.writes) EXPECT_EQ(w.size(), 3u);
}

// Each write costs the client and the server far more than its points, so
// passes of one result (a one-entry archive) must not each become a write
// just because a writer is free: what comes in during a write waits for it
// and goes as one list.  A whole write waiting still gets a writer of its own.
TEST(BatchRecorder, PassesHandedInDuringAWriteGoTogetherAfterIt) {
  Gate gate;
  gate.Set(false);
  BatchRecorder rec(4, [&](const std::vector<TestResult>& l) { return gate.Write(l); },
                    {.max_results_per_write = 6});
  rec.Submit(Batch("a", 1));
  gate.WaitEntered(1);
  for (char c = 'b'; c <= 'f'; ++c) rec.Submit(Batch(std::string(1, c), 1));
  rec.Submit(Batch("g", 1));  // now six wait: a full write
  gate.WaitEntered(2);
  rec.Submit(Batch("h", 1));
  rec.Submit(Batch("i", 1));
  gate.Set(true);
  ASSERT_EQ(rec.Drain(std::chrono::seconds(10)), 0u);
  std::lock_guard<std::mutex> lock(gate.mu);
  // The first two writes were in flight together: either may end first.
  std::sort(gate.writes.begin(), gate.writes.end());
  std::vector<std::vector<std::string>> want = {
      {"a0"}, {"b0", "c0", "d0", "e0", "f0", "g0"}, {"h0", "i0"}};
  EXPECT_EQ(gate.writes, want);
  EXPECT_EQ(gate.entered, 3);
}

TEST(BatchRecorder, SubmitNeverWaitsForAStuckWriterAndDrainIsBounded) {
  // Shared with the writers, which may outlive the recorder.
  auto gate = std::make_shared<Gate>();
  gate->Set(false);
  auto rec = std::make_unique<BatchRecorder>(
      2, [gate](const std::vector<TestResult>& l) { return gate->Write(l); },
      RecorderLimits{.max_results_per_write = 1});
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

// A sink whose verdict on each write is chosen by the case; it keeps the
// results of every write it took, in the order taken.
struct FakeSink {
  std::function<WriteVerdict(const std::vector<std::string>& urls, int call)> verdict;
  std::mutex mu;
  int calls = 0;
  std::vector<std::string> taken;
  std::vector<size_t> sizes;  // of every write tried
  std::vector<Error> rejections;

  WriteOutcome Write(const std::vector<TestResult>& list) {
    std::vector<std::string> urls;
    for (const auto& r : list) urls.push_back(r.URL);
    std::lock_guard<std::mutex> lock(mu);
    sizes.push_back(list.size());
    WriteVerdict v = verdict(urls, calls++);
    if (v == WriteVerdict::kWritten) taken.insert(taken.end(), urls.begin(), urls.end());
    return {v, v == WriteVerdict::kWritten ? Error() : Error("answer " + std::to_string(calls))};
  }
};

TestResult Made(std::string url, int64_t status = 0, TimePoint start = {}, TimePoint end = {},
                int64_t latency = 0) {
  TestResult r;
  r.URL = std::move(url);
  r.Status = status;
  r.StartTime = start;
  r.EndTime = end;
  r.Latency = latency;
  return r;
}

bool Holds(const std::vector<std::string>& urls, const std::string& what) {
  for (const auto& u : urls) {
    if (u == what) return true;
  }
  return false;
}

std::vector<std::string> Urls(const std::vector<std::vector<TestResult>>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    for (const auto& r : b) out.push_back(r.URL);
  }
  return out;
}

// One writer, so that the order of the writes is the order of the batches.
TEST(BatchRecorder, EachVerdictOfTheSinkIsHandled) {
  struct Case {
    const char* name;
    std::function<WriteVerdict(const std::vector<std::string>&, int)> verdict;
    std::vector<std::vector<TestResult>> batches;
    std::vector<std::string> want_taken;  // empty: every submitted result, in order
    RecorderCounts want;
    int want_rejections;
  } cases[] = {
      {"passing failures are tried until taken",
       [](const std::vector<std::string>&, int call) {
         return call < 3 ? WriteVerdict::kRetry : WriteVerdict::kWritten;
       },
       {Batch("a", 4), Batch("b", 2)},
       {},
       {.written = 6},
       0},
      {"too large: halves until they fit, one result that never fits counted",
       [](const std::vector<std::string>& urls, int) {
         return urls.size() > 3 || Holds(urls, "huge") ? WriteVerdict::kTooLarge
                                                       : WriteVerdict::kWritten;
       },
       {Batch("a", 5), {Made("huge")}, Batch("b", 4)},
       {"a0", "a1", "a2", "a3", "a4", "b0", "b1", "b2", "b3"},
       {.written = 9, .too_large = 1},
       0},
      {"a rejected write is counted, told once, and the later ones still go",
       [](const std::vector<std::string>& urls, int) {
         return urls[0][0] == 'b' ? WriteVerdict::kRejected : WriteVerdict::kWritten;
       },
       {Batch("a", 2), Batch("b", 3), Batch("b", 1), Batch("c", 2)},
       {"a0", "a1", "c0", "c1"},
       {.written = 4, .rejected = 4},
       1},
  };
  for (auto& c : cases) {
    FakeSink sink;
    sink.verdict = c.verdict;
    std::vector<std::string> want_taken = c.want_taken.empty() ? Urls(c.batches) : c.want_taken;
    {
      Gate gate;
      gate.Set(false);
      BatchRecorder rec(
          1,
          [&](const std::vector<TestResult>& l) {
            // The first write waits until all batches are queued; each batch
            // is then its own write (at most one result per write would
            // hide the merge), so the verdicts meet the batches as listed.
            if (gate.entered == 0) (void)gate.Write({});
            return sink.Write(l);
          },
          {.max_results_per_write = 1,
           .first_retry_wait = std::chrono::milliseconds(1),
           .max_retry_wait = std::chrono::milliseconds(4)},
          [&](const Error& e) {
            std::lock_guard<std::mutex> lock(sink.mu);
            sink.rejections.push_back(e);
          });
      for (const auto& b : c.batches) rec.Submit(b);
      gate.Set(true);
      EXPECT_EQ(rec.Drain(std::chrono::seconds(20)), 0u) << c.name;
      RecorderCounts got = rec.Counts();
      EXPECT_EQ(got.written, c.want.written) << c.name;
      EXPECT_EQ(got.pending, 0u) << c.name;
      EXPECT_EQ(got.too_large, c.want.too_large) << c.name;
      EXPECT_EQ(got.rejected, c.want.rejected) << c.name;
      EXPECT_EQ(got.queue_full, 0u) << c.name;
    }
    EXPECT_EQ(sink.taken, want_taken) << c.name;
    EXPECT_EQ(static_cast<int>(sink.rejections.size()), c.want_rejections) << c.name;
  }
}

// The estimate a write is cut by must never be below the real body: a
// write estimated under the limit but larger on the wire could be refused.
TEST(BatchRecorder, PointSizeBoundCoversTheLineProtocol) {
  const TimePoint far{std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())};
  const TimePoint odd{std::chrono::nanoseconds(1234567891)};
  struct Case {
    const char* name;
    TestResult r;
  } cases[] = {
      {"empty", Made("")},
      {"plain", Made("http://127.0.0.1/a?b=c", 200, odd, odd, 12)},
      {"all quotes and backslashes", Made(std::string(500, '"') + "\\\\\\")},
      {"extreme numbers", Made("x", std::numeric_limits<int64_t>::min(), far, odd,
                               std::numeric_limits<int64_t>::min())},
      {"long", Made(std::string(100000, 'u') + "\"\\")},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendPoint(line, c.r, std::numeric_limits<int64_t>::max());
    EXPECT_GE(PointBytesBound(c.r), line.size()) << c.name;
  }
}

// A batch larger than a write may be goes in parts, each within the byte
// limit and in order; merged batches keep within it too.
TEST(BatchRecorder, NoWriteExceedsTheByteLimit) {
  FakeSink sink;
  sink.verdict = [](const std::vector<std::string>&, int) { return WriteVerdict::kWritten; };
  std::vector<TestResult> big = Batch("big", 10);
  const size_t each = PointBytesBound(big[0]);
  Gate gate;
  gate.Set(false);
  BatchRecorder rec(1,
                    [&](const std::vector<TestResult>& l) {
                      if (gate.entered == 0) (void)gate.Write({});
                      return sink.Write(l);
                    },
                    {.max_write_bytes = 3 * each + each / 2});
  rec.Submit(big);
  rec.Submit(Batch("s", 2));
  rec.Submit(Batch("t", 2));
  gate.Set(true);
  ASSERT_EQ(rec.Drain(std::chrono::seconds(10)), 0u);
  std::vector<std::string> want = Urls({big, Batch("s", 2), Batch("t", 2)});
  EXPECT_EQ(sink.taken, want);
  // The last part of the big batch goes with the next batch, which fits beside it.
  std::vector<size_t> want_sizes = {3, 3, 3, 3, 2};
  EXPECT_EQ(sink.sizes, want_sizes);
}

// Behind a stuck sink the queue stops at its memory bound; what does not fit
// is counted, never silently lost, and what fits is still written.
TEST(BatchRecorder, FullQueueCountsWhatItCannotHold) {
  auto gate = std::make_shared<Gate>();
  gate->Set(false);
  std::vector<TestResult> one = Batch("m", 1);
  const size_t each = ResultMemory(one[0]);
  BatchRecorder rec(1, [gate](const std::vector<TestResult>& l) { return gate->Write(l); },
                    {.max_queued_bytes = 5 * each});
  rec.Submit(Batch("a", 3));
  gate->WaitEntered(1);  // the first batch is held in the writer and still counts
  rec.Submit(Batch("b", 3));
  rec.Submit(Batch("c", 3));
  RecorderCounts held = rec.Counts();
  EXPECT_EQ(held.pending, 5u);
  EXPECT_EQ(held.queue_full, 4u);
  gate->Set(true);
  ASSERT_EQ(rec.Drain(std::chrono::seconds(10)), 0u);
  RecorderCounts done = rec.Counts();
  EXPECT_EQ(done.written, 5u);
  EXPECT_EQ(done.queue_full, 4u);
  std::lock_guard<std::mutex> lock(gate->mu);
  std::vector<std::vector<std::string>> want = {{"a0", "a1", "a2"}, {"b0", "b1"}};
  EXPECT_EQ(gate->writes, want);
}

// A sink that never recovers: the final wait ends, and what is left is given
// up and counted once; no write is tried after that.
TEST(BatchRecorder, AbandonGivesUpWhatIsPending) {
  auto sink = std::make_shared<FakeSink>();
  sink->verdict = [](const std::vector<std::string>&, int) { return WriteVerdict::kRetry; };
  auto rec = std::make_unique<BatchRecorder>(
      2, [sink](const std::vector<TestResult>& l) { return sink->Write(l); },
      RecorderLimits{.first_retry_wait = std::chrono::milliseconds(1),
                     .max_retry_wait = std::chrono::milliseconds(2)});
  for (int i = 0; i < 4; ++i) rec->Submit(Batch("x", 3));
  EXPECT_EQ(rec->Drain(std::chrono::milliseconds(100)), 12u);
  RecorderCounts c = rec->Abandon();
  // Those in the write being tried again may be stored; the rest were
  // never sent.
  EXPECT_EQ(c.abandoned + c.unanswered, 12u);
  EXPECT_GE(c.unanswered, 3u);
  EXPECT_EQ(c.pending, 0u);
  EXPECT_EQ(c.written, 0u);
  rec->Submit(Batch("late", 2));
  EXPECT_EQ(rec->Counts().abandoned, c.abandoned + 2);
  EXPECT_EQ(rec->Counts().unanswered, c.unanswered);
  rec.reset();  // the writers end: nothing is left to try
  std::lock_guard<std::mutex> lock(sink->mu);
  EXPECT_GT(sink->calls, 4);
}

// What is given up is told apart by what the server may hold: the results
// of a write sent and not answered, and of one that failed for a passing
// reason, may be stored; those never sent, surely not.
TEST(BatchRecorder, AbandonTellsUnansweredWritesFromBatchesNeverSent) {
  struct Case {
    const char* name;
    bool answered;        // whether the first write (of a) gets its answer
    WriteVerdict answer;  // which
    uint64_t unanswered, abandoned, written, rejected;
  } cases[] = {
      // b and c wait behind a.
      {"a in flight", false, WriteVerdict::kWritten, 3, 6, 0, 0},
      // The writer waits out its back-off before anything else.
      {"a failed for a passing reason", true, WriteVerdict::kRetry, 3, 6, 0, 0},
      // b and c then go out together, and get no answer.
      {"a taken", true, WriteVerdict::kWritten, 6, 0, 3, 0},
      {"a rejected", true, WriteVerdict::kRejected, 6, 0, 0, 3},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    gate->Set(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto rec = std::make_unique<BatchRecorder>(
        1,
        [gate, calls, c](const std::vector<TestResult>& l) -> WriteOutcome {
          if (calls->fetch_add(1) > 0) {
            gate->Set(false);  // every later write hangs
            (void)gate->Write(l);
            return {WriteVerdict::kRetry, Error("late")};
          }
          (void)gate->Write(l);
          return {c.answer, c.answer == WriteVerdict::kWritten ? Error() : Error("no")};
        },
        RecorderLimits{.first_retry_wait = std::chrono::hours(1)});
    rec->Submit(Batch("a", 3));
    gate->WaitEntered(1);
    rec->Submit(Batch("b", 2));
    rec->Submit(Batch("c", 4));
    if (c.answered) {
      gate->Set(true);
      if (c.answer == WriteVerdict::kRetry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        gate->WaitEntered(2);
      }
    }
    RecorderCounts got = rec->Abandon();
    EXPECT_EQ(got.unanswered, c.unanswered) << c.name;
    EXPECT_EQ(got.abandoned, c.abandoned) << c.name;
    EXPECT_EQ(got.written, c.written) << c.name;
    EXPECT_EQ(got.rejected, c.rejected) << c.name;
    EXPECT_EQ(got.pending, 0u) << c.name;
    gate->Set(true);
  }
}

// The server's cost is by the write: passes that end one by one, each while
// no write is in flight, still go in one write per interval, every result
// once and in order.
TEST(BatchRecorder, SmallBatchesGoInAboutOneWriteAnInterval) {
  struct Case {
    const char* name;
    int writers;
    std::chrono::milliseconds interval;
  } cases[] = {
      {"one writer", 1, std::chrono::milliseconds(100)},
      {"four writers", 4, std::chrono::milliseconds(100)},
      {"four writers, the default interval", 4, RecorderLimits{}.min_write_interval},
  };
  for (const auto& c : cases) {
    Gate gate;
    BatchRecorder rec(c.writers, [&](const std::vector<TestResult>& l) { return gate.Write(l); },
                      {.min_write_interval = c.interval});
    std::vector<std::string> want;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
      std::vector<TestResult> b = Batch("p" + std::to_string(i) + "-", 1 + i % 3);
      for (const auto& r : b) want.push_back(r.URL);
      rec.Submit(std::move(b));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto spent = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(rec.Drain(std::chrono::seconds(30)), 0u) << c.name;
    EXPECT_EQ(rec.Counts().written, want.size()) << c.name;
    std::lock_guard<std::mutex> lock(gate.mu);
    std::vector<std::string> got;
    for (const auto& w : gate.writes) got.insert(got.end(), w.begin(), w.end());
    EXPECT_EQ(got, want) << c.name;
    // One at the start, one an interval, and the last at the drain.
    const auto most = static_cast<size_t>(spent / c.interval) + 3;
    EXPECT_LE(gate.writes.size(), most) << c.name;
  }
}

// Neither a whole write nor the end of the test waits for the interval.
TEST(BatchRecorder, FullWritesAndTheEndDoNotWaitTheInterval) {
  struct Case {
    const char* name;
    // Ends the recorder and waits for the written results (at most `bound`);
    // false when they did not come.
    std::function<bool(std::unique_ptr<BatchRecorder>&, Gate&, std::chrono::seconds bound)> end;
  } cases[] = {
      {"drained",
       [](std::unique_ptr<BatchRecorder>& rec, Gate&, std::chrono::seconds bound) {
         return rec->Drain(bound) == 0;
       }},
      {"destroyed",
       [](std::unique_ptr<BatchRecorder>& rec, Gate& gate, std::chrono::seconds bound) {
         rec.reset();
         return gate.WaitWritten(8, bound);
       }},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    RecorderLimits limits = kHourApart;
    limits.max_results_per_write = 4;
    auto rec = std::make_unique<BatchRecorder>(
        2, [gate](const std::vector<TestResult>& l) { return gate->Write(l); }, limits);
    rec->Submit(Batch("a", 1));  // nothing written yet: at once
    ASSERT_TRUE(gate->WaitWritten(1, std::chrono::seconds(30))) << c.name;
    rec->Submit(Batch("b", 2));
    rec->Submit(Batch("c", 2));  // four wait: a whole write
    ASSERT_TRUE(gate->WaitWritten(5, std::chrono::seconds(30))) << c.name;
    rec->Submit(Batch("d", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec->Counts().pending, 3u) << c.name << ": d waits for the interval";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.end(rec, *gate, std::chrono::seconds(60))) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << c.name;
    std::lock_guard<std::mutex> lock(gate->mu);
    std::vector<std::vector<std::string>> want = {
        {"a0"}, {"b0", "b1", "c0", "c1"}, {"d0", "d1", "d2"}};
    EXPECT_EQ(gate->writes, want) << c.name;
  }
}

// Results waiting out the interval are abandoned like any never sent, and
// the writers waiting with them end at once.
TEST(BatchRecorder, AbandonCountsWhatWaitsForTheInterval) {
  Gate gate;
  auto rec = std::make_unique<BatchRecorder>(
      3, [&](const std::vector<TestResult>& l) { return gate.Write(l); }, kHourApart);
  rec->Submit(Batch("a", 2));
  ASSERT_TRUE(gate.WaitWritten(2, std::chrono::seconds(30)));
  rec->Submit(Batch("b", 3));
  rec->Submit(Batch("c", 1));
  EXPECT_EQ(rec->Counts().pending, 4u);
  RecorderCounts c = rec->Abandon();
  EXPECT_EQ(c.written, 2u);
  EXPECT_EQ(c.abandoned, 4u);
  EXPECT_EQ(c.unanswered, 0u);
  EXPECT_EQ(c.pending, 0u);
  rec->Submit(Batch("late", 2));
  EXPECT_EQ(rec->Counts().abandoned, 6u);
  const auto t0 = std::chrono::steady_clock::now();
  rec.reset();  // joins the writers
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  std::lock_guard<std::mutex> lock(gate.mu);
  EXPECT_EQ(gate.writes.size(), 1u);
}

}  // namespace
}  // namespace velmic::influxdb
