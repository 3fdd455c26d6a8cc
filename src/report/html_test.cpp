/*
 * Builds small tallies with known numbers, renders them through WriteHtml into a string, and
 * checks the markup for exact fragments. Page does the rendering for the tests here; Between,
 * Figure, XTicks and FirstPoint cut out the part a check is about, so a match elsewhere on the
 * page cannot satisfy it. The expected strings include tags and attributes, so a change to the
 * page's markup must be carried over here even when it looks the same in a browser.
 */
#include "report/html.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velmic::report {
namespace {

// Times are in nanoseconds: kMs is one millisecond, and kT0 is a whole number of seconds from
// which the tests count their requests' starts.
constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1767225600LL * 1000000000;

// The window is fixed at 5 s from kT0, so the requests a test adds are to start within it. The
// facts go through unchanged, and `{}` stands for a run of which nothing is known.
std::string Page(const Tally& t, const RunFacts& run) {
  std::ostringstream out;
  WriteHtml(Summarize(t, kT0, kT0 + 5000 * kMs), run, out);
  return out.str();
}

// The text between `from` and the next `to` after it, "" when absent.
std::string Between(const std::string& s, const std::string& from, const std::string& to) {
  // The search for `to` begins after `from`, so an earlier `to` does no harm. When no `to`
  // follows, the length is larger than what is left and substr stops at the end of the string,
  // giving the rest of it.
  size_t at = s.find(from);
  if (at == std::string::npos) return "";
  at += from.size();
  return s.substr(at, s.find(to, at) - at);
}

// Two runs over one tally: with no facts, the optional rows must be gone, label and all; with
// facts, each value must stand in its own row. The archive name holds `<1>` to show that it is
// escaped, and the rate 250 must come out with one decimal.
TEST(HtmlPage, HeaderShowsTheRunsFactsOnlyWhenSet) {
  Tally t(1000000000);
  // Request i starts i ms after kT0 and ends at 2 * i ms, so its latency is i ms.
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
    // An empty header would pass each of the absence checks below, so the test stops here if the
    // table was not found.
    ASSERT_FALSE(header.empty()) << c.name;
    for (const auto& p : c.present) EXPECT_NE(header.find(p), std::string::npos) << c.name << ": " << p;
    for (const auto& a : c.absent) EXPECT_EQ(header.find(a), std::string::npos) << c.name << ": " << a;
  }
}

// Shares are of all requests, not of the failed ones: with 8 requests of which 3 fail, two refused
// connections are 2 / 8 = 25.00 %. Kinds given in RunFacts are shown as they stand; without them
// the page uses those of the tally, and a failure with no kind becomes "no response".
TEST(HtmlPage, ErrorTableHoldsKindsOrTheFailures) {
  Tally failing(1000000000), fine(1000000000), tallied(1000000000);
  for (int i = 0; i < 8; ++i) {
    // Status 0 marks a request that got no response, here the first three of eight: 3 / 8 = 37.50
    // %.
    failing.Add({"http://h/a", i < 3 ? 0 : 200, kT0 + i * kMs, kT0 + (i + 1) * kMs});
    fine.Add({"http://h/a", 200, kT0 + i * kMs, kT0 + (i + 1) * kMs});
    // Requests 3 to 7 carry "connect timeout" too but were answered with 200, so the expected
    // count of that kind stays at 1, from request 2 alone. The three kinds then tie at one each,
    // and the expected rows are in alphabetical order.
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
    // Between gives "" both for an empty table and for none at all; the check of the sentence
    // below tells a page without failures from one whose table has merely changed its markup.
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

// The unanswered requests are given durations as well, so a page that took these for latencies
// would show figures where the dashes belong.
TEST(HtmlPage, AUrlWithNoResponseGetsANoteAndDashesNotZeros) {
  Tally t(1000000000);
  for (int i = 1; i <= 20; ++i) {
    // Latencies of 1 to 20 ms, one of each, so a percentile is a whole number of milliseconds: p50
    // is the 10th value, p90 the 18th, and p99 the 20th.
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


// The <figure> holding the element of id `id`, "" when absent.
std::string Figure(const std::string& page, const std::string& id) {
  // The closing quote is part of the search, so "distribution-1" does not match "distribution-10".
  // The id may be on the figure itself or on an element inside it: searching backwards from it
  // finds the opening tag either way. The text returned stops short of the closing tag.
  size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  at = page.rfind("<figure", at);
  return page.substr(at, page.find("</figure>", at) - at);
}

// The labels of a chart's x axis, in order.
std::string XTicks(const std::string& svg) {
  // Labels of this axis are told from the chart's other text by their y position and centred
  // anchor, so a change to the chart's height or margins has to be made here too.
  static const std::regex tick("y=\"252.0\" text-anchor=\"middle\">([^<]*)</text>");
  std::string out;
  for (std::sregex_iterator it(svg.begin(), svg.end(), tick), end; it != end; ++it) {
    // A space follows each label, the last one included, which is why the expected strings end in
    // a space.
    out += (*it)[1].str() + " ";
  }
  return out;
}

// The first point of the first polyline of group `name` in `svg`.
std::pair<double, double> FirstPoint(const std::string& svg, const std::string& name) {
  // The opening quote before the name keeps "p50" from matching "baseline p50".
  const size_t g = svg.find("data-name=\"" + name + "\">");
  if (g == std::string::npos) return {-1, -1};
  // The 8 skips `points="` itself. Points are written as "x,y x,y", and stod stops at the first
  // character that is not part of the number, so x ends at the comma and y at what follows it.
  const size_t at = svg.find("points=\"", svg.find("<polyline", g)) + 8;
  return {std::stod(svg.substr(at)), std::stod(svg.substr(svg.find(',', at) + 1))};
}

// A baseline over every chart: over time from its own first request, per
// URL on the latency axis both runs share, the URLs of either run charted.
TEST(HtmlPage, ABaselineIsDrawnOverEveryChart) {
  constexpr int64_t kS = 1000000000;
  Tally run(kS), base(kS);
  // This run: 2 s of /a at 1..20 ms and /new; the baseline, a day earlier
  // and 0.4 s into its second: 4 s of /a at 60 ms, some failing, and /old.
  for (int i = 0; i < 200; ++i) {
    // Starts are 10 ms apart, so 200 requests fill 2 s; i % 20 runs the latencies through 1 to 20
    // ms ten times over.
    const int64_t at = kT0 + i * 10 * kMs;
    run.Add({"http://h/a", 200, at, at + (1 + i % 20) * kMs});
    if (i % 10 == 0) run.Add({"http://h/new", 200, at, at + 5 * kMs});
  }
  // The 0.4 s put the two runs at different places within a clock second, so slots cut on the
  // clock instead of from the first request would not line up.
  const int64_t b0 = kT0 - 86400 * kS + 400 * kMs;
  for (int i = 0; i < 400; ++i) {
    const int64_t at = b0 + i * 10 * kMs;
    // Each eighth request fails, 50 of 400, which gives the baseline's failure chart something to
    // draw.
    base.Add({"http://h/a", i % 8 ? 200 : 0, at, at + 60 * kMs});
    if (i % 10 == 0) base.Add({"http://h/old", 200, at, at + 3 * kMs});
  }
  // RunFacts only points to this summary, so it is a named local that lives until the page is
  // written.
  const Summary base_summary = Summarize(base, b0, b0 + 5 * kS);
  RunFacts facts;
  facts.baseline = &base_summary;
  facts.baseline_id = "b<1>";
  const std::string page = Page(run, facts);

  for (const auto& [id, overlays] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"latency-over-time", {"baseline p50", "baseline p99"}},
           {"requests-over-time", {"baseline total"}},
           {"failures-over-time", {"baseline failed"}}}) {
    const std::string svg = Figure(page, id);
    ASSERT_FALSE(svg.empty()) << id;
    EXPECT_NE(svg.find(">baseline run b&lt;1&gt;</text>"), std::string::npos) << id;
    // The baseline's 4 s (to its last start) widen the time axis.
    EXPECT_EQ(XTicks(svg), "0 0.5 1 1.5 2 2.5 3 3.5 ") << id;
    for (const std::string& o : overlays) {
      EXPECT_NE(svg.find("<g class=\"series overlay\" data-name=\"" + o + "\">"),
                std::string::npos)
          << id << " " << o;
    }
  }
  // Each run's first slot at the same x, whatever its time of day; the
  // baseline's slower p50 above this run's.
  const std::string latency = Figure(page, "latency-over-time");
  const auto [run_x, run_y] = FirstPoint(latency, "p50");
  const auto [base_x, base_y] = FirstPoint(latency, "baseline p50");
  EXPECT_DOUBLE_EQ(run_x, base_x) << latency;
  // SVG's y grows downwards, so the slower baseline has the smaller y.
  EXPECT_LT(base_y, run_y) << latency;

  struct Case {
    const char* url;
    const char* caption;
    bool bars, outline;
  } cases[] = {
      {"http://h/a", "http://h/a", true, true},
      {"http://h/new", "http://h/new (not in the baseline)", true, false},
      {"http://h/old", "http://h/old (baseline only)", false, true},
  };
  // A case's index is also the number in the chart's id, so the cases must stay in the order in
  // which the page draws the URLs.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string svg = Figure(page, "distribution-" + std::to_string(i));
    EXPECT_NE(svg.find("<figcaption class=\"title\">" + std::string(c.caption) + "</figcaption>"),
              std::string::npos)
        << c.url << svg;
    EXPECT_EQ(svg.find("data-name=\"requests\"") != std::string::npos, c.bars) << c.url;
    EXPECT_EQ(svg.find("<g class=\"series overlay\" data-name=\"baseline\">") != std::string::npos,
              c.outline)
        << c.url;
    // One latency axis from this run's fastest to the baseline's 60 ms.
    EXPECT_EQ(XTicks(svg), "1 2 5 10 20 50 ") << c.url;
  }

  // Without a baseline, nothing of one.
  const std::string alone = Page(run, {});
  // These words occur in the overlays' classes, names and captions, so none of them may appear
  // anywhere on the page of a run by itself.
  for (const char* absent : {"overlay", "baseline", "(not in"}) {
    EXPECT_EQ(alone.find(absent), std::string::npos) << absent;
  }
}

}  // namespace
}  // namespace velmic::report
