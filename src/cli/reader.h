// The input reader every command body reads the archive through.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"

namespace velmic::cli {

// The URL named in the byte-order-mark warning.
inline constexpr const char* kBomAdviceURL = "https://www.rfc-editor.org/rfc/rfc7159#section-8.1";

// A reader with a 4096-byte buffer over `fd` (not owned; `name` is used in
// error texts).  When the input starts with the UTF-8 byte-order mark
// EF BB BF, logs a warning and skips those three bytes.  A shorter input,
// other bytes, or a read error leave the reader at the start and log
// nothing; a read error is met again by the first Read.
std::unique_ptr<BufferedReader> newReader(int fd, std::string name);

}  // namespace velmic::cli
