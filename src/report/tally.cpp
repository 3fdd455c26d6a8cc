/*
 * Adds each sample to three sets of figures, the total, its URL's and its time slot's, so no
 * sample has to be kept.
 */
#include "report/tally.h"

#include <algorithm>

namespace velmic::report {

Tally::Tally(int64_t slot_ns) : slot_ns_(slot_ns > 0 ? slot_ns : 1000000000) {}

void Tally::AddTo(Figures& f, const Sample& s) {
  // A count of 0 marks the first sample, whose times must replace the initial zeros, so both tests
  // have to run before the count goes up.
  if (f.requests == 0 || s.start_ns < f.first_start_ns) f.first_start_ns = s.start_ns;
  if (f.requests == 0 || s.end_ns > f.last_end_ns) f.last_end_ns = s.end_ns;
  ++f.requests;
  ++f.statuses[s.status];
  if (s.status == 0) {
    ++f.failures;
  } else {
    f.latency.Add(s.end_ns - s.start_ns);
  }
}

void Tally::Add(const Sample& s) {
  AddTo(total_, s);
  if (last_ == nullptr || last_url_ != s.url) {
    last_url_.assign(s.url);
    // Elements of an unordered_map stay in place when it grows, so last_ remains valid as URLs are
    // added.
    last_ = &urls_[last_url_];
  }
  AddTo(*last_, s);

  // Rounds down instead of towards zero: with 1 s slots, a start at -1 ns belongs to slot -1, not
  // 0.
  int64_t index = s.start_ns / slot_ns_ - (s.start_ns % slot_ns_ < 0);
  Slot& slot = slots_[index];
  // 404 / 100 gives class 4; a status such as 700 goes to class 0, yet its latency still counts
  // below.
  int cls = s.status >= 100 && s.status <= 599 ? static_cast<int>(s.status / 100) : 0;
  ++slot.by_class[cls];
  if (s.status != 0) slot.latency.Add(s.end_ns - s.start_ns);
}

std::vector<std::pair<std::string, const Figures*>> Tally::ByUrl() const {
  std::vector<std::pair<std::string, const Figures*>> out;
  out.reserve(urls_.size());
  for (const auto& [url, f] : urls_) out.emplace_back(url, &f);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace velmic::report
