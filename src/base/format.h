// Floating-point numbers as text in their shortest exact form, shared by the
// log's operands: a value logged reads back as the very number it was, and
// small and large magnitudes switch to exponent form so a line stays short.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace velmic {

// Appends the fewest digits that read back as `v` at its own precision:
// decimal notation when the decimal exponent is -4 to 5 ("0.0001", "123456",
// "-0"), otherwise d.ddde±XX with at least two exponent digits ("1e+06",
// "1.5e-05"); "NaN", "+Inf" and "-Inf" for the special values.
void AppendFloat(std::string& out, double v);
void AppendFloat(std::string& out, float v);

// `n` in decimal with a comma between groups of three digits: "18,806",
// "999", "1,000,000".
std::string GroupedDecimal(uint64_t n);

}  // namespace velmic
