// Latency histograms with a bounded relative error, so percentiles of any
// number of measurements take a fixed amount of memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmic::report {

// Counts of non-negative integer values (nanoseconds here).  Up to kExact
// values are also kept as they are, and while there are no more, quantiles
// are exact.  Beyond that they come from buckets: values below 2^kSubBits
// are counted exactly; above, each power of two is split into 2^kSubBits
// equal buckets, so a bucket's middle is within 1/2^(kSubBits+1) of every
// value in it: 0.39% with the 7 bits used, well inside 1%.  The buckets of a
// power of two are allocated when a value first falls there, so an empty or
// narrow histogram stays small.  Not thread-safe.
class Histogram {
 public:
  static constexpr int kSubBits = 7;
  static constexpr size_t kExact = 2048;

  void Add(int64_t value);
  void Merge(const Histogram& other);

  uint64_t count() const { return count_; }
  int64_t min() const { return min_; }  // 0 when empty
  int64_t max() const { return max_; }  // 0 when empty
  double mean() const { return count_ ? sum_ / static_cast<double>(count_) : 0; }

  // The value at fraction `q` (0..1) of the measurements: the measurement of
  // rank ceil(q * count) (at least 1) — exactly while at most kExact were
  // added, else the middle of its bucket clamped to [min, max], so q = 1
  // always gives the exact maximum.  0 when empty.
  int64_t Quantile(double q) const;

  // Every non-empty bucket in ascending order: its lower bound, its upper
  // bound (exclusive) and its count.
  struct Bucket {
    int64_t lower;
    int64_t upper;
    uint64_t count;
  };
  std::vector<Bucket> Buckets() const;

 private:
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kGroups = 64 - kSubBits;  // group 0: the exact values
  using Group = std::array<uint64_t, kSub>;

  static void Locate(int64_t value, int* group, int* index);
  static int64_t Lower(int group, int index);
  static int64_t Width(int group);

  std::array<std::unique_ptr<Group>, kGroups> groups_{};
  mutable std::vector<int64_t> exact_;  // sorted lazily by Quantile
  mutable bool sorted_ = true;
  uint64_t count_ = 0;
  double sum_ = 0;  // for the mean only: its rounding does not matter
  int64_t min_ = 0;
  int64_t max_ = 0;
};

}  // namespace velmic::report
