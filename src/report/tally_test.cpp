#include "report/tally.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velmic::report {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kT0 = 1766286000LL * kSecond;

// Requests to URL i (0..9): 60 * (i + 1) of them, so that the URLs beyond a
// limit of three hold more than a histogram keeps exactly; every fifth a
// failure, latencies spread over four powers of two.
std::vector<Sample> Samples(std::vector<std::string>& urls) {
  for (int i = 0; i < 10; ++i) urls.push_back("http://h/" + std::to_string(i));
  urls.push_back("http://h/kept");
  std::vector<Sample> out;
  int64_t at = kT0;
  for (size_t u = 0; u < urls.size(); ++u) {
    for (size_t k = 0; k < 60 * (u + 1); ++k) {
      at += 7 * 1000000;
      const int64_t latency = 1000 + static_cast<int64_t>((k * 7919 + u * 104729) % 60000);
      out.push_back({urls[u], k % 5 == 0 ? 0 : (k % 7 == 0 ? 503 : 200), at, at + latency});
    }
  }
  return out;
}

TEST(Tally, UrlsBeyondTheLimitAreOneSetOfExactFigures) {
  std::vector<std::string> urls;
  const std::vector<Sample> samples = Samples(urls);
  Tally capped(kSecond, 3);
  capped.Keep("http://h/kept");
  Tally whole(kSecond, 1000);
  for (const Sample& s : samples) {
    capped.Add(s);
    whole.Add(s);
  }

  std::vector<std::string> rows;
  for (const auto& [url, f] : capped.ByUrl()) rows.push_back(url);
  EXPECT_EQ(rows,
            (std::vector<std::string>{"http://h/0", "http://h/1", "http://h/2", "http://h/kept"}));

  // What the URLs without a row of their own measured, merged from the
  // uncapped tally's own figures, and from the raw latencies.
  Figures want;
  Histogram raw;
  for (const auto& [url, f] : whole.ByUrl()) {
    if (url >= "http://h/3" && url <= "http://h/9") AddFigures(want, *f);
  }
  for (const Sample& s : samples) {
    if (s.url >= "http://h/3" && s.url <= "http://h/9" && s.status != 0) {
      raw.Add(s.end_ns - s.start_ns);
    }
  }
  const Figures& got = capped.other();
  ASSERT_GT(got.latency.count(), Histogram::kExact);
  EXPECT_EQ(got.requests, want.requests);
  EXPECT_EQ(got.failures, want.failures);
  EXPECT_EQ(got.statuses, want.statuses);
  EXPECT_EQ(got.first_start_ns, want.first_start_ns);
  EXPECT_EQ(got.last_end_ns, want.last_end_ns);
  for (double q : {0.0, 0.5, 0.9, 0.99, 0.999, 1.0}) {
    EXPECT_EQ(got.latency.Quantile(q), want.latency.Quantile(q)) << q;
    EXPECT_EQ(got.latency.Quantile(q), raw.Quantile(q)) << q;
  }
  EXPECT_EQ(got.latency.min(), raw.min());
  EXPECT_EQ(got.latency.max(), raw.max());

  // The rows kept and the whole test are as without a limit.
  EXPECT_EQ(capped.total().requests, samples.size());
  EXPECT_EQ(capped.total().latency.Quantile(0.99), whole.total().latency.Quantile(0.99));
  for (const auto& [url, f] : capped.ByUrl()) {
    const auto all = whole.ByUrl();
    for (const auto& [u, g] : all) {
      if (u != url) continue;
      EXPECT_EQ(f->requests, g->requests) << url;
      EXPECT_EQ(f->latency.Quantile(0.9), g->latency.Quantile(0.9)) << url;
    }
  }
  EXPECT_EQ(whole.other().requests, 0u);
}

TEST(Tally, MovedTallyKeepsCountingTheOtherUrls) {
  Tally t(kSecond, 1);
  t.Add({"http://h/a", 200, kT0, kT0 + 10});
  t.Add({"http://h/b", 200, kT0, kT0 + 10});
  Tally moved = std::move(t);
  moved.Add({"http://h/b", 200, kT0, kT0 + 10});
  EXPECT_EQ(moved.other().requests, 2u);
  EXPECT_EQ(moved.ByUrl().size(), 1u);
}

// Kinds are counted per URL and in all; beyond the limit of distinct kinds
// (texts from elsewhere may be anything) they are counted together, and a
// failure without a kind is one of no known kind.
TEST(Tally, ErrorKindsAreCountedWithinTheirLimit) {
  Tally t(kSecond);
  std::vector<std::string> kinds;
  for (size_t i = 0; i < Tally::kMaxErrorKinds + 5; ++i) kinds.push_back("kind " + std::to_string(i));
  for (const std::string& k : kinds) t.Add({"http://h/a", 0, kT0, kT0 + 10, k});
  t.Add({"http://h/b", 0, kT0, kT0 + 10, "kind 0"});
  t.Add({"http://h/b", 0, kT0, kT0 + 10});
  t.Add({"http://h/b", 200, kT0, kT0 + 10, "ignored: a response"});
  t.Add({"http://h/b", 0, kT0, kT0 + 10, "kind 99 beyond the limit"});

  const auto& total = t.total().error_kinds;
  EXPECT_EQ(total.size(), Tally::kMaxErrorKinds + 2);  // the kept, unknown and the rest
  EXPECT_EQ(total.at("kind 0"), 2u);
  EXPECT_EQ(total.at(std::string(kOtherErrorKinds)), 5u + 1u);
  EXPECT_EQ(total.at(std::string(kUnknownErrorKind)), 1u);
  EXPECT_EQ(total.count("ignored: a response"), 0u);
  uint64_t sum = 0;
  for (const auto& [kind, n] : total) sum += n;
  EXPECT_EQ(sum, t.total().failures);

  const auto urls = t.ByUrl();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1].second->error_kinds,
            (std::map<std::string, uint64_t, std::less<>>{{"kind 0", 1},
                                                          {std::string(kUnknownErrorKind), 1},
                                                          {std::string(kOtherErrorKinds), 1}}));
}

}  // namespace
}  // namespace velmic::report
