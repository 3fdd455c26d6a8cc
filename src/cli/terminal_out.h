// Standard output on a terminal: archive bytes shown, never obeyed.
//
// An archive is input from anyone.  Printed raw on a terminal, its escape
// sequences would move the cursor, retitle the window, or write the
// clipboard (OSC 52).  When standard output is a terminal every byte goes
// through TerminalSafeBuf; files and pipes get the bytes as they are.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

#include "base/terminal_text.h"

namespace velmic::cli {

using ::velmic::TerminalEscaper;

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
