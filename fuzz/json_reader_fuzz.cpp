// Feeds arbitrary bytes to the archive reader, whole and in small reads, and
// checks what it promises: no crash, the same verdict however the input is
// cut, offsets inside the input, an empty archive after a syntax error, and
// valid UTF-8 in every text it stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "har/decode.h"
#include "har/json_reader.h"
#include "base/io.h"

namespace {

// Decodes one sequence per round and stops at the first malformed one; empty text is valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte such as 0x80 matches no pattern and gives 0, which is rejected.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      r = (r << 6) | (d & 0x3F);
    }
    // Smallest code point allowed for each length, which rejects overlong forms: C0 80 decodes to
    // 0, below the 0x80 that two bytes need.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmic;
  std::string_view doc(reinterpret_cast<const char*>(data), size);

  MemoryReader whole(doc);
  auto [h, err] = har::DecodeQuiet(whole);

  // Reads of 1 to 7 bytes, picked by the input itself: a first byte of 9 gives 1 + 9 % 7 = 3.
  // Empty input has no data[0] to read.
  size_t chunk = size ? 1 + data[0] % 7 : 1;
  MemoryReader pieces(doc, chunk);
  har::JsonReader in(pieces, 64);
  auto [h2, err2] = har::DecodeValue(in);

  Check(err.kind() == err2.kind() && err.message() == err2.message() &&
        err.offset() == err2.offset());
  // Of the two archives, only the entry count and the version are compared.
  Check(h.Log.Entries.size() == h2.Log.Entries.size() && h.Log.Version == h2.Log.Version);
  if (err.kind() == ErrorKind::kSyntax || err.kind() == ErrorKind::kTypeMismatch) {
    Check(err.offset() >= 1 && err.offset() <= static_cast<int64_t>(size));
  }
  if (err.kind() == ErrorKind::kSyntax || err.kind() == ErrorKind::kOther) {
    Check(h.Log.Version.empty() && h.Log.Entries.empty() && h.Log.Creator.Name.empty());
  } else {
    Check(in.Offset() <= static_cast<int64_t>(size));
  }

  // Runs after every verdict, so whatever a type mismatch left in the archive is checked too.
  Check(ValidUtf8(h.Log.Version) && ValidUtf8(h.Log.Comment) && ValidUtf8(h.Log.Creator.Name));
  for (const auto& e : h.Log.Entries) {
    Check(ValidUtf8(e.StartedDateTime) && ValidUtf8(e.Request.URL) && ValidUtf8(e.Request.Method));
    for (const auto& nvp : e.Request.Headers) Check(ValidUtf8(nvp.Name) && ValidUtf8(nvp.Value));
    for (const auto& c : e.Request.Cookies) Check(ValidUtf8(c.Name) && ValidUtf8(c.Value));
    Check(ValidUtf8(e.Request.PostData.Text));
  }
  return 0;
}
