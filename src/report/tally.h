// The figures of a load test, gathered one measurement at a time: per URL,
// for the whole test, and per time slot for the charts.  Memory grows with
// the number of URLs up to a limit and with the number of slots, never with
// the number of measurements.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "report/histogram.h"
#include "report/status_set.h"

namespace velmic::report {

// One recorded request.  Times are nanoseconds since the epoch.
struct Sample {
  std::string_view url;
  int64_t status = 0;  // 0: the request failed before a response
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  // Why a failed request got no response (ErrorKindText's words, or any
  // text a point from elsewhere holds); "" when not known.
  std::string_view error = {};
  // The instance of the run that made it (its tag); "" when not known.
  std::string_view instance = {};
};

// The figures of one URL, or of all of them.
struct Figures {
  uint64_t requests = 0;
  uint64_t failures = 0;               // status 0
  // Failures and the answers with a status the test did not expect.
  uint64_t errors = 0;
  std::map<int64_t, uint64_t> statuses;  // status -> count, failures included as 0
  // Failures by kind: every failure counted once, those of no known kind
  // as kUnknownErrorKind.
  std::map<std::string, uint64_t, std::less<>> error_kinds;
  // Latency (end - start) of the requests that got a response; failures
  // measure the time to an error, not to an answer, and are left out.
  Histogram latency;
  int64_t first_start_ns = 0;
  int64_t last_start_ns = 0;
  int64_t last_end_ns = 0;
};

// Adds the figures of `from` to `into`, as if its requests had been added
// one by one (latency percentiles merge exactly as histograms do).
void AddFigures(Figures& into, const Figures& from);

// The kind of a failure recorded without one (points written before kinds
// were kept), and of the kinds beyond Tally::kMaxErrorKinds.
inline constexpr std::string_view kUnknownErrorKind = "no response";
inline constexpr std::string_view kOtherErrorKinds = "other kinds";
// The instances beyond Tally::kMaxInstances, together.
inline constexpr std::string_view kOtherInstances = "other";

// One slot of the time series: requests that started in it.
struct Slot {
  uint64_t by_class[6] = {};  // failed, 1xx, 2xx, 3xx, 4xx, 5xx (other statuses count as failed)
  int64_t last_start_ns = 0;  // of the requests in it: where the last slot really ends
  Histogram latency;
};

// The width of a tally's time slots for results spread over `span_ns`:
// whole seconds, and no more than about 600 slots whatever the span, so
// that charts stay readable and the tally small.
int64_t SlotWidthFor(int64_t span_ns);

// Not thread-safe.
class Tally {
 public:
  // Slots of `slot_ns` nanoseconds counted from the start of the first
  // request added (slot_origin_ns()): slot i holds the requests that started
  // in [origin + i * slot_ns, origin + (i + 1) * slot_ns).  Results arrive in
  // the order they were written, which is about the order they ended, so a
  // request added later may have started before the origin: it is counted in
  // slot 0, which then reaches back to total().first_start_ns.
  // At most this many URLs get figures of their own by default: a test of
  // a million distinct URLs (a query string that changes with every
  // request) must not cost a figure set per URL.
  static constexpr size_t kMaxUrls = 10000;
  // At most this many distinct error kinds are counted apart: the words
  // velmic writes are few, but points written by anything else may hold any
  // text, and a text that changes with every failure must not cost a count
  // each.  Failures of any further kind are counted as kOtherErrorKinds.
  static constexpr size_t kMaxErrorKinds = 32;
  // At most this many instances are counted apart (ByInstance): a run has
  // as many as it was started as, but points from elsewhere may hold any
  // tag.  The requests of any further instance are counted as kOtherInstances.
  static constexpr size_t kMaxInstances = 10000;

  // The first `max_urls` distinct URLs added (and every URL given to Keep)
  // get figures of their own; the requests to any further URL are counted
  // together in other().
  explicit Tally(int64_t slot_ns, size_t max_urls = kMaxUrls);

  // `url` gets figures of its own even beyond the limit (a URL a condition
  // names must be measured on its own).  Call before the first Add.
  void Keep(std::string url);

  // The statuses that are not errors (kDefaultExpectedStatuses unless told
  // otherwise).  Call before the first Add.
  void Expect(StatusSet expected) { expected_ = std::move(expected); }
  const StatusSet& expected() const { return expected_; }

  // Counts the requests of each instance apart as well.  Call before the
  // first Add.
  void ByInstance() { by_instance_ = true; }

  void Add(const Sample& s);

  const Figures& total() const { return total_; }
  // URLs in ascending byte order.
  std::vector<std::pair<std::string, const Figures*>> ByUrl() const;
  // The requests to URLs beyond the limit, all together; none while the
  // test had at most the limit's number of URLs.
  const Figures& other() const { return other_; }
  // With ByInstance, the figures of each instance by its tag ("" for the
  // requests without one); empty otherwise.
  const std::map<std::string, Figures, std::less<>>& instances() const { return instances_; }
  const std::map<int64_t, Slot>& slots() const { return slots_; }
  int64_t slot_ns() const { return slot_ns_; }
  int64_t slot_origin_ns() const { return slot_origin_ns_; }  // 0 before the first Add

 private:
  void AddTo(Figures& f, const Sample& s, std::string_view kind) const;
  // The kind `s` is counted under.
  std::string_view KindOf(const Sample& s);

  int64_t slot_ns_;
  StatusSet expected_;
  int64_t slot_origin_ns_ = 0;
  size_t max_urls_;
  Figures total_;
  std::unordered_map<std::string, Figures> urls_;
  std::unordered_set<std::string> kept_;
  Figures other_;
  std::map<int64_t, Slot> slots_;
  bool by_instance_ = false;
  std::map<std::string, Figures, std::less<>> instances_;
  // The kinds counted apart, looked up without a copy of the text.
  std::set<std::string, std::less<>> kinds_;
  // The previous sample's URL and figures: a run of one URL is looked up
  // once, and the key of a lookup reuses this text's room instead of making
  // a new string for every sample.
  // A URL counted in other_ has none (nullptr), so that a moved Tally
  // never points into the one it was moved from.
  std::string last_url_;
  bool cached_ = false;
  Figures* last_ = nullptr;
};

}  // namespace velmic::report
