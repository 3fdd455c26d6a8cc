/*
 * Converts between time texts and nanoseconds since the epoch in UTC. Both parsers use DateTime to
 * read the date and clock time as if they were UTC, then take the zone's offset off. One index
 * passes from helper to helper and moves over what has been read. FormatRfc3339 goes the other
 * way, splitting the number into days, seconds and a fraction.
 */
#include "report/time_text.h"

#include <cstdint>
#include <cstdio>

#include "base/civil_date.h"

namespace velmic::report {

namespace {

// Reads exactly `n` digits at text[*i].
bool Digits(std::string_view text, size_t* i, int n, int* out) {
  // The length is checked first, so the loop cannot read past the end; `*i` and `*out` change only
  // on success.
  if (*i + static_cast<size_t>(n) > text.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = text[*i + static_cast<size_t>(k)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += static_cast<size_t>(n);
  *out = v;
  return true;
}

bool Char(std::string_view text, size_t* i, char c) {
  if (*i >= text.size() || text[*i] != c) return false;
  ++*i;
  return true;
}

// "YYYY-MM-DD" then `sep` then "hh:mm:ss" and an optional fraction, into
// local nanoseconds (before any offset).
bool DateTime(std::string_view text, size_t* i, char sep, int64_t* ns) {
  int y, mo, d, h, mi, s;
  if (!Digits(text, i, 4, &y) || !Char(text, i, '-') || !Digits(text, i, 2, &mo) ||
      !Char(text, i, '-') || !Digits(text, i, 2, &d)) {
    return false;
  }
  if (*i >= text.size() || (text[*i] != sep && !(sep == 'T' && text[*i] == 't'))) return false;
  ++*i;
  if (!Digits(text, i, 2, &h) || !Char(text, i, ':') || !Digits(text, i, 2, &mi) ||
      !Char(text, i, ':') || !Digits(text, i, 2, &s)) {
    return false;
  }
  // Second 60 is let in for leap seconds; the sum below turns 23:59:60 into 00:00:00 of the next
  // day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  int64_t frac = 0;
  if (*i < text.size() && text[*i] == '.') {
    ++*i;
    int digits = 0;
    while (*i < text.size() && text[*i] >= '0' && text[*i] <= '9') {
      // Digits after the ninth are read but dropped, and a short fraction is padded below: "345"
      // becomes 345000000.
      if (digits < 9) frac = frac * 10 + (text[*i] - '0');
      ++digits;
      ++*i;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + s;
  // Nanoseconds since the epoch reach from 1677 to 2262; a day either side
  // is left for the zone's offset.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 2 * 86400;
  // Has to come before the multiplication, which could overflow int64_t for a far-off year.
  if (secs < -kLimit || secs > kLimit) return false;
  *ns = secs * 1000000000 + frac;
  return true;
}

}  // namespace

bool ParseTimeText(std::string_view text, int64_t* ns) {
  size_t i = 0;
  int64_t local;
  if (!DateTime(text, &i, ' ', &local)) return false;
  if (!Char(text, &i, ' ') || i >= text.size()) return false;
  char sign = text[i++];
  if (sign != '+' && sign != '-') return false;
  int oh, om;
  if (!Digits(text, &i, 2, &oh) || !Digits(text, &i, 2, &om)) return false;
  // A blank ends the offset and the rest is not read, but "+02001" is refused.
  if (i < text.size() && text[i] != ' ') return false;
  // A zone ahead of UTC shows a later clock, so its offset is subtracted: 14:30 +0200 is 12:30
  // UTC.
  int64_t offset = (oh * 3600 + om * 60) * int64_t{1000000000};
  *ns = sign == '+' ? local - offset : local + offset;
  return true;
}

bool ParseRfc3339(std::string_view text, int64_t* ns) {
  size_t i = 0;
  int64_t local;
  if (!DateTime(text, &i, 'T', &local) || i >= text.size()) return false;
  int64_t offset = 0;
  char c = text[i++];
  if (c == 'Z' || c == 'z') {
    offset = 0;
  } else if (c == '+' || c == '-') {
    int oh, om;
    if (!Digits(text, &i, 2, &oh) || !Char(text, &i, ':') || !Digits(text, &i, 2, &om)) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * int64_t{1000000000};
    if (c == '-') offset = -offset;
  } else {
    return false;
  }
  // Nothing may follow the zone here, unlike in ParseTimeText.
  if (i != text.size()) return false;
  *ns = local - offset;
  return true;
}

std::string FormatRfc3339(int64_t ns, int digits) {
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before the epoch leave negative remainders, and one unit
  // is borrowed here and for the days. For ns = -1 this gives day -1, second 86399 and fraction
  // 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(y), m, d, static_cast<long long>(rem / 3600),
                        static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (frac) {
    char text[16];
    std::snprintf(text, sizeof text, "%09lld", static_cast<long long>(frac));
    // The fraction is cut, not rounded: 250000000 gives ".25", while 1000 with `digits` = 3 leaves
    // only zeros and so no point at all.
    int len = digits < 1 ? 1 : digits > 9 ? 9 : digits;
    while (len > 0 && text[len - 1] == '0') --len;
    if (len > 0) {
      out += '.';
      out.append(text, static_cast<size_t>(len));
    }
  }
  out += 'Z';
  return out;
}

}  // namespace velmic::report
