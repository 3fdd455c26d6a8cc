#include "commands/load_schedule.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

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

ArrivalPlan SplitArrivals(double rate, bool poisson, int64_t instances, int64_t instance,
                          int64_t loops, int64_t loop) {
  const int64_t k = instances > 0 ? instances : 1;
  const int64_t i = instances > 0 ? instance : 0;
  const int64_t l = loops > 0 ? loops : 1;
  return {.rate = rate, .poisson = poisson, .phase = i + loop * k, .stride = k * l};
}

ArrivalSchedule::ArrivalSchedule(const ArrivalPlan& plan, uint64_t seed)
    : plan_(plan), rng_(seed) {}

std::chrono::nanoseconds ArrivalSchedule::Next() {
  if (!(plan_.rate > 0)) return std::chrono::nanoseconds::max();
  const int64_t n = n_++;
  if (!plan_.poisson) {
    return FromSeconds((static_cast<long double>(plan_.phase) +
                        static_cast<long double>(n) * static_cast<long double>(plan_.stride)) /
                       plan_.rate);
  }
  if (n == 0) {
    poisson_s_ = static_cast<double>(plan_.phase) / plan_.rate;
  } else {
    std::exponential_distribution<double> gap(plan_.rate / static_cast<double>(plan_.stride));
    poisson_s_ += gap(rng_);
  }
  return FromSeconds(poisson_s_);
}

}  // namespace velmic::commands
