#include "influxdb/results.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "influxdb/query_stream.h"

namespace velmic::influxdb {

namespace {

constexpr int64_t kSecond = 1000000000;

std::string Literal(int64_t ns) { return std::to_string(ns); }

// The condition on the tag "run" that selects run `run`, after `AND`; "" for
// every point.  The id is a string literal, its quotes and backslashes escaped.
std::string RunCondition(std::string_view run) {
  if (run.empty()) return "";
  std::string out = " AND \"run\" = '";
  for (char c : run) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Runs `select`, handing the integer in the first column of each row to
// `each`.
Error FirstColumnInts(const Server& influx, const std::string& select,
                      const std::function<void(int64_t)>& each) {
  RowSink sink;
  sink.row = [&](const std::vector<Cell>& row) {
    if (!row.empty() && row[0].kind == Cell::Kind::kInt) each(row[0].i);
    return true;
  };
  return StreamQuery(influx, select, sink);
}

// The time of the oldest point, or false when there is none.
Error FirstPoint(const Server& influx, int64_t* ns, bool* found) {
  *found = false;
  return FirstColumnInts(influx, "SELECT first(\"Status\") FROM \"test_result\"", [&](int64_t v) {
    *ns = v;
    *found = true;
  });
}

// Column positions of the fields a result needs.
struct Columns {
  int start = -1, end = -1, status = -1, url = -1;
  int error = -1;      // optional
  int instance = -1;   // optional
  int scheduled = -1;  // optional, and only asked for by some
  bool complete() const { return start >= 0 && end >= 0 && status >= 0 && url >= 0; }
};

}  // namespace

Error LastPoint(const Server& influx, int64_t to, int64_t* ns, bool* found, std::string_view run) {
  *found = false;
  return FirstColumnInts(influx,
                         "SELECT last(\"Status\") FROM \"test_result\" WHERE time <= " +
                             Literal(to) + RunCondition(run),
                         [&](int64_t v) {
                           *ns = v;
                           *found = true;
                         });
}

// Looks back 15 minutes, then four times as far each round, until a silence
// or the first point ever is found.
Error TestStart(const Server& influx, int64_t last, int64_t gap, int64_t* start) {
  int64_t first = 0;
  bool any = false;
  if (Error e = FirstPoint(influx, &first, &any)) return e;
  if (!any) first = last;
  for (int64_t span = 15 * 60 * kSecond;; span *= 4) {
    const int64_t lower = last - span;
    std::vector<int64_t> buckets;
    // Half-second buckets find the silence to within half a second.
    Error e = FirstColumnInts(influx,
                              "SELECT count(\"Status\") FROM \"test_result\" WHERE time > " +
                                  Literal(lower) + " AND time <= " + Literal(last) +
                                  " GROUP BY time(500ms) fill(none)",
                              [&](int64_t v) { buckets.push_back(v); });
    if (e) return e;
    for (size_t i = buckets.size(); i-- > 1;) {
      if (buckets[i] - buckets[i - 1] > gap + kSecond / 2) {
        *start = buckets[i];
        return {};
      }
    }
    if (lower <= first || span > 365LL * 24 * 3600 * kSecond) {
      *start = buckets.empty() ? first
                               : std::min(buckets.front(), first > lower ? first : buckets.front());
      return {};
    }
  }
}

Error ReadResults(const Server& influx, int64_t from, int64_t to,
                  const std::function<void(const RecordedResult&)>& each, ResultsRead* read,
                  std::string_view run, bool scheduled) {
  *read = ResultsRead();
  const std::string window =
      " WHERE time >= " + Literal(from) + " AND time <= " + Literal(to) + RunCondition(run);
  Columns cols;
  bool shape_ok = true;
  RowSink sink;
  sink.columns = [&](const std::vector<std::string>& names) {
    cols = Columns();
    for (size_t i = 0; i < names.size(); ++i) {
      const int at = static_cast<int>(i);
      if (names[i] == "StartTime") cols.start = at;
      if (names[i] == "EndTime") cols.end = at;
      if (names[i] == "Status") cols.status = at;
      if (names[i] == "URL") cols.url = at;
      if (names[i] == "Error") cols.error = at;
      if (names[i] == "instance") cols.instance = at;
      if (names[i] == "ScheduledTime") cols.scheduled = at;
    }
    if (!cols.complete()) shape_ok = false;
  };
  sink.row = [&](const std::vector<Cell>& row) {
    if (!shape_ok) return false;
    using K = Cell::Kind;
    const int n = static_cast<int>(row.size());
    auto at = [&](int i) -> const Cell& { return row[static_cast<size_t>(i)]; };
    if (cols.start >= n || cols.end >= n || cols.status >= n || cols.url >= n ||
        at(cols.start).kind != K::kString || at(cols.end).kind != K::kString ||
        at(cols.url).kind != K::kString || at(cols.status).kind != K::kInt) {
      ++read->unreadable;
      return true;
    }
    ++read->results;
    // A point without the field has a null there; one of another type is
    // not a kind.
    std::string_view error;
    if (cols.error >= 0 && cols.error < n && at(cols.error).kind == K::kString) {
      error = at(cols.error).s;
    }
    std::string_view instance;
    if (cols.instance >= 0 && cols.instance < n && at(cols.instance).kind == K::kString) {
      instance = at(cols.instance).s;
    }
    std::string_view scheduled_time;
    if (cols.scheduled >= 0 && cols.scheduled < n && at(cols.scheduled).kind == K::kString) {
      scheduled_time = at(cols.scheduled).s;
    }
    each(RecordedResult{at(cols.start).s, at(cols.end).s, at(cols.status).i, at(cols.url).s, error,
                        instance, scheduled_time});
    return true;
  };
  Error e = StreamQuery(
      influx,
      std::string("SELECT \"StartTime\",\"EndTime\",\"Status\",\"URL\",\"Error\",\"instance\"") +
          (scheduled ? ",\"ScheduledTime\"" : "") + " FROM \"test_result\"" + window,
      sink);
  if (e) return e;
  if (shape_ok && read->results == 0 && read->unreadable == 0) {
    // Points whose fields are all others give no rows at all: look for any
    // point in the window to tell that from an empty window.
    bool other = false;
    RowSink any;
    any.row = [&](const std::vector<Cell>&) {
      other = true;
      return false;
    };
    e = StreamQuery(influx, "SELECT * FROM \"test_result\"" + window + " LIMIT 1", any);
    if (e) return e;
    if (other) shape_ok = false;
  }
  read->not_results = !shape_ok;
  return {};
}

namespace {

// Instance tags by number: "2" before "10", and the untagged first.
bool TagBefore(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The run's own facts from its instances': see RecordedRun.
void SumInstances(RecordedRun& r) {
  std::sort(
      r.instances.begin(), r.instances.end(),
      [](const RecordedInstance& a, const RecordedInstance& b) { return TagBefore(a.tag, b.tag); });
  r.started = r.ended = false;
  r.requests = r.recorded = r.not_recorded = r.missed = r.workers = 0;
  bool any_start = false, all_ended = true;
  for (const RecordedInstance& i : r.instances) {
    const int64_t start = i.started ? i.start_ns : i.end_ns;
    if (!any_start || start < r.start_ns) r.start_ns = start;
    any_start = true;
    r.started = r.started || i.started;
    all_ended = all_ended && i.ended;
    if (i.ended && i.end_ns > r.end_ns) r.end_ns = i.end_ns;
    r.requests += i.requests;
    r.recorded += i.recorded;
    r.not_recorded += i.not_recorded;
    r.missed += i.missed;
    r.workers += i.workers;
  }
  r.ended = all_ended && !r.instances.empty();
}

}  // namespace

Error ReadRuns(const Server& influx, int64_t from, int64_t to, std::vector<RecordedRun>* runs) {
  runs->clear();
  std::map<std::string, RecordedRun> by_id;
  // Per run, the instances by tag, and which of them said how the run ended.
  std::map<std::string, std::map<std::string, RecordedInstance>> instances;
  std::map<std::string, std::string> ended_by;
  std::vector<std::string> names;
  RowSink sink;
  sink.columns = [&](const std::vector<std::string>& columns) { names = columns; };
  sink.row = [&](const std::vector<Cell>& row) {
    const Cell* time = nullptr;
    const Cell* id = nullptr;
    const Cell* event = nullptr;
    const Cell* tag = nullptr;
    for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
      if (names[i] == "time") time = &row[i];
      if (names[i] == "run") id = &row[i];
      if (names[i] == "Event") event = &row[i];
      if (names[i] == "instance") tag = &row[i];
    }
    using K = Cell::Kind;
    // Points not written by load as its own record are left out.
    if (!time || time->kind != K::kInt || !id || id->kind != K::kString || id->s.empty() ||
        !event || event->kind != K::kString || (event->s != "start" && event->s != "end")) {
      return true;
    }
    RecordedRun& r = by_id[id->s];
    r.id = id->s;
    const std::string instance_tag = tag && tag->kind == K::kString ? tag->s : "";
    RecordedInstance& in = instances[id->s][instance_tag];
    in.tag = instance_tag;
    const bool end = event->s == "end";
    if (end) {
      in.ended = true;
      in.end_ns = time->i;
    } else {
      in.started = true;
      in.start_ns = time->i;
    }
    // An instance that ended otherwise than at the deadline tells how the
    // run ended; the first by tag when several did.
    std::string how_ended, signal;
    for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
      const Cell& c = row[i];
      const std::string& n = names[i];
      if (c.kind == K::kString) {
        if (n == "Archive") r.archive = c.s;
        if (n == "ArchiveSHA256") r.archive_sha256 = c.s;
        if (n == "Version") r.version = c.s;
        if (n == "Ended") how_ended = c.s;
        if (n == "Signal") signal = c.s;
        if (n == "Origins") {
          r.origins.clear();
          size_t at = 0;
          while (at < c.s.size()) {
            size_t blank = std::min(c.s.find(' ', at), c.s.size());
            if (blank > at) r.origins.push_back(c.s.substr(at, blank - at));
            at = blank + 1;
          }
        }
      } else if (c.kind == K::kInt) {
        if (n == "Workers") in.workers = c.i;
        if (n == "Duration") r.duration_ns = std::max(r.duration_ns, c.i);
        if (n == "Instances") r.expected_instances = std::max(r.expected_instances, c.i);
        // A float field of a whole value reads back as an integer.
        if (n == "Rate") r.rate = static_cast<double>(c.i);
        if (end && n == "Requests") in.requests = c.i;
        if (end && n == "Recorded") in.recorded = c.i;
        if (end && n == "NotRecorded") in.not_recorded = c.i;
        if (end && n == "Missed") in.missed = c.i;
      } else if (c.kind == K::kDouble) {
        if (n == "Rate") r.rate = c.d;
      }
    }
    if (end && !how_ended.empty()) {
      std::string& by = ended_by[id->s];
      const bool first = r.how_ended.empty();
      const bool plainer = r.how_ended == "deadline" && how_ended != "deadline";
      const bool earlier = how_ended != "deadline" && TagBefore(instance_tag, by);
      if (first || plainer || earlier) {
        r.how_ended = how_ended;
        r.signal = signal;
        by = instance_tag;
      }
    }
    return true;
  };
  Error e = StreamQuery(
      influx,
      "SELECT * FROM \"test_run\" WHERE time >= " + Literal(from) + " AND time <= " + Literal(to),
      sink);
  if (e) return e;
  for (auto& [id, r] : by_id) {
    for (auto& [tag, in] : instances[id]) r.instances.push_back(std::move(in));
    SumInstances(r);
    runs->push_back(std::move(r));
  }
  std::stable_sort(runs->begin(), runs->end(), [](const RecordedRun& a, const RecordedRun& b) {
    return a.start_ns < b.start_ns;
  });
  return {};
}

}  // namespace velmic::influxdb
