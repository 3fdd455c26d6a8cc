#include "commands/load_schedule.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <optional>

#include "base/duration.h"

namespace velmic::commands {

namespace {

std::chrono::nanoseconds FromSeconds(long double s) {
  if (!(s < 9e9L)) return std::chrono::nanoseconds::max();  // beyond any test's length
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(s * 1e9L)));
}

}  // namespace

std::string RateProblem(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isdigit(text[0])) {
    return "must be a number of passes per second";
  }
  if (!(v > 0) || v > 1e9) return "must be more than 0 and at most 1000000000";
  return "";
}

Result<Stage> ParseStage(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {{}, Error("not DUR:TARGET (such as 30s:100)")};
  const std::string dur = text.substr(0, colon);
  const std::string target = text.substr(colon + 1);
  Result<int64_t> span = ParseSpan(dur, {.bare_seconds = true});
  if (!span.ok() || span.value < 0) return {{}, Error("not a duration before \":\" (such as 30s)")};
  char* end = nullptr;
  const double v = std::strtod(target.c_str(), &end);
  if (target.empty() || end != target.c_str() + target.size() || !std::isdigit(target[0]) ||
      !(v >= 0) || v > 1e9) {
    return {{}, Error("not a target of 0 to 1000000000 after \":\"")};
  }
  return {{std::chrono::nanoseconds(span.value), v}, {}};
}

std::string StageProblem(const std::string& text) { return ParseStage(text).error.message(); }

double TargetAt(const std::vector<Stage>& stages, std::chrono::nanoseconds t) {
  double from = 0;
  for (const Stage& s : stages) {
    if (t < s.duration) {
      const double f = static_cast<double>(t.count()) / static_cast<double>(s.duration.count());
      return from + (s.target - from) * std::max(0.0, f);
    }
    t -= s.duration;
    from = s.target;
  }
  return from;
}

std::chrono::nanoseconds StagesLength(const std::vector<Stage>& stages) {
  std::chrono::nanoseconds sum{0};
  for (const Stage& s : stages) {
    if (s.duration > std::chrono::nanoseconds::max() - sum) return std::chrono::nanoseconds::max();
    sum += s.duration;
  }
  return sum;
}

Result<Think> ParseThink(const std::string& text) {
  Think t;
  auto span = [](const std::string& s) -> std::optional<std::chrono::nanoseconds> {
    Result<int64_t> v = ParseSpan(s, {.bare_seconds = true});
    if (!v.ok() || v.value < 0) return std::nullopt;
    return std::chrono::nanoseconds(v.value);
  };
  if (text == "recorded" || text.rfind("recorded:", 0) == 0) {
    t.kind = Think::Kind::kRecorded;
    if (text.size() > 8) {
      const std::string speed = text.substr(9);
      char* end = nullptr;
      t.speed = std::strtod(speed.c_str(), &end);
      if (speed.empty() || end != speed.c_str() + speed.size() || !std::isdigit(speed[0]) ||
          !(t.speed > 0) || t.speed > 1e9) {
        return {{}, Error("the speed after \"recorded:\" is not a number above 0")};
      }
    }
    return {t, {}};
  }
  if (const size_t dash = text.find('-'); dash != std::string::npos) {
    auto lo = span(text.substr(0, dash));
    auto hi = span(text.substr(dash + 1));
    if (!lo || !hi || *hi < *lo) return {{}, Error("not MIN-MAX, two durations, MIN <= MAX")};
    t.kind = Think::Kind::kUniform;
    t.min = *lo;
    t.max = *hi;
    return {t, {}};
  }
  auto d = span(text);
  if (!d) return {{}, Error("not recorded[:SPEED], a duration or MIN-MAX")};
  t.kind = Think::Kind::kFixed;
  t.min = t.max = *d;
  return {t, {}};
}

std::string ThinkProblem(const std::string& text) { return ParseThink(text).error.message(); }

std::chrono::nanoseconds PauseBefore(const Think& think, std::chrono::nanoseconds recorded_gap,
                                     bool first, double uniform) {
  if (first) return std::chrono::nanoseconds(0);
  switch (think.kind) {
    case Think::Kind::kNone:
      return std::chrono::nanoseconds(0);
    case Think::Kind::kRecorded:
      if (recorded_gap < kRecordedGapMin) return std::chrono::nanoseconds(0);
      return std::chrono::nanoseconds(static_cast<int64_t>(
          std::llround(static_cast<double>(recorded_gap.count()) / think.speed)));
    case Think::Kind::kFixed:
      return think.min;
    case Think::Kind::kUniform:
      return think.min + std::chrono::nanoseconds(static_cast<int64_t>(
                             std::floor(uniform * static_cast<double>((think.max - think.min).count()))));
  }
  return std::chrono::nanoseconds(0);
}

ArrivalPlan SplitArrivals(double rate, bool poisson, int64_t instances, int64_t instance,
                          int64_t loops, int64_t loop, const std::vector<Stage>& stages) {
  const int64_t k = instances > 0 ? instances : 1;
  const int64_t i = instances > 0 ? instance : 0;
  const int64_t l = loops > 0 ? loops : 1;
  return {.rate = rate, .poisson = poisson, .phase = i + loop * k, .stride = k * l,
          .stages = stages};
}

ArrivalSchedule::ArrivalSchedule(const ArrivalPlan& plan, uint64_t seed)
    : plan_(plan), rng_(seed) {
  // A steady rate is a ramp that jumps to it at once.
  if (plan_.stages.empty()) plan_.stages.push_back({std::chrono::nanoseconds(0), plan_.rate});
}

std::chrono::nanoseconds ArrivalSchedule::TimeOfCount(long double count) {
  const std::vector<Stage>& stages = plan_.stages;
  for (;;) {
    if (stage_ == stages.size()) {
      // Past the last stage: its rate holds.
      if (!(stage_from_ > 0)) return std::chrono::nanoseconds::max();
      return FromSeconds(stage_start_s_ + (count - stage_count_) / stage_from_);
    }
    const Stage& s = stages[stage_];
    const long double d = static_cast<long double>(s.duration.count()) / 1e9L;
    const long double r0 = stage_from_;
    const long double r1 = s.target;
    const long double in_stage = (r0 + r1) / 2 * d;
    const long double x = count - stage_count_;
    if (d > 0 && x < in_stage) {
      // The rate r0 + a t with a = (r1 - r0) / d: the count after t is
      // r0 t + a t^2 / 2; solved for t in the form that loses nothing when
      // a is small.
      const long double a = (r1 - r0) / d;
      const long double root = std::sqrt(std::max(0.0L, r0 * r0 + 2 * a * x));
      const long double t = r0 + root > 0 ? 2 * x / (r0 + root) : 0;
      return FromSeconds(stage_start_s_ + t);
    }
    stage_count_ += in_stage;
    stage_start_s_ += d;
    stage_from_ = s.target;
    ++stage_;
  }
}

std::chrono::nanoseconds ArrivalSchedule::Next() {
  const int64_t n = n_++;
  if (!plan_.poisson) {
    return TimeOfCount(static_cast<long double>(plan_.phase) +
                       static_cast<long double>(n) * static_cast<long double>(plan_.stride));
  }
  if (n == 0) {
    poisson_ = static_cast<long double>(plan_.phase);
  } else {
    // Gaps of one arrival on average, in counts: the ramp's rate turns
    // them into time.
    std::exponential_distribution<double> gap(1.0);
    poisson_ += static_cast<long double>(gap(rng_)) * static_cast<long double>(plan_.stride);
  }
  return TimeOfCount(poisson_);
}

}  // namespace velmic::commands
