// Feeds arbitrary bytes to the strict check, whole and in small reads, and
// checks what it promises: no crash, the same report however the input is
// cut, the same read error as the archive reader's, no more lines than asked
// for, and every line a path and a problem.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"
#include "har/decode.h"
#include "har/json_reader.h"
#include "har/strict.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmic;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  const size_t max_listed = size ? data[size - 1] % 16 : 0;

  MemoryReader whole(doc);
  auto [report, err] = har::CheckStrict(whole, max_listed);

  size_t chunk = size ? 1 + data[0] % 7 : 1;
  MemoryReader pieces(doc, chunk);
  har::JsonReader in(pieces, 64);
  auto [report2, err2] = har::CheckStrictValue(in, max_listed);

  Check(err.kind() == err2.kind() && err.message() == err2.message() &&
        err.offset() == err2.offset());
  Check(report.lines == report2.lines && report.more == report2.more);

  // The strict check reads the JSON as the archive reader does: a document
  // one cannot read, the other cannot either, for the same reason.
  MemoryReader again(doc);
  auto [h, decode_err] = har::DecodeQuiet(again);
  const bool syntax_or_end =
      decode_err.kind() == ErrorKind::kSyntax || decode_err.kind() == ErrorKind::kOther;
  Check(syntax_or_end == static_cast<bool>(err));
  if (err) Check(err.kind() == decode_err.kind() && err.message() == decode_err.message());

  if (!err) {
    Check(report.lines.size() <= max_listed);
    Check(report.more >= 0);
    for (const std::string& line : report.lines) Check(line.find(": ") != std::string::npos);
  }
  return 0;
}
