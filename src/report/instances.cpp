/*
 * Reports how the instances of one run fared: which ended, how far apart they started and
 * finished, and what each one requested. SummarizeInstances joins two sources by instance tag, the
 * run's own records in RunInfo and the measured figures in the Tally, and InstanceShortfall puts
 * into words what is missing against the expected number. The text and JSON writers only format
 * the finished InstancesSummary, so both show the same rows and shortfall. Times stay in
 * nanoseconds until they are written.
 */
#include "report/instances.h"

#include <algorithm>
#include <map>
#include <set>

#include "report/time_text.h"

namespace velmic::report {

namespace {

constexpr int64_t kMs = 1000000;

// Instance tags by number: "2" before "10", the untagged first.
bool TagBefore(const std::string& a, const std::string& b) {
  // A shorter tag goes first and equal lengths compare as text, which is numeric order for numbers
  // without leading zeros. The empty tag is the shortest of all.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string Ms(int64_t ns) { return FixedText(static_cast<double>(ns) / 1e6, 2); }

// Seconds after `origin`, to the millisecond.
std::string AfterText(int64_t ns, int64_t origin) {
  // For example, 1500000000 ns after the origin gives "+1.500".
  return "+" + FixedText(static_cast<double>(ns - origin) / 1e9, 3);
}

std::string PadLeft(const std::string& text, size_t w) {
  // The width is compared first because the subtraction is unsigned and would wrap for a text
  // longer than `w`.
  return text.size() < w ? std::string(w - text.size(), ' ') + text : text;
}

// The spread of `values`: the largest less the smallest, 0 for none.
int64_t Spread(const std::vector<int64_t>& values) {
  if (values.empty()) return 0;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return *hi - *lo;
}

}  // namespace

// A run recorded with no instance count is a single process, so it counts as one.
int64_t ExpectedInstances(const RunInfo& r) {
  return r.expected_instances > 0 ? r.expected_instances : 1;
}

int64_t InstancesEnded(const RunInfo& r) {
  return std::count_if(r.instances.begin(), r.instances.end(),
                       [](const InstanceInfo& i) { return i.ended; });
}

// Instances are expected to be tagged "0" to count - 1. With three expected, "0" ended, "1"
// recorded but not ended and "2" absent, the result is "instance 1 did not end" and "instance 2
// left no record". An empty result means nothing is missing.
std::vector<std::string> InstanceShortfall(const RunInfo& r, int64_t expected) {
  std::vector<std::string> out;
  if (r.expected_instances == 0) {
    // One process, recorded without an instance tag.
    if (InstancesEnded(r) == 0) out.push_back("the run did not end");
    if (expected > 1) out.push_back("the run was started as one process");
    return out;
  }
  // The larger number wins, so asking for fewer instances than the run recorded cannot hide a
  // missing one.
  const int64_t count = std::max(expected, r.expected_instances);
  // Keyed by tag, so an instance is named once however many records it has, and the messages come
  // out in TagBefore's order.
  std::map<std::string, bool, decltype(&TagBefore)> problems(&TagBefore);  // name -> no record
  std::set<std::string> seen;
  for (const InstanceInfo& i : r.instances) {
    seen.insert(i.name);
    if (!i.ended) problems[i.name] = false;
  }
  for (int64_t n = 0; n < count; ++n) {
    // Only tags without any record get here, so this never overwrites a "did not end" noted above.
    if (!seen.count(std::to_string(n))) problems[std::to_string(n)] = true;
  }
  for (const auto& [name, no_record] : problems) {
    out.push_back("instance " + (name.empty() ? std::string("without a tag") : name) +
                  (no_record ? " left no record" : " did not end"));
  }
  return out;
}

// Rounds up, so that "within" holds for the printed figure: 1 ns gives "1 ms", and 1230000000 ns
// gives "1.3 s". A negative spread is shown as "0 ms".
std::string SpreadText(int64_t ns) {
  const int64_t ms = (std::max<int64_t>(ns, 0) + kMs - 1) / kMs;
  // The test is on the rounded value: 999000001 ns rounds up to 1000 ms and is therefore written
  // as "1.0 s".
  if (ms < 1000) return std::to_string(ms) + " ms";
  const int64_t tenths = (ns + 100 * kMs - 1) / (100 * kMs);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

InstancesSummary SummarizeInstances(const Tally& t, const Summary& s, const RunInfo& r,
                                    int64_t expect) {
  InstancesSummary out;
  out.ended = InstancesEnded(r);
  out.expected = std::max(expect, ExpectedInstances(r));
  out.origin_ns = s.first_start_ns;
  out.shortfall = InstanceShortfall(r, out.expected);
  std::map<std::string, InstanceRow, decltype(&TagBefore)> rows(&TagBefore);
  // A Row refers to its Figures by pointer, so the empty one is static and outlasts this call.
  static const Figures kNone;
  // Each recorded instance gets a row with empty figures first, so one that sent nothing is still
  // listed. The loop over the tally then replaces the figures where there are some, and adds rows
  // for tags that have figures but no record.
  for (const InstanceInfo& i : r.instances) {
    InstanceRow& row = rows[i.name];
    row.name = i.name;
    row.ended = i.ended;
    row.row = MakeRow(i.name, kNone, s.duration_s);
  }
  std::vector<int64_t> starts, ends;
  for (const auto& [name, f] : t.instances()) {
    InstanceRow& row = rows[name];
    row.name = name;
    row.row = MakeRow(name, f, s.duration_s);
    // An instance without requests has no start or end to measure, so it keeps its row but stays
    // out of the spreads.
    if (f.requests == 0) continue;
    starts.push_back(f.first_start_ns);
    ends.push_back(f.last_end_ns);
  }
  out.start_spread_ns = Spread(starts);
  out.end_spread_ns = Spread(ends);
  // The map's order becomes the order of the rows in both outputs.
  for (auto& [name, row] : rows) out.rows.push_back(std::move(row));
  return out;
}

// Cells are collected as text first, since a column's width is known only once its longest cell
// is, the heading included.
void WriteInstancesText(const InstancesSummary& s, std::ostream& out) {
  out << "instances: " << s.ended << " of " << s.expected << ", starts within "
      << SpreadText(s.start_spread_ns) << ", ends within " << SpreadText(s.end_spread_ns) << "\n";
  out << "Starts in s after the run's first request; latency in ms.\n\n";
  std::vector<std::vector<std::string>> table = {
      {"instance", "requests", "req/s", "errors", "first start", "last start", "p50", "p99"}};
  for (const InstanceRow& i : s.rows) {
    const Row& r = i.row;
    const Figures* f = r.figures;
    const bool any = f != nullptr && f->requests > 0;
    // Checked apart from `any`, because an instance can have sent requests and still have no
    // latency, as when none was answered.
    const bool timed = r.latency != nullptr && r.latency->count() > 0;
    table.push_back({i.name.empty() ? "-" : i.name, std::to_string(r.requests),
                     FixedText(r.rate, 1), any ? PercentText(r.errors, r.requests) : "-",
                     any ? AfterText(f->first_start_ns, s.origin_ns) : "-",
                     any ? AfterText(f->last_start_ns, s.origin_ns) : "-", timed ? Ms(r.p50) : "-",
                     timed ? Ms(r.p99) : "-"});
  }
  std::vector<size_t> width(table[0].size(), 0);
  for (const auto& row : table) {
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto& row : table) {
    // The instance to the left, as the URL tables have their labels; the
    // figures to the right.
    std::string line = row[0] + std::string(width[0] - row[0].size(), ' ');
    for (size_t c = 1; c < row.size(); ++c) line += "  " + PadLeft(row[c], width[c]);
    out << line << "\n";
  }
  if (!s.shortfall.empty()) {
    std::string line;
    for (const std::string& p : s.shortfall) line += (line.empty() ? "" : "; ") + p;
    // Makes the first letter a capital by arithmetic, which works because the messages of
    // InstanceShortfall begin with a lower-case ASCII letter, "the" or "instance". A new message
    // there must do so too.
    line[0] = static_cast<char>(line[0] - 'a' + 'A');
    out << line << ".\n";
  }
}

// Writes one member of a larger object, indented for it, with no comma before or after and no
// final newline; these are left to the caller.
void WriteInstancesJson(const InstancesSummary& s, std::ostream& out) {
  auto ms = [](int64_t ns) { return FixedText(static_cast<double>(ns) / 1e6, 3); };
  out << "  \"instances\": {\n    \"ended\": " << s.ended << ",\n    \"expected\": " << s.expected
      << ",\n    \"starts_within_ms\": " << ms(s.start_spread_ns)
      << ",\n    \"ends_within_ms\": " << ms(s.end_spread_ns) << ",\n    \"shortfall\": [";
  for (size_t i = 0; i < s.shortfall.size(); ++i) {
    if (i) out << ", ";
    WriteJsonString(out, s.shortfall[i]);
  }
  out << "],\n    \"rows\": [";
  for (size_t n = 0; n < s.rows.size(); ++n) {
    const InstanceRow& i = s.rows[n];
    const Row& r = i.row;
    const Figures* f = r.figures;
    out << (n ? ",\n" : "\n") << "      {\"instance\": ";
    WriteJsonString(out, i.name);
    out << ", \"ended\": " << (i.ended ? "true" : "false") << ", \"requests\": " << r.requests
        << ", \"errors\": " << r.errors << ", \"rate\": " << FixedText(r.rate, 3);
    // An instance without requests gets null, so a reader cannot take a placeholder for a real
    // time.
    auto time = [&](const char* name, int64_t ns) {
      out << ", \"" << name << "\": ";
      if (f == nullptr || f->requests == 0) {
        out << "null";
      } else {
        WriteJsonString(out, FormatRfc3339(ns));
      }
    };
    // The arguments are evaluated before the lambda can check `f`, so a null `f` is caught here as
    // well; the 0 passed in its place is never written.
    time("first_start", f ? f->first_start_ns : 0);
    time("last_start", f ? f->last_start_ns : 0);
    time("last_end", f ? f->last_end_ns : 0);
    out << ", \"latency_ms\": ";
    if (r.latency == nullptr || r.latency->count() == 0) {
      out << "null";
    } else {
      out << "{\"p50\": " << Ms(r.p50) << ", \"p99\": " << Ms(r.p99) << "}";
    }
    out << "}";
  }
  // Without rows the bracket closes at once, giving "[]"; otherwise it goes on a line of its own.
  out << (s.rows.empty() ? "]" : "\n    ]") << "\n  }";
}

}  // namespace velmic::report
