/*
 * Counts integers in buckets that widen as values grow and answers rank queries from them. Add and
 * Merge keep the bucket groups, the short list of raw values and the running count, sum, minimum
 * and maximum in step. Locate turns a value into a group and index; Lower and Width turn these
 * back into a range for Quantile and Buckets. Add and Merge test count_ as it was before the call,
 * so it must be updated after those tests.
 */
#include "report/histogram.h"

#include <algorithm>
#include <cmath>

namespace velmic::report {

void Histogram::Locate(int64_t value, int* group, int* index) {
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  if (v < static_cast<uint64_t>(kSub)) {
    *group = 0;
    *index = static_cast<int>(v);
    return;
  }
  // The top set bit picks the group and the next kSubBits bits the index. For 300, top is 8 and
  // shift 1, giving group 2 and index 150 - 128 = 22; Lower(2, 22) is 300 again and Width(2) is 2.
  int top = 63 - __builtin_clzll(v);  // >= kSubBits
  int shift = top - kSubBits;
  *group = shift + 1;
  *index = static_cast<int>((v >> shift) - kSub);
}

int64_t Histogram::Width(int group) { return group == 0 ? 1 : int64_t{1} << (group - 1); }

int64_t Histogram::Lower(int group, int index) {
  if (group == 0) return index;
  return static_cast<int64_t>(static_cast<uint64_t>(kSub + index) << (group - 1));
}

void Histogram::Add(int64_t value) {
  if (value < 0) value = 0;
  int g, i;
  Locate(value, &g, &i);
  if (!groups_[g]) groups_[g] = std::make_unique<Group>();
  ++(*groups_[g])[i];
  if (count_ < kExact) {
    exact_.push_back(value);
    sorted_ = false;
  } else if (count_ == kExact) {
    // Value 2049 ends exact mode. Swapping with a temporary frees the memory, which clear() need
    // not do.
    std::vector<int64_t>().swap(exact_);
  }
  if (count_ == 0 || value < min_) min_ = value;
  if (count_ == 0 || value > max_) max_ = value;
  ++count_;
  sum_ += static_cast<double>(value);
}

void Histogram::Merge(const Histogram& other) {
  // An empty histogram's min_ of 0 would otherwise replace a larger minimum here.
  if (other.count_ == 0) return;
  // A combined count within kExact means both lists are still complete.
  if (count_ + other.count_ <= kExact) {
    exact_.insert(exact_.end(), other.exact_.begin(), other.exact_.end());
    sorted_ = false;
  } else {
    std::vector<int64_t>().swap(exact_);
  }
  for (int g = 0; g < kGroups; ++g) {
    if (!other.groups_[g]) continue;
    if (!groups_[g]) groups_[g] = std::make_unique<Group>();
    for (int i = 0; i < kSub; ++i) (*groups_[g])[i] += (*other.groups_[g])[i];
  }
  if (count_ == 0 || other.min_ < min_) min_ = other.min_;
  if (count_ == 0 || other.max_ > max_) max_ = other.max_;
  count_ += other.count_;
  sum_ += other.sum_;
}

int64_t Histogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // Ranks start at 1: q = 0.5 of 5 values gives ceil(2.5) = 3, the middle one.
  uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  if (rank == 0) rank = 1;
  if (rank >= count_) return max_;
  if (count_ <= kExact) {
    if (!sorted_) {
      std::sort(exact_.begin(), exact_.end());
      sorted_ = true;
    }
    return exact_[rank - 1];
  }
  uint64_t seen = 0;
  for (int g = 0; g < kGroups; ++g) {
    if (!groups_[g]) continue;
    for (int i = 0; i < kSub; ++i) {
      seen += (*groups_[g])[i];
      if (seen >= rank) {
        int64_t mid = Lower(g, i) + Width(g) / 2;
        return std::clamp(mid, min_, max_);
      }
    }
  }
  return max_;
}

std::vector<Histogram::Bucket> Histogram::Buckets() const {
  std::vector<Bucket> out;
  for (int g = 0; g < kGroups; ++g) {
    if (!groups_[g]) continue;
    for (int i = 0; i < kSub; ++i) {
      uint64_t n = (*groups_[g])[i];
      if (n) out.push_back({Lower(g, i), Lower(g, i) + Width(g), n});
    }
  }
  return out;
}

}  // namespace velmic::report
