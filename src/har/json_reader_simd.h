// Private to the JSON reader: the vector step of its inline white-space skip.
// JsonReader::SkipWs runs before every token, so this stays inline; it lives
// here so that json_reader.h states the reader's contract and nothing else.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmic::har::internal {

// For a line break at p[0] with at least 33 bytes readable from p: the first
// byte of the next line when its indentation is under 32 blanks and is
// followed by a byte above the blank; nullptr otherwise (the caller then
// takes the general way).  Pretty-printed archives break every line so.
inline const char* SkipLineIndent(const char* p) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  unsigned a = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), blank)));
  unsigned b = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17)), blank)));
  unsigned blanks = ~(a | b << 16);
  if (blanks) {
    const char* q = p + 1 + __builtin_ctz(blanks);
    if (static_cast<unsigned char>(*q) > ' ') return q;
  }
#else
  (void)p;
#endif
  return nullptr;
}

}  // namespace velmic::har::internal
