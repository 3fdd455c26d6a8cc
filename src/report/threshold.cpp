#include "report/threshold.h"

#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"

namespace velmic::report {

namespace {

bool IsLatency(std::string_view m) {
  return m == "p50" || m == "p90" || m == "p95" || m == "p99" || m == "p99.9" || m == "max" ||
         m == "min" || m == "mean";
}

double LatencyOf(const Row& r, std::string_view m) {
  if (m == "p50") return static_cast<double>(r.p50);
  if (m == "p90") return static_cast<double>(r.p90);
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
  return static_cast<double>(r.requests);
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
  size_t op_len = op_at + 1 < text.size() && text[op_at + 1] == '=' ? 2 : 1;
  t.op = std::string(text.substr(op_at, op_len));
  std::string_view right = text.substr(op_at + op_len);
  auto trim = [](std::string_view s) { return Trim(s, " "); };
  left = trim(left);
  right = trim(right);
  size_t at = left.find('@');
  if (at != std::string_view::npos) {
    t.url = std::string(trim(left.substr(at + 1)));
    left = trim(left.substr(0, at));
    if (t.url.empty()) return fail("no URL after \"@\"");
  }
  t.metric = std::string(left);
  if (!IsLatency(t.metric) && !IsCount(t.metric) && t.metric != "rate" && t.metric != "requests") {
    return fail("unknown measure \"" + t.metric +
                "\" (p50, p90, p95, p99, p99.9, max, min, mean, failures, errors, rate, "
                "requests)");
  }
  if (right.empty()) return fail("no value");
  std::string number(right);
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  std::string unit(end);
  if (end == number.c_str() || !(v >= 0) || v > 1e300) return fail("the value is not a number");
  if (IsLatency(t.metric)) {
    double scale = unit.empty() || unit == "ms" ? 1e6
                   : unit == "s"                ? 1e9
                   : unit == "us"               ? 1e3
                   : unit == "ns"               ? 1
                                                : -1;
    if (scale < 0) return fail("unknown unit \"" + unit + "\" (ns, us, ms, s)");
    t.value = v * scale;
  } else if (IsCount(t.metric) && unit == "%") {
    t.percent = true;
    t.value = v / 100;
  } else if (!unit.empty()) {
    return fail("unexpected \"" + unit + "\" after the number");
  } else {
    t.value = v;
  }
  return res;
}

std::vector<Judgement> Judge(const std::vector<Threshold>& thresholds, const Summary& s) {
  std::vector<Judgement> out;
  for (const Threshold& t : thresholds) {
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
        Judgement j;
        j.threshold = &t;
        j.url = t.url;
        j.shown = "no requests to " + t.url;
        j.failed = true;
        j.line = t.text + ": " + j.shown;
        out.push_back(std::move(j));
        continue;
      }
    }
    for (const Row* r : rows) {
      Judgement j;
      j.threshold = &t;
      j.url = r == &s.other ? kOtherUrls : r->url;
      j.measured = true;
      const double measured = Measure(t, *r, &j.shown);
      j.value = IsLatency(t.metric) ? measured / 1e6 : t.percent ? measured * 100 : measured;
      j.failed = Holds(measured, t.op, t.value);
      std::string where = t.url.empty() ? "" : " (" + j.url + ")";
      if (j.failed) j.line = t.text + ": " + j.shown + where;
      out.push_back(std::move(j));
    }
  }
  return out;
}

std::vector<Breach> Check(const std::vector<Threshold>& thresholds, const Summary& s) {
  std::vector<Breach> out;
  for (Judgement& j : Judge(thresholds, s)) {
    if (j.failed) out.push_back({std::move(j.line)});
  }
  return out;
}

}  // namespace velmic::report
