#include "base/duration.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>

#include "base/ascii.h"

namespace velmic {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

struct DurationUnit {
  std::string_view name;
  int64_t nanos;
};
// Longer names first, so that "ms" is not read as "m" followed by "s".
// The day is taken only where SpanSyntax::days says so.
constexpr DurationUnit kUnits[] = {{"ns", 1},
                                   {"us", 1'000},
                                   {"\xC2\xB5s", 1'000},  // µs
                                   {"ms", 1'000'000},
                                   {"d", 24 * 3600 * kNanosPerSecond},
                                   {"h", 3600 * kNanosPerSecond},
                                   {"m", 60 * kNanosPerSecond},
                                   {"s", kNanosPerSecond}};
constexpr const DurationUnit& kSecondUnit = kUnits[std::size(kUnits) - 1];

// Reads digits, an optional "." and more digits from the front of `s` into
// whole and fraction parts; false when no digit at all.
bool TakeNumber(std::string_view& s, uint64_t& whole, std::string_view& fraction, bool& big) {
  size_t i = 0;
  whole = 0;
  big = false;
  while (i < s.size() && IsAsciiDigit(s[i])) {
    if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) big = true;
    whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
  }
  size_t digits = i;
  fraction = {};
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    fraction = s.substr(start, i - start);
  }
  if (digits == 0 && fraction.empty()) return false;
  s.remove_prefix(i);
  return true;
}

// `whole`.`fraction` times `unit` nanoseconds, or nothing past int64.
std::optional<int64_t> Scale(uint64_t whole, std::string_view fraction, int64_t unit) {
  if (whole > static_cast<uint64_t>(kMaxInt64 / unit)) return std::nullopt;
  int64_t v = static_cast<int64_t>(whole) * unit;
  // The fraction's digits, each worth a tenth of the one before; what falls
  // below a nanosecond is dropped.
  int64_t place = unit;
  for (char c : fraction) {
    place /= 10;
    if (place == 0) break;
    int64_t add = (c - '0') * place;
    if (v > kMaxInt64 - add) return std::nullopt;
    v += add;
  }
  return v;
}

// Writes v / 10^prec's fraction digits in front of `out`, without trailing
// zeros and without the dot when the fraction is zero; returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<int64_t> ParseSpan(std::string_view s, SpanSyntax syntax) {
  const Error not_duration("not a duration");
  const Error too_long("too long");
  if (s.empty()) return {0, not_duration};
  std::string_view rest = s;
  int64_t total = 0;
  bool first = true;
  while (!rest.empty()) {
    uint64_t whole = 0;
    std::string_view fraction;
    bool big = false;
    if (!TakeNumber(rest, whole, fraction, big)) return {0, not_duration};
    const DurationUnit* unit = nullptr;
    for (const DurationUnit& u : kUnits) {
      if (u.name == "d" && !syntax.days) continue;
      if (rest.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) {
      // Only a lone number may go without a unit: seconds.
      if (!(syntax.bare_seconds && first && rest.empty())) return {0, not_duration};
      unit = &kSecondUnit;
    } else {
      rest.remove_prefix(unit->name.size());
    }
    std::optional<int64_t> part = big ? std::nullopt : Scale(whole, fraction, unit->nanos);
    if (!part || total > kMaxInt64 - *part) return {0, too_long};
    total += *part;
    first = false;
  }
  return {total, {}};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace velmic
