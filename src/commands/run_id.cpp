#include "commands/run_id.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "base/errno_text.h"

namespace velmic::commands {

std::string RunIDProblem(std::string_view id) {
  constexpr size_t kMaxLength = 128;
  const char* const problem = "a run id is 1 to 128 letters, digits, '.', '_', ':' or '-'";
  if (id.empty() || id.size() > kMaxLength) return problem;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return problem;
  }
  return "";
}

Result<std::string> NewRunID(std::chrono::system_clock::time_point now) {
  unsigned char random[3];
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, Error("random source: " + ErrnoText(errno))};
    }
    got += static_cast<size_t>(n);
  }
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ-%02x%02x%02x",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, random[0], random[1], random[2]);
  return {std::string(buf, static_cast<size_t>(n)), {}};
}

}  // namespace velmic::commands
