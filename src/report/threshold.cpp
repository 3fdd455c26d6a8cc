/*
 * Parses conditions such as "p99>250ms" and judges them on a run's summary; a condition that holds
 * means the test fails. ParseThreshold scales the value into the unit the measuring helpers return
 * (nanoseconds, fractions, plain counts), so Judge can compare the two directly. Judge picks the
 * rows a condition covers, measures each alone or against its baseline row, and builds the text
 * along with the verdict; Check keeps the lines of the failed judgements. Judge does not validate,
 * so its thresholds have to come from ParseThreshold: the helpers take an unknown measure or
 * operator for the last case of their chain.
 */
#include "report/threshold.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "report/compare.h"

namespace velmic::report {

namespace {

bool IsLatency(std::string_view m) {
  return m == "p50" || m == "p90" || m == "p95" || m == "p99" || m == "p99.9" || m == "max" ||
         m == "min" || m == "mean";
}

// In nanoseconds. A name not listed falls through to the mean, so callers ask IsLatency first.
double LatencyOf(const Row& r, std::string_view m) {
  if (m == "p50") return static_cast<double>(r.p50);
  if (m == "p90") return static_cast<double>(r.p90);
  // Unlike the others, p95 is computed from the row's latency data, which may be absent and then
  // reads as 0.
  if (m == "p95") return r.latency ? static_cast<double>(r.latency->Quantile(0.95)) : 0;
  if (m == "p99") return static_cast<double>(r.p99);
  if (m == "p99.9") return static_cast<double>(r.p999);
  if (m == "max") return static_cast<double>(r.max);
  if (m == "min") return static_cast<double>(r.min);
  return r.mean;
}

// The measures counted in requests, that may also be given as a percentage.
bool IsCount(std::string_view m) { return m == "failures" || m == "errors"; }

bool Holds(double measured, const std::string& op, double limit) {
  if (op == ">") return measured > limit;
  if (op == ">=") return measured >= limit;
  if (op == "<") return measured < limit;
  return measured <= limit;
}

// The measured value of `t` on one row, and its text.
double Measure(const Threshold& t, const Row& r, std::string* shown) {
  if (IsLatency(t.metric)) {
    double ns = LatencyOf(r, t.metric);
    *shown = t.metric + " = " + FixedText(ns / 1e6, 2) + " ms";
    return ns;
  }
  if (IsCount(t.metric)) {
    const uint64_t n = t.metric == "errors" ? r.errors : r.failures;
    if (t.percent) {
      // A fraction, as the parsed limit is: 5 of 200 gives 0.025, against 0.01 for "1%". A row
      // without requests gives 0 instead of dividing by zero.
      double f = r.requests ? static_cast<double>(n) / static_cast<double>(r.requests) : 0;
      *shown = t.metric + " = " + PercentText(n, r.requests) + " (" + std::to_string(n) + " of " +
               std::to_string(r.requests) + ")";
      return f;
    }
    *shown = t.metric + " = " + std::to_string(n);
    return static_cast<double>(n);
  }
  if (t.metric == "rate") {
    *shown = "rate = " + FixedText(r.rate, 1) + " req/s";
    return r.rate;
  }
  *shown = "requests = " + std::to_string(r.requests);
  // Only "requests" is left here: Judge settles lost, missed and instances before it measures a
  // row.
  return static_cast<double>(r.requests);
}

// The measure of `t` on `r` and on its baseline row `base`, as compared
// (relative change, or percentage points), and the breach's text.
std::optional<double> MeasureChange(const Threshold& t, const Row& r, const Row& base,
                                    std::string* shown) {
  std::string now_text, base_text;
  Threshold plain = t;
  // Counts are compared as shares of the requests, since two runs may differ in size: 3 errors of
  // 20 against 1 of 20 is 15% against 5%.
  plain.percent = IsCount(t.metric);
  const double now = Measure(plain, r, &now_text);
  const double was = Measure(plain, base, &base_text);
  // Cuts "p99 = 10.00 ms" to "10.00 ms"; this relies on " = " being in each text Measure writes.
  const std::string was_text = base_text.substr(base_text.find(" = ") + 3);
  // Points are the plain difference of the two shares: 0.15 - 0.05 = 0.10, shown as "+10.00pp" and
  // compared with 0.05 for a limit of "+5pp".
  if (t.relative == Threshold::Relative::kPoints) {
    *shown = now_text + ", " + (now >= was ? "+" : "") + FixedText((now - was) * 100, 2) +
             "pp on the baseline's " + was_text;
    return now - was;
  }
  // A latency of a row without a response is no figure to compare.
  const bool no_latency =
      IsLatency(t.metric) && (r.requests == r.failures || base.requests == base.failures);
  std::optional<double> d =
      no_latency ? std::nullopt : RelativeChange(std::optional<double>(was), now);
  if (!d) {
    *shown = now_text + ", no latency to compare with the baseline's " + was_text;
    return std::nullopt;
  }
  *shown = now_text + ", " +
           (std::isinf(*d) ? std::string("+inf%")
                           : (*d >= 0 ? "+" : "") + FixedText(*d * 100, 1) + "%") +
           " on the baseline's " + was_text;
  return *d;
}

// Matches the exact text of the URL and returns null when the summary has no such row. The pointer
// is into `s`.
const Row* RowOf(const Summary& s, const std::string& url) {
  for (const Row& r : s.urls) {
    if (r.url == url) return &r;
  }
  return nullptr;
}

}  // namespace

Result<Threshold> ParseThreshold(std::string_view text) {
  Result<Threshold> res;
  Threshold& t = res.value;
  t.text = std::string(text);
  auto fail = [&](const std::string& why) {
    res.error = Error("invalid condition \"" + std::string(text) + "\": " + why);
    return res;
  };
  // The last comparison sign: a URL may hold one, the value never does.
  size_t op_at = text.find_last_of("<>");
  if (op_at == std::string_view::npos) return fail("no comparison (>, >=, <, <=)");
  std::string_view left = text.substr(0, op_at);
  // In "p99>=5ms" the sign is at 3 with "=" after it, so the operator takes two characters and the
  // value starts at 5.
  size_t op_len = op_at + 1 < text.size() && text[op_at + 1] == '=' ? 2 : 1;
  t.op = std::string(text.substr(op_at, op_len));
  std::string_view right = text.substr(op_at + op_len);
  auto trim = [](std::string_view s) { return Trim(s, " "); };
  left = trim(left);
  right = trim(right);
  // The first "@" splits, as no measure holds one; a later one stays in the URL.
  size_t at = left.find('@');
  if (at != std::string_view::npos) {
    t.url = std::string(trim(left.substr(at + 1)));
    left = trim(left.substr(0, at));
    // An empty url stands for the whole test, so "p99@>1s" would be judged on the total if it were
    // let through.
    if (t.url.empty()) return fail("no URL after \"@\"");
  }
  t.metric = std::string(left);
  const bool of_run = t.metric == "lost" || t.metric == "missed" || t.metric == "instances";
  if (!IsLatency(t.metric) && !IsCount(t.metric) && t.metric != "rate" && t.metric != "requests" &&
      !of_run) {
    return fail("unknown measure \"" + t.metric +
                "\" (p50, p90, p95, p99, p99.9, max, min, mean, failures, errors, rate, "
                "requests, lost, missed, instances)");
  }
  if (of_run && !t.url.empty()) return fail(t.metric + " is counted for the whole run only");
  if (right.empty()) return fail("no value");
  // The sign alone makes a value relative: "errors>+1%" is a change, "errors>1%" a share.
  if (right[0] == '+' || right[0] == '-') {
    const bool down = right[0] == '-';
    std::string number(right.substr(1));
    char* end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    std::string unit(end);
    // `!(v >= 0)` also catches NaN, and the upper bound infinity. The digit test refuses what
    // strtod would accept after the sign, such as the second one in "++5%".
    if (end == number.c_str() || !(v >= 0) || v > 1e300 || !std::isdigit(number[0])) {
      return fail("the value is not a number");
    }
    if (of_run) return fail(t.metric + " has no baseline to be relative to");
    if (unit == "%") {
      t.relative = Threshold::Relative::kPercent;
    } else if (unit == "pp" && IsCount(t.metric)) {
      t.relative = Threshold::Relative::kPoints;
    } else {
      return fail(IsCount(t.metric) ? "a value relative to the baseline ends in % or pp"
                                    : "a value relative to the baseline ends in %");
    }
    // Percent and points both become signed fractions: "-5%" is -0.05, "+1pp" is 0.01.
    t.value = (down ? -v : v) / 100;
    return res;
  }
  std::string number(right);
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  // Whatever strtod leaves is the unit, blanks included: "250ms" gives "ms", but "250 ms" gives "
  // ms" and is refused.
  std::string unit(end);
  if (end == number.c_str() || !(v >= 0) || v > 1e300) return fail("the value is not a number");
  if (IsLatency(t.metric)) {
    // Factor to nanoseconds, with -1 marking an unknown unit: "250ms" becomes 2.5e8.
    double scale = unit.empty() || unit == "ms" ? 1e6
                   : unit == "s"                ? 1e9
                   : unit == "us"               ? 1e3
                   : unit == "ns"               ? 1
                                                : -1;
    if (scale < 0) return fail("unknown unit \"" + unit + "\" (ns, us, ms, s)");
    t.value = v * scale;
  } else if (IsCount(t.metric) && unit == "%") {
    // Makes Measure return a share instead of the count, to match the limit.
    t.percent = true;
    t.value = v / 100;
  } else if (!unit.empty()) {
    return fail("unexpected \"" + unit + "\" after the number");
  } else {
    t.value = v;
  }
  return res;
}

namespace {

// A condition met with nothing measured: `line` says why.
Judgement Unmeasured(const Threshold& t, std::string url, std::string line) {
  // `measured` stays false, and the condition fails whatever its operator, so missing data cannot
  // pass as a good result.
  Judgement j;
  // Points into the caller's vector, which has to outlive the judgement.
  j.threshold = &t;
  j.url = std::move(url);
  j.shown = line;
  j.failed = true;
  j.line = t.text + ": " + line;
  return j;
}

}  // namespace

std::vector<Judgement> Judge(const std::vector<Threshold>& thresholds, const Summary& s,
                             const CheckContext& context) {
  std::vector<Judgement> out;
  for (const Threshold& t : thresholds) {
    // These counts come from the context, not from a row, so they are finished here and skip the
    // row code.
    if (t.metric == "lost" || t.metric == "missed" || t.metric == "instances") {
      const bool instances = t.metric == "instances";
      const std::optional<uint64_t>& count = t.metric == "lost" ? context.lost : context.missed;
      const bool known = instances ? context.instances.has_value() : count.has_value();
      if (!known) {
        out.push_back(Unmeasured(t, "",
                                 t.metric + " = unknown (" +
                                     (instances ? context.instances_unknown : context.lost_unknown) +
                                     ")"));
        continue;
      }
      Judgement j;
      j.threshold = &t;
      j.measured = true;
      if (instances) {
        j.value = static_cast<double>(*context.instances);
        j.shown = "instances = " + std::to_string(*context.instances) + " of " +
                  std::to_string(context.instances_expected);
      } else {
        j.value = static_cast<double>(*count);
        j.shown = t.metric + " = " + std::to_string(*count);
      }
      j.failed = Holds(j.value, t.op, t.value);
      if (j.failed) j.line = t.text + ": " + j.shown;
      out.push_back(std::move(j));
      continue;
    }
    std::vector<const Row*> rows;
    if (t.url.empty()) {
      rows.push_back(&s.total);
    } else if (t.url == "*") {
      for (const Row& r : s.urls) rows.push_back(&r);
      // URLs beyond the tally's limit have no figures of their own: they are
      // held to the condition together, so that none of them passes unseen.
      if (s.other.requests > 0) rows.push_back(&s.other);
    } else {
      for (const Row& r : s.urls) {
        if (r.url == t.url) rows.push_back(&r);
      }
      if (rows.empty()) {
        out.push_back(Unmeasured(t, t.url, "no requests to " + t.url));
        continue;
      }
    }
    for (const Row* r : rows) {
      const std::string url = r == &s.other ? kOtherUrls : r->url;
      const std::string where = t.url.empty() ? "" : " (" + url + ")";
      Judgement j;
      j.threshold = &t;
      j.url = url;
      if (t.relative != Threshold::Relative::kNo) {
        if (!context.baseline) {
          out.push_back(Unmeasured(t, url, "no baseline run to compare with"));
          // The baseline is missing for each row alike, so one line stands for the condition, even
          // with "@*".
          break;
        }
        // Like is paired with like: total with total, the other URLs with theirs, a URL by its
        // text.
        const Row* base = r == &s.total   ? &context.baseline->total
                          : r == &s.other ? &context.baseline->other
                                          : RowOf(*context.baseline, r->url);
        if (!base || base->requests == 0) {
          // A URL the baseline did not request has nothing to compare; one
          // named on its own is a breach, as an unrequested URL is.
          if (t.url != "*") {
            out.push_back(Unmeasured(t, url, "no requests to " + r->url + " in the baseline"));
          }
          continue;
        }
        std::optional<double> change = MeasureChange(t, *r, *base, &j.shown);
        j.measured = change.has_value();
        j.value = change.value_or(0);
        // A change that cannot be measured (no responses) is met.
        j.failed = !change || Holds(*change, t.op, t.value);
      } else {
        j.measured = true;
        const double measured = Measure(t, *r, &j.shown);
        // The reported value is in milliseconds or percent, while Holds gets `measured` in the
        // unit of the parsed limit.
        j.value = IsLatency(t.metric) ? measured / 1e6 : t.percent ? measured * 100 : measured;
        j.failed = Holds(measured, t.op, t.value);
      }
      if (j.failed) j.line = t.text + ": " + j.shown + where;
      out.push_back(std::move(j));
    }
  }
  return out;
}

std::vector<Breach> Check(const std::vector<Threshold>& thresholds, const Summary& s,
                          const CheckContext& context) {
  std::vector<Breach> out;
  for (Judgement& j : Judge(thresholds, s, context)) {
    if (j.failed) out.push_back({std::move(j.line)});
  }
  return out;
}

std::vector<Breach> Check(const std::vector<Threshold>& thresholds, const Summary& s) {
  // Without a run record, conditions on lost, missed and instances come out as breaches.
  return Check(thresholds, s, kNoRunContext);
}


}  // namespace velmic::report
