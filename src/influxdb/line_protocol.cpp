#include "influxdb/line_protocol.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>

namespace velmic::influxdb {

namespace {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// The body of a string field value (without the quotes): runs of plain
// bytes go in whole, since a URL rarely holds a byte to escape.
void AppendEscaped(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' || s[i] == '"') {
      out.append(s.data() + from, i - from);
      out += '\\';
      from = i;
    }
  }
  out.append(s.data() + from, s.size() - from);
}

// What a time text shares with every other time of the same second in the
// same zone: the date and clock, and the offset with the abbreviation.
struct SecondText {
  int64_t secs = 0;
  bool valid = false;
  std::string clock;         // "2016-10-12 14:30:00"
  std::string zone;          // " +0200 CEST"
  std::string zone_escaped;  // the same as a string field value holds it
};

// Two time texts a point, each made with localtime_r and three snprintf
// calls, were most of the line protocol's cost, while a load test's times
// fall into the same second thousands of times over.  So each thread keeps
// the last two seconds it formatted (a start and an end time may straddle a
// second), for the zone TZ names: TZ is read again on every call, since a
// process may change it at any moment, and a new TZ drops what is kept and
// is put in force (tzset) so that the text follows it at once.  Offsets and
// abbreviations change only at whole seconds, so a kept second is exact.
//
// Threads put the zone in force one at a time: the C library's tzset locks
// inside, but with TZ unset every call frees and reads the zone anew, and
// the thread checker sees only those frees, not the library's own lock.
// This lock makes the order visible; it is taken once per thread and zone.
std::mutex tzset_mu;

struct ZoneCache {
  bool keyed = false;
  bool tz_set = false;  // whether TZ was in the environment
  std::string tz;
  SecondText seconds[2];
  int next = 0;  // the slot to fill on the next miss

  // Drops what is kept when TZ is not what it was.
  void Check() {
    const char* tz_now = getenv("TZ");
    if (!keyed || tz_set != (tz_now != nullptr) || (tz_now != nullptr && tz != tz_now)) {
      keyed = true;
      tz_set = tz_now != nullptr;
      tz = tz_now != nullptr ? tz_now : "";
      seconds[0].valid = seconds[1].valid = false;
      std::lock_guard<std::mutex> lock(tzset_mu);
      tzset();
    }
  }

  // Check first.
  const SecondText& Lookup(int64_t secs) {
    for (const SecondText& s : seconds) {
      if (s.valid && s.secs == secs) return s;
    }
    SecondText& s = seconds[next];
    next ^= 1;
    Fill(s, secs);
    return s;
  }

  static void Fill(SecondText& s, int64_t secs) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    s.clock.assign(buf, static_cast<size_t>(n));
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;
    n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", sign, off / 60, off % 60);
    s.zone.assign(buf, static_cast<size_t>(n));
    s.zone += tm.tm_zone != nullptr ? tm.tm_zone : "";
    s.zone_escaped.clear();
    AppendEscaped(s.zone_escaped, s.zone);
    s.secs = secs;
    s.valid = true;
  }
};

thread_local ZoneCache zone_cache;

// Appends the time text of `t`; with `escaped`, as the body of a string
// field value (only the abbreviation can hold a byte to escape).
// zone_cache.Check first.
void AppendTime(std::string& out, TimePoint t, bool escaped) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {  // before 1970: the fraction counts forward from a whole second
    frac += 1000000000;
    secs -= 1;
  }
  const SecondText& s = zone_cache.Lookup(secs);
  out += s.clock;
  if (frac != 0) {
    char digits[10];
    digits[0] = '.';
    for (int i = 9; i >= 1; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    size_t len = 10;
    while (digits[len - 1] == '0') --len;
    out.append(digits, len);
  }
  out += escaped ? s.zone_escaped : s.zone;
}

}  // namespace

std::string FormatTime(TimePoint t) {
  std::string out;
  zone_cache.Check();
  AppendTime(out, t, false);
  return out;
}

void AppendStringValue(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s);
  out += '"';
}

std::string TagText(const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string out;
  auto escaped = [&out](std::string_view s) {
    for (char c : s) {
      if (c == ',' || c == '=' || c == ' ') out += '\\';
      out += c;
    }
  };
  for (const auto& [key, value] : tags) {
    out += ',';
    escaped(key);
    out += '=';
    escaped(value);
  }
  return out;
}

void AppendPoint(std::string& out, const TestResult& r, int64_t timestamp_ns,
                 std::string_view tags) {
  zone_cache.Check();  // once for both times
  out += "test_result";
  out += tags;
  out += " EndTime=\"";
  AppendTime(out, r.EndTime, true);
  out += '"';
  if (!r.Error.empty()) {
    out += ",Error=";
    AppendStringValue(out, r.Error);
  }
  out += ",Latency=";
  AppendInt(out, r.Latency);
  out += 'i';
  if (r.Reused) out += *r.Reused ? ",Reused=true" : ",Reused=false";
  // Unset in a result made outside a load test's schedule.
  if (r.ScheduledTime.time_since_epoch().count() != 0) {
    out += ",ScheduledTime=\"";
    AppendTime(out, r.ScheduledTime, true);
    out += '"';
  }
  out += ",StartTime=\"";
  AppendTime(out, r.StartTime, true);
  out += "\",Status=";
  AppendInt(out, r.Status);
  out += "i,URL=";
  AppendStringValue(out, r.URL);
  out += ' ';
  AppendInt(out, timestamp_ns);
  out += '\n';
}

void AppendRunPoint(std::string& out, const TestRun& run, std::string_view tags) {
  zone_cache.Check();
  const bool end = run.event == TestRun::Event::kEnd;
  out += "test_run";
  out += tags;
  char sep = ' ';
  auto name = [&](const char* field) {
    out += sep;
    sep = ',';
    out += field;
    out += '=';
  };
  auto text = [&](const char* field, std::string_view value) {
    name(field);
    AppendStringValue(out, value);
  };
  auto integer = [&](const char* field, int64_t value) {
    name(field);
    AppendInt(out, value);
    out += 'i';
  };
  auto time = [&](const char* field, TimePoint t) {
    name(field);
    out += '"';
    AppendTime(out, t, true);
    out += '"';
  };
  std::string origins;
  for (const std::string& o : run.Origins) {
    if (!origins.empty()) origins += ' ';
    origins += o;
  }
  const int64_t not_recorded = run.LostQueueFull + run.LostTooLarge + run.LostAbandoned +
                               run.LostRejected + run.LostUnanswered;
  // In byte order of the field names, as InfluxDB sorts them.
  text("Archive", run.Archive);
  text("ArchiveSHA256", run.ArchiveSHA256);
  integer("Duration", run.Duration);
  if (end) {
    time("EndTime", run.EndTime);
    text("Ended", run.Ended);
  }
  text("Event", end ? "end" : "start");
  if (run.Instances > 0) {
    integer("Instance", run.Instance);
    integer("Instances", run.Instances);
  }
  if (end) {
    integer("LostAbandoned", run.LostAbandoned);
    integer("LostQueueFull", run.LostQueueFull);
    integer("LostRejected", run.LostRejected);
    integer("LostTooLarge", run.LostTooLarge);
    integer("LostUnanswered", run.LostUnanswered);
    if (run.Rate > 0) integer("Missed", run.Missed);
    integer("NotRecorded", not_recorded);
  }
  text("Origins", origins);
  if (run.PlannedStart) time("PlannedStart", *run.PlannedStart);
  if (run.Rate > 0) {
    // A float field: the shortest text that reads back as the same double.
    name("Rate");
    char buf[32];
    const auto got = std::to_chars(buf, buf + sizeof buf, run.Rate);
    out.append(buf, got.ptr);
  }
  if (end) {
    integer("Recorded", run.Recorded);
    integer("Requests", run.Requests);
    if (run.Ended == "signal") text("Signal", run.Signal);
  }
  time("StartTime", run.StartTime);
  text("Version", run.Version);
  integer("Workers", run.Workers);
  out += ' ';
  AppendInt(out, run.Timestamp);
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
