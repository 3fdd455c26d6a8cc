/*
 * Reads a status list into inclusive ranges and tests statuses against them. ParseStatusSet cuts
 * the text at commas and each item at its first dash, ParseStatus checks the single codes, and
 * Contains searches the ranges in turn. Ranges are neither sorted nor merged, so overlaps and
 * duplicates are kept and do no harm.
 */
#include "report/status_set.h"

#include "base/ascii.h"

namespace velmic::report {

namespace {

// A status: three digits, 100 to 999.  False for anything else.
bool ParseStatus(std::string_view s, int64_t* out) {
  // The length limits the value to 999, so it cannot overflow; "099" passes this and the digit
  // check but fails as below 100.
  if (s.size() != 3) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 100) return false;
  *out = v;
  return true;
}

}  // namespace

// The range repeats kDefaultExpectedStatuses in numbers; the two must change together.
StatusSet::StatusSet() : text_(kDefaultExpectedStatuses), ranges_{{200, 399}} {}

bool StatusSet::Contains(int64_t status) const {
  for (const auto& [low, high] : ranges_) {
    if (status >= low && status <= high) return true;
  }
  return false;
}

Result<StatusSet> ParseStatusSet(std::string_view text) {
  Result<StatusSet> res;
  res.value.text_ = std::string(text);
  // A new StatusSet holds 200 to 399, which would otherwise stay in every list read.
  res.value.ranges_.clear();
  auto fail = [&](const std::string& why) {
    res.error = Error("invalid status list \"" + std::string(text) + "\": " + why);
    // Puts the default list back, so that a failed result holds no half-read one.
    res.value = StatusSet();
    return res;
  };
  if (Trim(text, " ").empty()) return fail("no status");
  size_t at = 0;
  while (true) {
    size_t comma = text.find(',', at);
    std::string_view item =
        Trim(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at),
             " ");
    if (item.empty()) return fail("an empty item");
    // Only the first dash splits: "200-300-400" gives "200" and "300-400", and the latter is
    // refused as a status.
    size_t dash = item.find('-');
    int64_t low = 0, high = 0;
    if (dash == std::string_view::npos) {
      if (!ParseStatus(item, &low)) {
        return fail("\"" + std::string(item) + "\" is not a status (100 to 999)");
      }
      high = low;
    } else {
      if (!ParseStatus(Trim(item.substr(0, dash), " "), &low) ||
          !ParseStatus(Trim(item.substr(dash + 1), " "), &high)) {
        return fail("\"" + std::string(item) + "\" is not a range of statuses (100 to 999)");
      }
      if (low > high) return fail("the range \"" + std::string(item) + "\" is backwards");
    }
    res.value.ranges_.emplace_back(low, high);
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the length, where substr still gives an empty text, so
    // "200," is refused for its empty item.
    at = comma + 1;
  }
  return res;
}

}  // namespace velmic::report
