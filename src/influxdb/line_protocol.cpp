#include "influxdb/line_protocol.h"

#include <time.h>

#include <atomic>
#include <charconv>
#include <cstdio>

namespace velmic::influxdb {

namespace {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

std::string FormatTime(TimePoint t) {
  using std::chrono::nanoseconds;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {  // before 1970: the fraction counts forward from a whole second
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);

  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<size_t>(len));
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  off /= 60;
  n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", sign, off / 60, off % 60);
  out.append(buf, static_cast<size_t>(n));
  out += tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

void AppendStringValue(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendPoint(std::string& out, const TestResult& r, int64_t timestamp_ns) {
  out += "test_result EndTime=";
  AppendStringValue(out, FormatTime(r.EndTime));
  out += ",Latency=";
  AppendInt(out, r.Latency);
  out += "i,StartTime=";
  AppendStringValue(out, FormatTime(r.StartTime));
  out += ",Status=";
  AppendInt(out, r.Status);
  out += "i,URL=";
  AppendStringValue(out, r.URL);
  out += ' ';
  AppendInt(out, timestamp_ns);
  out += '\n';
}

int64_t PointTimestamp() {
  static std::atomic<int64_t> last{0};
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

}  // namespace velmic::influxdb
