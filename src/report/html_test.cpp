#include "report/html.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmic::report {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1767225600LL * 1000000000;

std::string Page(const Tally& t, const RunFacts& run) {
  std::ostringstream out;
  WriteHtml(Summarize(t, kT0, kT0 + 5000 * kMs), run, out);
  return out.str();
}

// The text between `from` and the next `to` after it, "" when absent.
std::string Between(const std::string& s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return "";
  at += from.size();
  return s.substr(at, s.find(to, at) - at);
}

TEST(HtmlPage, HeaderShowsTheRunsFactsOnlyWhenSet) {
  Tally t(1000000000);
  for (int i = 1; i <= 20; ++i) t.Add({"http://h/a", 200, kT0 + i * kMs, kT0 + 2 * i * kMs});
  RunFacts full;
  full.run_id = "20270103T031500Z-a1b2c3";
  full.archive = "shop<1>.har";
  full.archive_sha256 = "9f86d081";
  full.targets = {"http://a.localhost", "http://b.localhost:8080"};
  full.workers = 64;
  full.rate = 250;
  full.version = "0.1.0";
  struct Case {
    const char* name;
    RunFacts run;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"nothing known", {}, {"<tr><th>Test</th>", "<tr><th>Requests</th><td>20, 0 failed (0.0 %)",
                             "<tr><th>Window</th>", "<tr><th>Report by</th><td>velmic "},
       {"<th>Run</th>", "<th>Archive</th>", "<th>Targets</th>", "<th>Workers</th>",
        "<th>Rate asked for</th>", "<th>Run by</th>"}},
      {"everything known", full,
       {"<tr><th>Run</th><td>20270103T031500Z-a1b2c3</td>",
        "<tr><th>Archive</th><td>shop&lt;1&gt;.har (SHA-256 9f86d081)</td>",
        "<tr><th>Targets</th><td>http://a.localhost, http://b.localhost:8080</td>",
        "<tr><th>Workers</th><td>64</td>", "<tr><th>Rate asked for</th><td>250.0 requests/s</td>",
        "<tr><th>Run by</th><td>velmic 0.1.0</td>", "<tr><th>Test</th>"},
       {}},
  };
  for (const Case& c : cases) {
    const std::string header = Between(Page(t, c.run), "<table class=\"facts\"", "</table>");
    ASSERT_FALSE(header.empty()) << c.name;
    for (const auto& p : c.present) EXPECT_NE(header.find(p), std::string::npos) << c.name << ": " << p;
    for (const auto& a : c.absent) EXPECT_EQ(header.find(a), std::string::npos) << c.name << ": " << a;
  }
}

TEST(HtmlPage, ErrorTableHoldsKindsOrTheFailures) {
  Tally failing(1000000000), fine(1000000000), tallied(1000000000);
  for (int i = 0; i < 8; ++i) {
    failing.Add({"http://h/a", i < 3 ? 0 : 200, kT0 + i * kMs, kT0 + (i + 1) * kMs});
    fine.Add({"http://h/a", 200, kT0 + i * kMs, kT0 + (i + 1) * kMs});
    tallied.Add({"http://h/a", i < 3 ? 0 : 200, kT0 + i * kMs, kT0 + (i + 1) * kMs,
                 i == 0 ? "" : i == 1 ? "tls: <expired>" : "connect timeout"});
  }
  RunFacts kinds;
  kinds.errors = {{"connection refused", 2}, {"connect timeout", 1}};
  struct Case {
    const char* name;
    const Tally* tally;
    RunFacts run;
    std::string expected;
  } cases[] = {
      {"kinds unknown", &failing, {},
       "<tr><td>no response</td><td>3</td><td>37.50 %</td></tr>\n"},
      {"kinds known", &failing, kinds,
       "<tr><td>connection refused</td><td>2</td><td>25.00 %</td></tr>\n"
       "<tr><td>connect timeout</td><td>1</td><td>12.50 %</td></tr>\n"},
      {"kinds tallied", &tallied, {},
       "<tr><td>connect timeout</td><td>1</td><td>12.50 %</td></tr>\n"
       "<tr><td>no response</td><td>1</td><td>12.50 %</td></tr>\n"
       "<tr><td>tls: &lt;expired&gt;</td><td>1</td><td>12.50 %</td></tr>\n"},
      {"no failure", &fine, {}, ""},
  };
  for (const Case& c : cases) {
    const std::string page = Page(*c.tally, c.run);
    EXPECT_EQ(Between(page, "<table id=\"errors\"><thead><tr><th>kind</th><th>requests</th>"
                            "<th>of all</th></tr></thead><tbody>\n",
                      "</tbody>"),
              c.expected)
        << c.name;
    EXPECT_EQ(page.find("Every request got a response.") != std::string::npos,
              c.expected.empty())
        << c.name;
  }
}

TEST(HtmlPage, AUrlWithNoResponseGetsANoteAndDashesNotZeros) {
  Tally t(1000000000);
  for (int i = 1; i <= 20; ++i) {
    t.Add({"http://h/a", 200, kT0 + i * kMs, kT0 + i * kMs + i * kMs});
    t.Add({"http://h/down", 0, kT0 + i * kMs, kT0 + 2 * i * kMs});
  }
  const std::string page = Page(t, {});
  EXPECT_NE(page.find("<figure class=\"empty\" id=\"distribution-1\"><figcaption "
                      "class=\"title\">http://h/down</figcaption><p class=\"note\">No latency to "
                      "draw: none of its 20 requests got a response.</p></figure>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("id=\"distribution-0\""), std::string::npos);
  // p50, p90, p95, p99, p99.9, max.
  EXPECT_NE(page.find("<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td>"),
            std::string::npos);
  // 1..20 ms: p95 is the 19th.
  EXPECT_NE(Between(page, "<td class=\"path\">/<wbr>a</td>", "</tr>")
                .find("<td>10.00</td><td>18.00</td><td>19.00</td><td>20.00</td>"),
            std::string::npos)
      << Between(page, "<td class=\"path\">/<wbr>a</td>", "</tr>");
}

}  // namespace
}  // namespace velmic::report
