// The figures of a load test, gathered one measurement at a time: per URL,
// for the whole test, and per time slot for the charts.  Memory grows with
// the number of URLs and slots, never with the number of measurements.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report/histogram.h"

namespace velmic::report {

// One recorded request.  Times are nanoseconds since the epoch.
struct Sample {
  std::string_view url;
  int64_t status = 0;  // 0: the request failed before a response
  int64_t start_ns = 0;
  int64_t end_ns = 0;
};

// The figures of one URL, or of all of them.
struct Figures {
  uint64_t requests = 0;
  uint64_t failures = 0;               // status 0
  std::map<int64_t, uint64_t> statuses;  // status -> count, failures included as 0
  // Latency (end - start) of the requests that got a response; failures
  // measure the time to an error, not to an answer, and are left out.
  Histogram latency;
  int64_t first_start_ns = 0;
  int64_t last_end_ns = 0;
};

// One slot of the time series: requests that started in it.
struct Slot {
  uint64_t by_class[6] = {};  // failed, 1xx, 2xx, 3xx, 4xx, 5xx (other statuses count as failed)
  Histogram latency;
};

// Not thread-safe.
class Tally {
 public:
  // Slots of `slot_ns` nanoseconds: slot i holds the requests that started
  // in [i * slot_ns, (i + 1) * slot_ns) since the epoch.
  explicit Tally(int64_t slot_ns);

  void Add(const Sample& s);

  const Figures& total() const { return total_; }
  // URLs in ascending byte order.
  std::vector<std::pair<std::string, const Figures*>> ByUrl() const;
  const std::map<int64_t, Slot>& slots() const { return slots_; }
  int64_t slot_ns() const { return slot_ns_; }

 private:
  static void AddTo(Figures& f, const Sample& s);

  int64_t slot_ns_;
  Figures total_;
  std::unordered_map<std::string, Figures> urls_;
  std::map<int64_t, Slot> slots_;
  // The previous sample's URL and figures: a run of one URL is looked up
  // once, and the key of a lookup reuses this text's room instead of making
  // a new string for every sample.
  std::string last_url_;
  Figures* last_ = nullptr;
};

}  // namespace velmic::report
