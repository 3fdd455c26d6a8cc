// Standard output on a terminal: archive bytes shown, never obeyed.
//
// An archive is input from anyone.  Printed raw on a terminal, its escape
// sequences would move the cursor, retitle the window, or write the
// clipboard (OSC 52).  When standard output is a terminal every byte goes
// through TerminalSafeBuf; files and pipes get the bytes as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

namespace velmic::cli {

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

// A stream buffer that passes what is written on to `dest` (not owned, must
// outlive it) through a TerminalEscaper.  Keeps no put area of its own, so
// every write reaches it at once.  A flush (sync) writes out a held-back
// incomplete sequence, escaped, then flushes `dest`.  Its buffer is reserved
// at construction and long writes go through in slices, so it never
// allocates afterwards: flushing on the way out of memory works.  Not
// thread-safe, like the stream it serves.
class TerminalSafeBuf : public std::streambuf {
 public:
  explicit TerminalSafeBuf(std::streambuf* dest);
  TerminalSafeBuf(const TerminalSafeBuf&) = delete;
  TerminalSafeBuf& operator=(const TerminalSafeBuf&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool Emit();  // hands scratch_ to dest_ and clears it

  std::streambuf* dest_;
  TerminalEscaper escaper_;
  std::string scratch_;
};

}  // namespace velmic::cli
