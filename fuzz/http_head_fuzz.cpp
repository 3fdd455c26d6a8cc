// Read arbitrary bytes as a response head.  The reading must not depend on
// how the bytes are split, must stay within its bounds, and a head it
// accepts must hold only what a head may: a status of three digits, header
// names without blanks at the start, and no LF or NUL anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/http_head.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool NoBreak(std::string_view s, bool cr_too) {
  return s.find_first_of(std::string_view("\n\0\r", cr_too ? 3 : 2)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmic::net::ResponseHeadReader;
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the rest arrives in.
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  ResponseHeadReader whole;
  const ResponseHeadReader::State want = whole.Feed(bytes);
  ResponseHeadReader split;
  ResponseHeadReader::State got = ResponseHeadReader::State::kMore;
  for (size_t at = 0; at < bytes.size() && got == ResponseHeadReader::State::kMore; at += piece) {
    got = split.Feed(bytes.substr(at, piece));
  }
  Check(got == want);
  Check(split.error().message() == whole.error().message());
  Check(split.EndOfInput().message() == whole.EndOfInput().message());
  if (want == ResponseHeadReader::State::kFailed) {
    Check(!whole.error().message().empty() && NoBreak(whole.error().message(), true));
    return 0;
  }
  if (want != ResponseHeadReader::State::kDone) {
    Check(!whole.EndOfInput().message().empty());
    return 0;
  }
  const auto& head = whole.head();
  Check(head.status >= 200 && head.status <= 999);
  Check(head.proto.rfind("HTTP/", 0) == 0);
  Check(head.headers == split.head().headers);
  size_t total = 0;
  for (const auto& [name, value] : head.headers) {
    Check(!name.empty() && name[0] != ' ' && name[0] != '\t');
    Check(name.find(':') == std::string_view::npos);
    // Lines end at LF only, so a lone CR may stay inside, as libcurl
    // leaves it too.
    Check(NoBreak(name, false) && NoBreak(value, false));
    total += name.size() + value.size();
  }
  Check(total <= velmic::net::kMaxResponseHeadBytes);
  Check(head.headers.size() <= velmic::net::kMaxResponseHeadLines);
  return 0;
}
