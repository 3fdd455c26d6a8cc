#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmic {
namespace {

TEST(Utf8, LengthsAndSecondBytes) {
  struct Case {
    const char* name;
    unsigned char lead, second;
    size_t length;
    bool second_ok;
  } cases[] = {
      {"ASCII", 'a', 0x80, 1, false},
      {"two bytes", 0xC3, 0xA9, 2, true},
      {"overlong two bytes", 0xC1, 0xBF, 0, false},
      {"continuation as lead", 0x80, 0x80, 0, false},
      {"three bytes", 0xE2, 0x82, 3, true},
      {"overlong three bytes", 0xE0, 0x9F, 3, false},
      {"lowest three bytes", 0xE0, 0xA0, 3, true},
      {"surrogate", 0xED, 0xA0, 3, false},
      {"last before the surrogates", 0xED, 0x9F, 3, true},
      {"overlong four bytes", 0xF0, 0x8F, 4, false},
      {"lowest four bytes", 0xF0, 0x90, 4, true},
      {"highest code point", 0xF4, 0x8F, 4, true},
      {"above U+10FFFF", 0xF4, 0x90, 4, false},
      {"F5 starts nothing", 0xF5, 0x80, 0, false},
      {"second byte not a continuation", 0xC3, 0x41, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8Length(c.lead), c.length) << c.name;
    if (c.length > 1) {
      EXPECT_EQ(Utf8SecondByteOk(c.lead, c.second), c.second_ok) << c.name;
    }
  }
}

// Every lead and second byte against the definition: the sequence, filled
// out with the lowest continuation bytes, is well-formed exactly when its
// code point is written in the fewest bytes, is no surrogate and is at most
// U+10FFFF.
TEST(Utf8, AgreesWithTheCodePointsEverywhere) {
  for (int lead = 0xC0; lead < 0x100; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      int n = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 0;
      bool want = n > 0 && (second & 0xC0) == 0x80;
      if (want) {
        uint32_t r = static_cast<uint32_t>(lead) & (0x7Fu >> n);
        r = (r << 6) | (static_cast<uint32_t>(second) & 0x3F);
        for (int i = 2; i < n; ++i) r <<= 6;
        const uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        want = r >= min && r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF);
      }
      const auto l = static_cast<unsigned char>(lead);
      const auto s = static_cast<unsigned char>(second);
      const bool got = Utf8Length(l) > 1 && Utf8SecondByteOk(l, s);
      EXPECT_EQ(got, want) << std::hex << lead << " " << second;
    }
  }
}

}  // namespace
}  // namespace velmic
