/*
 * Formats durations, starts detached threads with a fixed stack size, and raises the descriptor
 * limit and estimates the need for it. The functions share no state and depend on no order of
 * calls, though RaiseFileLimit changes the limit for the whole process. A thread's function
 * travels to RunThread on the heap, since the starting call may return before the thread runs.
 */
#include "commands/load_util.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace velmic::commands {

namespace {

// Writes v / 10^prec's fraction digits in front of `out`, without trailing
// zeros and without the dot when the fraction is zero; returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer instrumentation enlarges stack frames, so these builds get 4 MiB.
constexpr size_t kStackSize = 4 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse it on the same
// line as the defined check.
constexpr size_t kStackSize = 4 << 20;
#else
constexpr size_t kStackSize = 256 << 10;
#endif
#else
constexpr size_t kStackSize = 256 << 10;
#endif

void* RunThread(void* arg) {
  // Takes ownership first, so the function and its captures are destroyed when the thread is done
  // with them.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // Returns the whole seconds: 1500000000 leaves ".5s" in out and 1 in u. For one hour, the zero
    // seconds and minutes are still written, giving "1h0m0s".
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Error StartDetachedThread(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t t;
  // The pointer is only lent until creation succeeds. On failure the function has not run, and arg
  // frees it on return.
  int rc = pthread_create(&t, &attr, RunThread, arg.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, so rc is what gets described.
  if (rc != 0) return Error(std::string("cannot start thread: ") + std::strerror(rc));
  arg.release();  // the thread owns it now
  return {};
}

int64_t RaiseFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // The hard limit stays as it is. If the call fails, rl keeps the old values, so the result is
    // still the limit in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(rl.rlim_cur);
}

int64_t DescriptorsNeeded(int64_t workers) {
  constexpr int64_t kPerWorker = 3;
  constexpr int64_t kOwn = 32;
  if (workers <= 0) return kOwn;
  // Compared by division, because the product itself could overflow. 1000 workers need 3032; a
  // count too large for the sum gives INT64_MAX.
  if (workers > (INT64_MAX - kOwn) / kPerWorker) return INT64_MAX;
  return workers * kPerWorker + kOwn;
}

}  // namespace velmic::commands
