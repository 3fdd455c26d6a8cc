#include "base/errno_text.h"

#include <cstring>

#include "base/ascii.h"

namespace velmic {

std::string ErrnoText(int errnum) {
  // strerror_r (the GNU form) may return a static text instead of filling the
  // buffer; either way the result is ours to copy, and no other thread's call
  // can overwrite it.
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  for (char& c : text) c = AsciiLower(c);
  return text;
}

}  // namespace velmic
