// The HTTP statuses a load test expects its servers to answer with: a list
// of codes and ranges such as "200-299,304".  A request answered with any
// other status counts as an error, as does one that got no answer at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmic::report {

// The list a test expects unless told otherwise: every answer but a client
// or server error (4xx, 5xx) and the statuses no server sends.
inline constexpr const char* kDefaultExpectedStatuses = "200-399";

class StatusSet {
 public:
  // The default list, kDefaultExpectedStatuses.
  StatusSet();

  bool Contains(int64_t status) const;
  // The list as it was written ("200-399").
  const std::string& text() const { return text_; }

 private:
  friend Result<StatusSet> ParseStatusSet(std::string_view text);
  std::string text_;
  std::vector<std::pair<int64_t, int64_t>> ranges_;  // inclusive bounds
};

// Reads a list: items separated by commas, each a status (100 to 999) or
// two joined by "-" with the lower first; blanks allowed around the items.
// The error says what is wrong, naming the offending item.
[[nodiscard]] Result<StatusSet> ParseStatusSet(std::string_view text);

}  // namespace velmic::report
