#include "base/format.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace velmic {

namespace {

template <typename F>
void appendFloat(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (v != 0 && (exponent < -4 || exponent >= 6)) {
    out += s;  // to_chars writes at least two exponent digits, with a sign
    return;
  }
  // In this range the shortest fixed form has the same digits as the
  // shortest exponent form.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(fixed.ptr - buf));
}

}  // namespace

void AppendFloat(std::string& out, double v) { appendFloat(out, v); }
void AppendFloat(std::string& out, float v) { appendFloat(out, v); }

std::string GroupedDecimal(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace velmic
