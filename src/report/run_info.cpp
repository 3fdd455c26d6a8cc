/*
 * Puts a run's record into the forms a report needs: header lines, a JSON member, the facts of the
 * page and a table of runs. The first three share IncompleteText for the reason a run is
 * incomplete, and the table only marks such a run. What is unknown without an end point is left
 * out or shown as "-" or null, not as 0.
 */
#include "report/run_info.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "report/summary.h"
#include "report/time_text.h"

namespace velmic::report {

namespace {

// SecondText takes off the remainder of this, so a start is cut to its second and not rounded up
// to the next.
constexpr int64_t kSecond = 1000000000;

std::string DurationText(int64_t ns) { return FormatDuration(std::chrono::nanoseconds(ns)); }

// The time to the second, as the list shows starts.
std::string SecondText(int64_t ns) { return FormatRfc3339(ns - ns % kSecond, 0); }

// "1", "1 and 3", "1, 3 and 4".
std::string NamesText(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is tested after the first, so a lone name gets no separator.
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return out;
}

}  // namespace

std::string IncompleteText(const RunInfo& r) {
  // The instances (of a run of several) that did not end, and those that
  // recorded fewer results than they made.
  std::vector<std::string> unended, short_of;
  for (const InstanceInfo& i : r.instances) {
    // A run of one process has an unnamed instance; skipping it leaves both lists empty, which
    // leads to the sentences about the run as a whole.
    if (i.name.empty()) continue;
    if (!i.ended) unended.push_back(i.name);
    // An instance that did not end is left out here, as its number of requests is known only from
    // its end point.
    if (i.ended && i.recorded < i.requests) short_of.push_back(i.name);
  }
  // A missing end point is told before missing results, because without it the number of results
  // made is not known in full.
  if (!r.ended && !unended.empty()) {
    return std::string(unended.size() == 1 ? "the end point of instance "
                                           : "the end points of instances ") +
           NamesText(unended) + (unended.size() == 1 ? " is" : " are") +
           " missing: cut off, or still running";
  }
  if (!r.ended) {
    return "the run's end point is missing: the test was cut off, or is still running";
  }
  // For example 20 made and 17 recorded gives "3 of 20", followed by the instances that fall short
  // when they have names.
  if (r.recorded < r.requests) {
    return std::to_string(r.requests - r.recorded) + " of " + std::to_string(r.requests) +
           " results were not recorded" +
           (short_of.empty()
                ? ""
                : std::string(short_of.size() == 1 ? " (by instance " : " (by instances ") +
                      NamesText(short_of) + ")");
  }
  // Reached exactly when complete() is true: the run ended and recorded at least as many results
  // as it made.
  return "";
}

void WriteRunText(const RunInfo& r, std::ostream& out) {
  out << "Run:      " << r.id << (r.complete() ? "" : " (INCOMPLETE)") << "\n";
  if (!r.complete()) out << "          " << IncompleteText(r) << "\n";
  if (!r.archive.empty()) out << "Archive:  " << r.archive << "\n";
  if (!r.archive_sha256.empty()) out << "SHA-256:  " << r.archive_sha256 << "\n";
  // One line per target when they do not fit on one.
  std::string line = "Targets:  ";
  for (size_t i = 0; i < r.targets.size(); ++i) {
    // The 1 is the blank between targets: a line of 50 columns takes a target of 29, making 80,
    // but not one of 30. The first target is never wrapped, so a very long one overflows its line
    // instead of leaving an empty one.
    if (i > 0 && line.size() + 1 + r.targets[i].size() > 80) {
      out << line << "\n";
      line = "          ";
    } else if (i > 0) {
      line += ' ';
    }
    line += r.targets[i];
  }
  // The loop prints a line only when it starts the next, so the last one is still to be written.
  if (!r.targets.empty()) out << line << "\n";
  out << "Workers:  " << r.workers << ", for " << DurationText(r.duration_ns);
  if (!r.version.empty()) out << ", velmic " << r.version;
  out << "\n";
}

void WriteRunJson(const RunInfo& r, std::ostream& out) {
  // Writes its own leading comma, so it serves for any member but the first; "id" is therefore
  // written without it.
  auto text = [&](const char* name, const std::string& v) {
    out << ",\n    \"" << name << "\": ";
    WriteJsonString(out, v);
  };
  out << "  \"run\": {\n    \"id\": ";
  WriteJsonString(out, r.id);
  text("archive", r.archive);
  text("archive_sha256", r.archive_sha256);
  out << ",\n    \"targets\": [";
  for (size_t i = 0; i < r.targets.size(); ++i) {
    if (i) out << ", ";
    WriteJsonString(out, r.targets[i]);
  }
  out << "],\n    \"workers\": " << r.workers;
  out << ",\n    \"duration_s\": " << FixedText(static_cast<double>(r.duration_ns) / 1e9, 3);
  text("version", r.version);
  text("start", FormatRfc3339(r.start_ns));
  out << ",\n    \"end\": ";
  // The counts and the way the run ended come from the end point, so without one these members are
  // absent and only "end" stays, as null.
  if (r.ended) {
    WriteJsonString(out, FormatRfc3339(r.end_ns));
    out << ",\n    \"requests\": " << r.requests << ",\n    \"recorded\": " << r.recorded;
    text("ended", r.how_ended);
    if (!r.signal.empty()) text("signal", r.signal);
  } else {
    out << "null";
  }
  out << ",\n    \"complete\": " << (r.complete() ? "true" : "false");
  out << ",\n    \"lost\": ";
  // Tests whether the number is known, not whether it is zero: a complete run writes 0, one
  // without an end point null.
  if (r.lost()) {
    out << *r.lost();
  } else {
    out << "null";
  }
  if (!r.complete()) text("incomplete", IncompleteText(r));
  out << "\n  }";
}

// Facts the record lacks (empty texts, counts and durations not above 0) are not assigned and keep
// the initial state of RunFacts. The check on workers also keeps a negative count from turning
// into a huge unsigned one.
RunFacts FactsOf(const RunInfo& r) {
  RunFacts f;
  f.run_id = r.id;
  if (!r.archive.empty()) f.archive = r.archive;
  if (!r.archive_sha256.empty()) f.archive_sha256 = r.archive_sha256;
  f.targets = r.targets;
  if (r.workers > 0) f.workers = static_cast<uint64_t>(r.workers);
  if (!r.version.empty()) f.version = r.version;
  if (r.duration_ns > 0) f.duration = DurationText(r.duration_ns);
  if (!r.complete()) f.incomplete = IncompleteText(r);
  return f;
}

void WriteRunList(const std::vector<RunInfo>& runs, std::ostream& out) {
  // The heading is a row like the others, so it takes part in the column widths; its six cells set
  // the size of `width`.
  std::vector<std::vector<std::string>> rows = {
      {"run", "start", "duration", "workers", "requests", "archive"}};
  for (const RunInfo& r : runs) {
    rows.push_back({r.id, SecondText(r.start_ns), DurationText(r.duration_ns),
                    std::to_string(r.workers), r.ended ? std::to_string(r.requests) : "-",
                    r.archive + (r.complete() ? "" : "  (incomplete)")});
  }
  std::vector<size_t> width(6, 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      // Counts to the right, texts to the left.
      const bool right = c >= 2 && c <= 4;
      // Cannot go below zero, since the width is the largest size in the column. The last column
      // gets no padding, which would only be trailing blanks.
      const std::string pad(width[c] - row[c].size(), ' ');
      if (c) line += "  ";
      line += right ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
    }
    out << line << "\n";
  }
}

}  // namespace velmic::report
