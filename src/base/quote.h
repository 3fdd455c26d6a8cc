// Text helpers shared by the log, the help screens, the dumps and the HTTP
// layer's error texts: UTF-8 decoding, printability of code points, and
// quoting that shows any text, however hostile, as one printable line.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmic {

// One decoded UTF-8 sequence.  An invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF decodes as U+FFFD with width 1,
// so that every byte is passed over exactly once.
struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed, 1 to 4; 0 only at the end of `s`
};
DecodedRune DecodeRune(std::string_view s, size_t pos);

// The number of code points in `s`, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Whether `r` is a printable character: a letter, mark, number, punctuation
// or symbol, or the ASCII blank.  Other blanks, control and format
// characters, surrogates, private-use and unassigned code points are not.
bool IsPrint(char32_t r);

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xHH (lower-case hex) for other control bytes and for each byte of invalid
// UTF-8, \uHHHH or \UHHHHHHHH for other non-printable code points; printable
// characters, ASCII or not, stay as they are.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// The single byte `c` as a character literal in single quotes: \' \\ and the
// short escapes above, \xHH for every other byte outside 0x20 to 0x7E (so a
// byte of a UTF-8 sequence is named as the byte it is: '\xc3').
std::string QuoteByte(unsigned char c);

}  // namespace velmic
