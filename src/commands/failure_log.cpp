#include "commands/failure_log.h"

#include <algorithm>

#include "base/format.h"
#include "log/log.h"

namespace velmic::commands {

std::string FailureCountLine(ErrorKind kind, uint64_t more, std::chrono::nanoseconds span) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  return std::string(ErrorKindText(kind)) + ": " + GroupedDecimal(more) + " more in the last " +
         std::to_string(secs) + "s";
}

std::string FailureTotalLine(ErrorKind kind, uint64_t count) {
  return std::string(ErrorKindText(kind)) + ": " + GroupedDecimal(count) +
         (count == 1 ? " request failed" : " requests failed");
}

void FailureLog::Failed(ErrorKind kind, std::string_view message,
                        std::chrono::steady_clock::time_point now) {
  if (kind == ErrorKind::kNone || kind == ErrorKind::kSyntax || kind == ErrorKind::kTypeMismatch) {
    kind = ErrorKind::kOther;
  }
  Kind& k = kinds_[static_cast<size_t>(kind)];
  const uint64_t n = k.count.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (n <= kFailuresLoggedInFull || log::Enabled(log::Level::kDebug)) {
    log::Error(message);
    if (n == kFailuresLoggedInFull) {
      k.reported.store(n, std::memory_order_relaxed);
      // Never 0, which means "not armed".
      k.last_line_ns.store(std::max<int64_t>(now_ns, 1), std::memory_order_release);
    }
    return;
  }
  int64_t last = k.last_line_ns.load(std::memory_order_acquire);
  if (last == 0 || now_ns - last < std::chrono::nanoseconds(kFailureCountInterval).count()) return;
  // One thread wins the line; the others' failures are in its count or the
  // next line's.
  if (!k.last_line_ns.compare_exchange_strong(last, now_ns, std::memory_order_acq_rel)) return;
  const uint64_t counted = k.count.load(std::memory_order_relaxed);
  const uint64_t before = k.reported.exchange(counted, std::memory_order_relaxed);
  if (counted > before) {
    log::Error(FailureCountLine(kind, counted - before, std::chrono::nanoseconds(now_ns - last)));
  }
}

std::vector<std::pair<ErrorKind, uint64_t>> FailureLog::Counts() const {
  std::vector<std::pair<ErrorKind, uint64_t>> out;
  for (ErrorKind kind : kRequestFailureKinds) {
    const uint64_t n = kinds_[static_cast<size_t>(kind)].count.load(std::memory_order_relaxed);
    if (n > 0) out.emplace_back(kind, n);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

void FailureLog::LogTotals() const {
  for (const auto& [kind, n] : Counts()) log::Warning(FailureTotalLine(kind, n));
}

}  // namespace velmic::commands
