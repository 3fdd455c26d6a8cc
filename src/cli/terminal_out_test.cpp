/*
 * Checks the escaping of terminal controls at two levels with one shared table: directly on
 * TerminalEscaper, and through an ostream writing to a TerminalSafeBuf. Each case's pieces are
 * written in turn and then ended, by Finish in one test and by a flush in the other, and both must
 * give the same text. Two further tests cover what only the stream buffer does: ending a held-back
 * sequence at a flush, and cutting long writes into slices.
 */
#include "cli/terminal_out.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace velmic::cli {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // written one after the other
  std::string want;
};

const std::vector<Case>& Cases() {
  // Some literals are split, as in "\x9b" "31m", because a hex escape takes in all hex digits that
  // follow it; joined, the 3 and the 1 would become part of the escape. The text with a NUL needs
  // its length of 4 spelled out, or the string would end at the first byte.
  static const std::vector<Case> cases = {
      {"printable ASCII, tab and line feed kept", {"GET /a?b=c\tx\n"}, "GET /a?b=c\tx\n"},
      {"ESC of a colour sequence", {"a\x1b[31mred"}, "a\\x1b[31mred"},
      {"OSC 52 clipboard write", {"\x1b]52;c;ZWNobyBoaQ==\x07"}, "\\x1b]52;c;ZWNobyBoaQ==\\x07"},
      {"carriage return", {"shown\roverwritten"}, "shown\\x0doverwritten"},
      {"NUL, backspace, vertical tab, form feed", {std::string("\0\b\v\f", 4)},
       "\\x00\\x08\\x0b\\x0c"},
      {"DEL", {"a\x7f"}, "a\\x7f"},
      {"UTF-8 of two, three and four bytes kept", {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x8a"},
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x8a"},
      {"U+00A0, the first character after C1, kept", {"\xc2\xa0"}, "\xc2\xa0"},
      {"U+FFFD written out is kept", {"\xef\xbf\xbd"}, "\xef\xbf\xbd"},
      {"C1 CSI in UTF-8", {"\xc2\x9b" "31m"}, "\\xc2\\x9b31m"},
      {"C1 NEL and U+0080 in UTF-8", {"\xc2\x85\xc2\x80"}, "\\xc2\\x85\\xc2\\x80"},
      {"lone C1 byte", {"\x9b" "31m"}, "\\x9b31m"},
      {"bytes that never start a sequence", {"\xc0\xc1\xf5\xff"}, "\\xc0\\xc1\\xf5\\xff"},
      {"overlong form", {"\xe0\x80\xaf"}, "\\xe0\\x80\\xaf"},
      {"surrogate", {"\xed\xa0\x80"}, "\\xed\\xa0\\x80"},
      {"above U+10FFFF", {"\xf4\x90\x80\x80"}, "\\xf4\\x90\\x80\\x80"},
      {"sequence broken by ESC", {"\xe2\x82\x1b"}, "\\xe2\\x82\\x1b"},
      {"sequence broken by ASCII", {"\xc3" "a"}, "\\xc3a"},
      {"cut sequence at the end", {"ok\xe2\x82"}, "ok\\xe2\\x82"},
      {"sequence split between writes", {"a\xf0\x9f", "\x98\x8a" "b"}, "a\xf0\x9f\x98\x8a" "b"},
      {"C1 split between writes", {"\xc2", "\x9b"}, "\\xc2\\x9b"},
      {"one byte at a time", {"\xe2", "\x82", "\xac", "\x1b", "x"}, "\xe2\x82\xac\\x1bx"},
  };
  return cases;
}

TEST(TerminalEscaper, EscapesControlsAndKeepsText) {
  for (const Case& c : Cases()) {
    TerminalEscaper e;
    std::string out;
    for (const std::string& p : c.pieces) e.Append(out, p);
    // Without this the case ending in a cut sequence would give just "ok", its last two bytes
    // still being held back.
    e.Finish(out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(TerminalSafeBuf, StreamWritesGoThroughTheEscaper) {
  for (const Case& c : Cases()) {
    std::stringbuf dest;
    TerminalSafeBuf safe(&dest);
    std::ostream out(&safe);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // Single characters take the stream's one-character path.
      if (c.pieces[i].size() == 1) {
        out << c.pieces[i][0];
      } else {
        out << c.pieces[i];
      }
    }
    // The flush reaches sync, which does here what Finish does in the test above.
    out.flush();
    // A short write to dest or a failed sync would have set the stream's badbit.
    EXPECT_TRUE(out.good()) << c.name;
    EXPECT_EQ(dest.str(), c.want) << c.name;
  }
}

// A flush between the parts of a sequence ends it: the text up to a flush is
// all a terminal may get before the process ends.
TEST(TerminalSafeBuf, FlushWritesAHeldBackSequenceEscaped) {
  std::stringbuf dest;
  TerminalSafeBuf safe(&dest);
  std::ostream out(&safe);
  out << "x\xe2\x82";
  // E2 announces two continuation bytes and only 82 has come, so both bytes are held back while x
  // passes at once.
  EXPECT_EQ(dest.str(), "x");
  out.flush();
  EXPECT_EQ(dest.str(), "x\\xe2\\x82");
}

// Writes longer than one slice, with sequences across the slice borders.
TEST(TerminalSafeBuf, LongWritesKeepEveryByte) {
  std::string text;
  std::string want;
  // One unit is 5 bytes and a slice is 16384, which leaves a remainder of 4, so the borders move
  // through the unit: the third, at 49152, falls after E2 82 and the fourth, at 65536, after E2.
  // Both cut the three-byte character, which must still come out whole.
  while (text.size() < 100000) {
    text += "\xe2\x82\xac" "a\x1b";
    want += "\xe2\x82\xac" "a\\x1b";
  }
  std::stringbuf dest;
  TerminalSafeBuf safe(&dest);
  std::ostream out(&safe);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  EXPECT_EQ(dest.str(), want);
}

}  // namespace
}  // namespace velmic::cli
