/*
 * Counts each sample into several sets of figures: the total, its URL's own or the shared rest,
 * optionally its instance's, and a time slot. Add picks the sets and AddTo does the counting,
 * while AddFigures merges finished sets. Caps on URLs, kinds and instances send the overflow to
 * shared entries.
 */
#include "report/tally.h"

#include <algorithm>

namespace velmic::report {

void AddFigures(Figures& into, const Figures& from) {
  // An empty set's zero times are not real ones and would win as the earliest start.
  if (from.requests == 0) return;
  // Zero requests in `into` means its times are unset, so the count may only be raised after these
  // three tests.
  if (into.requests == 0 || from.first_start_ns < into.first_start_ns) {
    into.first_start_ns = from.first_start_ns;
  }
  if (into.requests == 0 || from.last_start_ns > into.last_start_ns) {
    into.last_start_ns = from.last_start_ns;
  }
  if (into.requests == 0 || from.last_end_ns > into.last_end_ns)
    into.last_end_ns = from.last_end_ns;
  into.requests += from.requests;
  into.failures += from.failures;
  into.errors += from.errors;
  for (const auto& [status, n] : from.statuses) into.statuses[status] += n;
  for (const auto& [kind, n] : from.error_kinds) into.error_kinds[kind] += n;
  into.latency.Merge(from.latency);
}

Tally::Tally(int64_t slot_ns, size_t max_urls)
    : slot_ns_(slot_ns > 0 ? slot_ns : 1000000000), max_urls_(max_urls) {}

void Tally::Keep(std::string url) { kept_.insert(std::move(url)); }

// The view returned refers to a constant or to a string in kinds_, whose elements stay put, so it
// outlives the sample's text. Known kinds are looked up before the limit is checked and keep their
// own count once it is reached.
std::string_view Tally::KindOf(const Sample& s) {
  if (s.error.empty()) return kUnknownErrorKind;
  auto it = kinds_.find(s.error);
  if (it != kinds_.end()) return *it;
  if (kinds_.size() >= kMaxErrorKinds) return kOtherErrorKinds;
  return *kinds_.emplace(s.error).first;
}

void Tally::AddTo(Figures& f, const Sample& s, std::string_view kind) const {
  if (f.requests == 0 || s.start_ns < f.first_start_ns) f.first_start_ns = s.start_ns;
  if (f.requests == 0 || s.start_ns > f.last_start_ns) f.last_start_ns = s.start_ns;
  if (f.requests == 0 || s.end_ns > f.last_end_ns) f.last_end_ns = s.end_ns;
  ++f.requests;
  ++f.statuses[s.status];
  if (s.status == 0) {
    ++f.failures;
    ++f.errors;
    auto it = f.error_kinds.find(kind);
    if (it != f.error_kinds.end()) {
      ++it->second;
    } else {
      f.error_kinds.emplace(std::string(kind), 1);
    }
  } else {
    // An unexpected status is an error but not a failure, and its latency still counts.
    if (!expected_.Contains(s.status)) ++f.errors;
    f.latency.Add(s.end_ns - s.start_ns);
  }
}

void Tally::Add(const Sample& s) {
  // Must come before AddTo, which makes the total nonzero.
  if (total_.requests == 0) slot_origin_ns_ = s.start_ns;
  const std::string_view kind = s.status == 0 ? KindOf(s) : std::string_view();
  AddTo(total_, s, kind);
  // cached_ is needed because last_url_ starts empty and would match a first sample with an empty
  // URL. last_ survives later insertions, as unordered_map does not move its elements.
  if (!cached_ || last_url_ != s.url) {
    cached_ = true;
    last_url_.assign(s.url);
    auto it = urls_.find(last_url_);
    if (it != urls_.end()) {
      last_ = &it->second;
    } else if (urls_.size() < max_urls_ || kept_.count(last_url_) > 0) {
      last_ = &urls_[last_url_];
    } else {
      last_ = nullptr;
    }
  }
  AddTo(last_ != nullptr ? *last_ : other_, s, kind);
  if (by_instance_) {
    auto it = instances_.find(s.instance);
    if (it == instances_.end()) {
      const bool room = instances_.size() < kMaxInstances;
      it = instances_.try_emplace(std::string(room ? s.instance : kOtherInstances)).first;
    }
    AddTo(it->second, s, kind);
  }

  const int64_t since = s.start_ns - slot_origin_ns_;
  // With one-second slots, a start 2.5 s after the origin gives index 2.
  const int64_t index = since < 0 ? 0 : since / slot_ns_;
  Slot& slot = slots_[index];
  int cls = s.status >= 100 && s.status <= 599 ? static_cast<int>(s.status / 100) : 0;
  ++slot.by_class[cls];
  slot.last_start_ns = std::max(slot.last_start_ns, s.start_ns);
  if (s.status != 0) slot.latency.Add(s.end_ns - s.start_ns);
}

// The pointers lead into urls_, so they must not outlive the tally.
std::vector<std::pair<std::string, const Figures*>> Tally::ByUrl() const {
  std::vector<std::pair<std::string, const Figures*>> out;
  out.reserve(urls_.size());
  for (const auto& [url, f] : urls_) out.emplace_back(url, &f);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

int64_t SlotWidthFor(int64_t span_ns) {
  constexpr int64_t kSecond = 1000000000;
  constexpr int64_t kMaxSlots = 600;
  const int64_t span = std::max<int64_t>(span_ns, 0);
  // Rounds up to whole seconds: a span of 601 s gives about 1.0017 s per slot, hence 2 s.
  return std::max<int64_t>(kSecond, (span / kMaxSlots + kSecond - 1) / kSecond * kSecond);
}

}  // namespace velmic::report
