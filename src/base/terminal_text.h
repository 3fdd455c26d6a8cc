// Text from outside shown on a terminal: its bytes shown, never obeyed.
//
// URLs, header values and a server's error texts are input from anyone.
// Printed raw on a terminal, their escape sequences would move the cursor,
// retitle the window, or write the clipboard (OSC 52).  What velmic prints
// on a terminal goes through the rule below; files and pipes get the bytes
// as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmic {

// Rewrites text so that a terminal shows every byte a terminal could take as
// a control as \xHH (two lower-case hex digits):
//  - C0 controls other than tab and line feed (0x00-0x08, 0x0B-0x1F), and DEL;
//  - C1 controls U+0080-U+009F in their UTF-8 form (C2 80 to C2 9F), each
//    byte escaped ("\xc2\x9b");
//  - every byte that is not part of a valid UTF-8 sequence (a lone 0x9B is
//    CSI to a terminal that reads 8-bit controls).
// Valid UTF-8 for any other character is kept, so text stays readable.
// Text may come in pieces: a sequence split between two pieces is held back
// until its end arrives.  Not thread-safe.
class TerminalEscaper {
 public:
  // Appends the rewritten `text` to `out`; an incomplete sequence at its end
  // is held back.
  void Append(std::string& out, std::string_view text);
  // Appends a held-back incomplete sequence, escaped: the text ends there.
  void Finish(std::string& out);

 private:
  void Escape(std::string& out, unsigned char byte);
  void EscapeHeld(std::string& out);

  unsigned char held_[4] = {};
  size_t held_len_ = 0;
  size_t need_ = 0;  // continuation bytes still expected after held_
};

// `text` rewritten by TerminalEscaper's rule, as one whole text.
std::string TerminalText(std::string_view text);

// `text` as a cell of a table row: every line feed shown as \x0a, so that a
// value never splits its row, in files and pipes too (no other byte is
// changed there); on a terminal (`terminal` true) also by TerminalEscaper's
// rule.  A cell's width is that of the returned text.
std::string CellText(std::string_view text, bool terminal);

}  // namespace velmic
