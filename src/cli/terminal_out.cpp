#include "cli/terminal_out.h"

#include <algorithm>

namespace velmic::cli {

namespace {

// Input bytes handled per slice; escaping makes at most four bytes of one,
// plus the at most three held-back bytes escaped before them.
constexpr size_t kSlice = 16 * 1024;
constexpr size_t kScratch = 4 * kSlice + 16;

}  // namespace

TerminalSafeBuf::TerminalSafeBuf(std::streambuf* dest) : dest_(dest) { scratch_.reserve(kScratch); }

bool TerminalSafeBuf::Emit() {
  const auto n = static_cast<std::streamsize>(scratch_.size());
  const bool ok = dest_->sputn(scratch_.data(), n) == n;
  scratch_.clear();
  return ok;
}

TerminalSafeBuf::int_type TerminalSafeBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  escaper_.Append(scratch_, std::string_view(&ch, 1));
  return Emit() ? c : traits_type::eof();
}

std::streamsize TerminalSafeBuf::xsputn(const char* s, std::streamsize n) {
  std::string_view text(s, static_cast<size_t>(n));
  while (!text.empty()) {
    const size_t take = std::min(text.size(), kSlice);
    escaper_.Append(scratch_, text.substr(0, take));
    text.remove_prefix(take);
    if (!Emit()) return n - static_cast<std::streamsize>(text.size() + take);
  }
  return n;
}

int TerminalSafeBuf::sync() {
  escaper_.Finish(scratch_);
  const bool ok = Emit();
  return ok && dest_->pubsync() == 0 ? 0 : -1;
}

}  // namespace velmic::cli
