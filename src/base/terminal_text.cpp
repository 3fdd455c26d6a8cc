#include "base/terminal_text.h"

#include "base/utf8.h"

namespace velmic {

namespace {

// How many continuation bytes a lead byte announces; 0 for a byte that
// cannot start a sequence of two or more.
size_t ContinuationCount(unsigned char b) {
  const size_t n = Utf8Length(b);
  return n > 1 ? n - 1 : 0;
}

// Whether `b` may follow the bytes in `held` (lead byte first).
bool ContinuesWith(const unsigned char* held, size_t held_len, unsigned char b) {
  return held_len == 1 ? Utf8SecondByteOk(held[0], b) : IsUtf8Continuation(b);
}

}  // namespace

void TerminalEscaper::Escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
  out.append(esc, 4);
}

void TerminalEscaper::EscapeHeld(std::string& out) {
  for (size_t i = 0; i < held_len_; ++i) Escape(out, held_[i]);
  held_len_ = 0;
  need_ = 0;
}

void TerminalEscaper::Append(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the current run of bytes kept as they are
  auto keep_run = [&](size_t end) {
    out.append(text.data() + run, end - run);
    run = end;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (need_ > 0) {
      if (ContinuesWith(held_, held_len_, b)) {
        held_[held_len_++] = b;
        if (--need_ == 0) {
          // U+0080-U+009F: the C1 controls.
          if (held_len_ == 2 && held_[0] == 0xC2 && held_[1] <= 0x9F) {
            EscapeHeld(out);
          } else {
            out.append(reinterpret_cast<const char*>(held_), held_len_);
            held_len_ = 0;
          }
        }
        run = i + 1;
        continue;
      }
      // Broken off: what was held is no character; this byte starts afresh.
      EscapeHeld(out);
    }
    if (b >= 0x20 && b < 0x7F) continue;
    if (b == '\t' || b == '\n') continue;
    keep_run(i);
    run = i + 1;
    if (size_t n = b >= 0x80 ? ContinuationCount(b) : 0; n > 0) {
      held_[0] = b;
      held_len_ = 1;
      need_ = n;
    } else {
      Escape(out, b);
    }
  }
  // With a sequence held back, the run already ended before its lead byte.
  keep_run(text.size());
}

void TerminalEscaper::Finish(std::string& out) { EscapeHeld(out); }

std::string TerminalText(std::string_view text) {
  TerminalEscaper escaper;
  std::string out;
  escaper.Append(out, text);
  escaper.Finish(out);
  return out;
}

std::string CellText(std::string_view text, bool terminal) {
  std::string kept = terminal ? TerminalText(text) : std::string(text);
  std::string out;
  out.reserve(kept.size());
  for (char c : kept) {
    if (c == '\n') {
      out += "\\x0a";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velmic
