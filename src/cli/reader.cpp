/*
 * Builds the buffered reader and peeks at its first three bytes without consuming them, so input
 * lacking the mark loses nothing.
 */
#include "cli/reader.h"

#include "log/log.h"

namespace velmic::cli {

std::unique_ptr<BufferedReader> newReader(int fd, std::string name) {
  auto r = std::make_unique<BufferedReader>(fd, std::move(name), 4096);
  Result<std::string_view> head = r->Peek(3);
  // A head shorter than three bytes cannot compare equal.
  if (head.ok() && head.value == "\xEF\xBB\xBF") {
    log::Warning(
        "BOM detected. Skipping first 3 bytes of file. Consider removing the BOM from "
        "this file. See ",
        kBomAdviceURL, " for details.");
    r->Discard(3);
  }
  return r;
}

}  // namespace velmic::cli
