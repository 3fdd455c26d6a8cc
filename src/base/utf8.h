// The byte rules of well-formed UTF-8, shared by the JSON reader, the
// decoding of code points and the terminal's escaping: which bytes start a
// sequence, how long it is, and which second bytes rule out overlong forms,
// surrogates and values above U+10FFFF.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>

namespace velmic {

// The length of the sequence `lead` starts: 1 for an ASCII byte, 2 to 4 for
// a lead byte (C2-DF, E0-EF, F0-F4), 0 for a byte that starts none: a
// continuation byte, C0, C1 (only ever overlong) and F5-FF.
constexpr size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// A continuation byte: 80-BF.
constexpr bool IsUtf8Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether `b` may follow the lead byte `lead` (of a sequence of two or
// more): a continuation byte, in a narrower range after E0 (A0-BF: no
// overlong form), ED (80-9F: no UTF-16 surrogate), F0 (90-BF: no overlong
// form) and F4 (80-8F: nothing above U+10FFFF).  The bytes after the second
// need only be continuation bytes.
constexpr bool Utf8SecondByteOk(unsigned char lead, unsigned char b) {
  if (!IsUtf8Continuation(b)) return false;
  switch (lead) {
    case 0xE0:
      return b >= 0xA0;
    case 0xED:
      return b <= 0x9F;
    case 0xF0:
      return b >= 0x90;
    case 0xF4:
      return b <= 0x8F;
    default:
      return true;
  }
}

}  // namespace velmic
