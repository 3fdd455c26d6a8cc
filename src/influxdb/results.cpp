#include "influxdb/results.h"

#include <algorithm>
#include <string>
#include <vector>

#include "influxdb/query_stream.h"

namespace velmic::influxdb {

namespace {

constexpr int64_t kSecond = 1000000000;

std::string Literal(int64_t ns) { return std::to_string(ns); }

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
  int error = -1;  // optional
  bool complete() const { return start >= 0 && end >= 0 && status >= 0 && url >= 0; }
};

}  // namespace

Error LastPoint(const Server& influx, int64_t to, int64_t* ns, bool* found) {
  *found = false;
  return FirstColumnInts(
      influx, "SELECT last(\"Status\") FROM \"test_result\" WHERE time <= " + Literal(to),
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
                  const std::function<void(const RecordedResult&)>& each, ResultsRead* read) {
  *read = ResultsRead();
  const std::string window = " WHERE time >= " + Literal(from) + " AND time <= " + Literal(to);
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
    each(RecordedResult{at(cols.start).s, at(cols.end).s, at(cols.status).i, at(cols.url).s,
                        error});
    return true;
  };
  Error e = StreamQuery(
      influx, "SELECT \"StartTime\",\"EndTime\",\"Status\",\"URL\",\"Error\" FROM \"test_result\"" + window,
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

}  // namespace velmic::influxdb
