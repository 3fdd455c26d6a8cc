/*
 * Feeds hand-made requests into a Tally, summarizes them and compares the text, JSON and HTML with
 * figures that can be worked out on paper; the later tests parse threshold conditions and check
 * them against the same kind of summary. Known supplies a small mixed test and Many a graded set
 * of URLs with a limit. Times are counted from the fixed kT0, so the output doesn't depend on the
 * clock. Each Tally is a named local because the Summary points into it and would dangle if built
 * from a temporary.
 */
#include "report/summary.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "report/status_set.h"
#include "report/tally.h"
#include "report/threshold.h"

namespace velmic::report {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1766286000LL * 1000000000LL;  // 2025-12-21T03:00:00Z

// 10 requests to h/a at 1..10 ms, one failure and a 404 to g/b, over 2 s.
Tally Known(StatusSet expected = {}) {
  Tally t(1000000000);
  t.Expect(std::move(expected));
  for (int i = 1; i <= 10; ++i) {
    // Request i starts at i * 100 ms and takes i ms, so the first start is at 100 ms. Together
    // with the 404 below, which ends at 2000 ms, that makes the duration 1.90 s.
    t.Add({"http://h/a", 200, kT0 + i * 100 * kMs, kT0 + i * 100 * kMs + i * kMs});
  }
  t.Add({"http://g/b", 0, kT0 + 500 * kMs, kT0 + 530 * kMs, "connection refused"});
  // The only response of this URL, so its 500 ms is the value of each of its latency figures. The
  // failure above it takes 30 ms, which must not show up among them.
  t.Add({"http://g/b", 404, kT0 + 1500 * kMs, kT0 + 2000 * kMs});
  return t;
}

TEST(Summary, TextRowsAreAlignedWithTheKnownFigures) {
  // The total has 11 responses, 1 to 10 ms and 500 ms. Its p50 is the 6th in order, 6.00, p90 the
  // 10th, 10.00, and from p95 on it is the 11th, 500.00; the mean is 555 / 11 = 50.45. With two
  // hosts there is no common origin, so the expected text has no "Server:" line and the column is
  // headed "URL".
  Tally t = Known();
  Summary s = Summarize(t, kT0, kT0 + 3000 * kMs);
  std::ostringstream out;
  WriteText(s, out);
  EXPECT_EQ(out.str(),
            "Window:   2025-12-21T03:00:00Z to 2025-12-21T03:00:03Z\n"
            "Test:     2025-12-21T03:00:00.1Z to 2025-12-21T03:00:02Z (1.90 s),\n"
            "          12 requests, 6.3 req/s\n"
            "Latency in ms from each request's start to its end; failed requests left out.\n"
            "Errors:   no response (failed) or a status outside 200-399\n"
            "\n"
            "URL         requests errors failed req/s\n"
            "http://g/b         2      2      1   1.1\n"
            "  status failed: 1, 404: 1; errors 100.00%, failed 50.00%\n"
            "http://h/a        10      0      0   5.3\n"
            "  status 200: 10; errors 0.00%, failed 0.00%\n"
            "total             12      2      1   6.3\n"
            "  status failed: 1, 200: 10, 404: 1; errors 16.67%, failed 8.33%\n"
            "\n"
            "URL            p50    p90    p95    p99  p99.9    max   mean\n"
            "http://g/b  500.00 500.00 500.00 500.00 500.00 500.00 500.00\n"
            "http://h/a    5.00   9.00  10.00  10.00  10.00  10.00   5.50\n"
            "total         6.00  10.00 500.00 500.00 500.00 500.00  50.45\n"
            "\n"
            "Failure             count share\n"
            "connection refused      1 8.33%\n");
}

TEST(Summary, OneServerIsNamedOnceAndLongUrlsAreShortenedInTheMiddle) {
  Tally one(1000000000);
  // Both URLs share scheme, host and port, so the port belongs to the server line and the rows
  // begin at the path.
  one.Add({"http://h.localhost:8080/a", 200, kT0, kT0 + kMs});
  one.Add({"http://h.localhost:8080/b?x=1", 200, kT0, kT0 + kMs});
  std::ostringstream paths;
  WriteText(Summarize(one, kT0, kT0 + kMs), paths);
  EXPECT_NE(paths.str().find("Server:   http://h.localhost:8080\n"), std::string::npos)
      << paths.str();
  EXPECT_NE(paths.str().find("\nPath   "), std::string::npos) << paths.str();
  EXPECT_NE(paths.str().find("\n/b?x=1 "), std::string::npos) << paths.str();

  Tally t(1000000000);
  // 70 characters, while the seven latency columns take 37 of the 80 with their blanks and leave
  // 43 for a label. ShortenMiddle then keeps 20 characters at each end. The second URL is on
  // another host, which keeps the labels from being reduced to paths.
  const std::string url = "https://www.example.localhost/a/very/long/path/to/some/resource.js?v=1";
  t.Add({url, 200, kT0, kT0 + kMs});
  t.Add({"https://other.localhost/", 200, kT0, kT0 + kMs});
  std::ostringstream out;
  WriteText(Summarize(t, kT0, kT0 + kMs), out);
  std::istringstream lines(out.str());
  std::string line;
  // Without this flag the loop would pass even if no line began with the long URL.
  bool seen = false;
  while (std::getline(lines, line)) {
    if (line.rfind("https://ww", 0) == 0) {
      seen = true;
      EXPECT_LE(line.size(), 80u) << line;
      EXPECT_NE(line.find("..."), std::string::npos) << line;
      // The blank after the tail shows that the end of the URL survived and that the cut label
      // ends there.
      EXPECT_NE(line.find(".js?v=1 "), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(seen) << out.str();
}

TEST(Summary, JsonHoldsEveryFigureAndFullUrls) {
  Tally t = Known();
  std::ostringstream out;
  WriteJson(Summarize(t, kT0, kT0 + 3000 * kMs), out);
  const std::string json = out.str();
  for (const char* piece :
       {"\"window\": {\"from\": \"2025-12-21T03:00:00Z\", \"to\": \"2025-12-21T03:00:03Z\"}",
        "\"duration_s\": 1.900000", "\"url\": \"http://h/a\"", "\"url\": \"http://g/b\"", "\"statuses\": {\"0\": 1, \"404\": 1}",
        "\"latency_ms\": {\"min\": 1.00, \"mean\": 5.500, \"p50\": 5.00, \"p90\": 9.00, "
        "\"p95\": 10.00, \"p99\": 10.00, \"p99.9\": 10.00, \"max\": 10.00}",
        "{\n  \"format\": 1,\n", "\"error_kinds\": {\"connection refused\": 1},\n",
        "\"requests\": 12", "\"failures\": 1"}) {
    EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
  }
}

// Every condition with what it measured and its verdict: one entry per row
// it applies to, and one unmeasured when its URL was not requested.
TEST(Summary, JsonJudgesEveryCondition) {
  Tally t = Known();
  std::vector<Threshold> conditions;
  for (const char* text : {"p95>1s", "errors>10%", "max@*>100ms", "p50@http://x/>1ms"}) {
    conditions.push_back(ParseThreshold(text).value);
  }
  std::ostringstream out;
  WriteJson(Summarize(t, kT0, kT0 + 3000 * kMs), out, conditions);
  // The searched text starts at the end of "urls" and runs to the end of the document, so it also
  // fixes the place of "thresholds" as the last member. Latencies are measured in milliseconds and
  // shares in percent.
  EXPECT_NE(
      out.str().find(
          "\n  ],\n  \"thresholds\": [\n"
          "    {\"condition\": \"p95>1s\", \"url\": null, \"measured\": 500.000, \"shown\": "
          "\"p95 = 500.00 ms\", \"passed\": true},\n"
          "    {\"condition\": \"errors>10%\", \"url\": null, \"measured\": 16.667, \"shown\": "
          "\"errors = 16.67% (2 of 12)\", \"passed\": false},\n"
          "    {\"condition\": \"max@*>100ms\", \"url\": \"http://g/b\", \"measured\": 500.000, "
          "\"shown\": \"max = 500.00 ms\", \"passed\": false},\n"
          "    {\"condition\": \"max@*>100ms\", \"url\": \"http://h/a\", \"measured\": 10.000, "
          "\"shown\": \"max = 10.00 ms\", \"passed\": true},\n"
          "    {\"condition\": \"p50@http://x/>1ms\", \"url\": \"http://x/\", \"measured\": "
          "null, \"shown\": \"no requests to http://x/\", \"passed\": false}\n"
          "  ]\n}\n"),
      std::string::npos)
      << out.str();
  // Without conditions, no such member.
  std::ostringstream none;
  WriteJson(Summarize(t, kT0, kT0 + 3000 * kMs), none);
  EXPECT_EQ(none.str().find("thresholds"), std::string::npos);
}

TEST(Summary, ErrorsAreFailuresAndTheStatusesNotExpected) {
  struct Case {
    const char* name;
    const char* expected;  // "" for the default
    uint64_t total_errors;
    uint64_t b_errors;  // of http://g/b: a failure and a 404
  };
  const std::vector<Case> cases = {
      {"default: a 404 is an error", "", 2, 2},
      {"404 expected: only the failure", "200-299,404", 1, 1},
      {"only 404 expected: every 200 too", "404", 11, 1},
  };
  for (const Case& c : cases) {
    Tally t = Known(*c.expected ? ParseStatusSet(c.expected).value : StatusSet());
    Summary s = Summarize(t, kT0, kT0 + 3000 * kMs);
    EXPECT_EQ(s.total.failures, 1u) << c.name;
    EXPECT_EQ(s.total.errors, c.total_errors) << c.name;
    ASSERT_EQ(s.urls.size(), 2u) << c.name;
    EXPECT_EQ(s.urls[0].errors, c.b_errors) << c.name;
    EXPECT_EQ(s.urls[1].errors, c.total_errors - c.b_errors) << c.name;

    std::ostringstream json;
    WriteJson(s, json);
    // Four blanks before "errors" match the total alone: the rows of "urls" are indented by six.
    EXPECT_NE(json.str().find("    \"failures\": 1,\n    \"errors\": " +
                              std::to_string(c.total_errors) + ",\n"),
              std::string::npos)
        << c.name << "\n"
        << json.str();
    std::ostringstream text;
    WriteText(s, text);
    const std::string list = *c.expected ? c.expected : "200-399";
    EXPECT_NE(text.str().find("a status outside " + list + "\n"), std::string::npos)
        << c.name << "\n"
        << text.str();
    // The error share follows the case, 16.67%, 8.33% or 91.67%, while the failed share stays at 1
    // of 12 whatever statuses are expected.
    EXPECT_NE(text.str().find("; errors " + PercentText(c.total_errors, 12) + ", failed 8.33%\n"),
              std::string::npos)
        << c.name << "\n"
        << text.str();
    std::ostringstream page;
    WriteHtml(s, page);
    // The page names the server above its paths.
    EXPECT_NE(page.str().find("<td class=\"path\">/<wbr>b</td><td>2</td><td>" +
                              std::to_string(c.b_errors) + "</td><td>1</td>"),
              std::string::npos)
        << c.name;
  }
}

TEST(Summary, NoRequestsAreDatedByTheWindow) {
  Tally t(1000000000);
  std::ostringstream json;
  // Both times fall back to the start of the window, not to its end, so the duration is 0 although
  // the window is 3 s long.
  WriteJson(Summarize(t, kT0, kT0 + 3000 * kMs), json);
  EXPECT_NE(json.str().find("\"first_start\": \"2025-12-21T03:00:00Z\",\n  \"last_end\": "
                            "\"2025-12-21T03:00:00Z\",\n  \"duration_s\": 0.000000,"),
            std::string::npos)
      << json.str();
  EXPECT_NE(json.str().find("\"requests\": 0,\n    \"failures\": 0,\n    \"errors\": 0,"),
            std::string::npos)
      << json.str();
}

// Every line of `text`.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Summary, TextRowsOfHostileUrlsStayOneAlignedLineEach) {
  Tally t(1000000000);
  // Added out of order on purpose of the labels below: sorted by bytes, the line feed (0x0a) comes
  // before "a" and "c". The bytes C2 9B are one control character in UTF-8, so they tell code
  // points from bytes in the width checks.
  t.Add({"http://h/a\nb", 200, kT0, kT0 + kMs});
  t.Add({"http://h/c\x1b[2J\xc2\x9b", 200, kT0, kT0 + kMs});
  t.Add({"http://h/\n", 200, kT0, kT0 + kMs});
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> labels;  // the rows' first column, in order
  };
  const std::vector<Case> cases = {
      {"file or pipe: line feeds shown, other bytes kept",
       false,
       {"/\\x0a ", "/a\\x0ab ", "/c\x1b[2J\xc2\x9b "}},
      {"terminal: every control shown", true, {"/\\x0a ", "/a\\x0ab ", "/c\\x1b[2J\\xc2\\x9b "}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    WriteText(Summarize(t, kT0, kT0 + kMs), out, 80, c.terminal);
    const std::vector<std::string> lines = LinesOf(out.str());
    // Six header lines (the test's wrapped) and a blank, the head, two
    // lines per URL and the total's two; a blank, the latencies' head, a
    // line per URL and the total's.
    ASSERT_EQ(lines.size(), 8u + 2 * 3 + 2 + 2 + 3 + 1) << c.name << "\n" << out.str();
    EXPECT_EQ(lines[3], "Server:   http://h") << c.name;
    for (size_t i = 0; i < c.labels.size(); ++i) {
      const std::string& row = lines[8 + 2 * i];
      EXPECT_EQ(row.rfind(c.labels[i], 0), 0u) << c.name << ": " << row;
      // Compared in code points with the head of the table: a label measured in bytes, or measured
      // before it was escaped, would shift the figures of its row.
      EXPECT_EQ(RuneCount(row), RuneCount(lines[7])) << c.name << ": " << row;
      EXPECT_EQ(lines[9 + 2 * i], "  status 200: 1; errors 0.00%, failed 0.00%") << c.name;
      const std::string& latency = lines[18 + i];
      EXPECT_EQ(latency.rfind(c.labels[i], 0), 0u) << c.name << ": " << latency;
      EXPECT_EQ(RuneCount(latency), RuneCount(lines[17])) << c.name << ": " << latency;
    }
    if (c.terminal) {
      EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << c.name;
    }
  }
}

// Every line within 80 columns, whatever is long: the test's line, URLs on
// several servers, a long list of statuses, a long kind, a long list of
// expected statuses.
TEST(Summary, EveryTextLineFitsTheWidth) {
  Tally t(1000000000);
  std::string list;
  // Gives "200,201,...,239", 159 characters, which alone is wider than the page and has to be
  // shortened in the "Errors:" line.
  for (int code = 200; code < 240; ++code) list += (list.empty() ? "" : ",") + std::to_string(code);
  t.Expect(ParseStatusSet(list).value);
  const std::string long_url =
      "https://www.example.localhost/a/very/long/path/to/some/resource.js?v=1&and=more&more=yes";
  for (int code = 200; code < 260; ++code) {
    // Sixty different statuses make a list that must wrap. The latencies need nine characters
    // each, as in 123456.00, so seven columns with their blanks take 71 of 80 and a label is down
    // to 9. A URL that fitted the count table alone would push the latency table past the edge.
    t.Add({long_url, code, kT0, kT0 + 123456 * kMs});
  }
  // A second host keeps the URLs whole. Its one request failed, which also puts a row of dashes
  // and a kind wider than the page into the output.
  t.Add({"http://other.localhost/", 0, kT0 + 1000, kT0 + 2000,
         "a kind of failure whose text goes on and on, longer than any column could hold"});
  std::ostringstream out;
  WriteText(Summarize(t, kT0, kT0 + 200000 * kMs), out);
  size_t lines = 0;
  for (const std::string& line : LinesOf(out.str())) {
    EXPECT_LE(RuneCount(line), 80u) << line << "\n" << out.str();
    ++lines;
  }
  // Guards the loop above, which would pass on empty output.
  EXPECT_GT(lines, 20u) << out.str();
  EXPECT_NE(out.str().find("\n    "), std::string::npos) << out.str();  // a wrapped status list
}

// URLs 0..n-1 under a limit of `limit`: URL i has i + 1 requests.
Tally Many(size_t n, size_t limit) {
  Tally t(1000000000, limit);
  for (size_t i = 0; i < n; ++i) {
    char url[32];
    // Five digits with leading zeros, so that byte order and numeric order are the same.
    std::snprintf(url, sizeof url, "http://h/%05zu", i);
    for (size_t k = 0; k <= i; ++k) {
      // The first request of each URL fails and the others take i ms each, so latency grows with
      // i. URL 0 has just the failure and therefore no latency. The last end is at 2 * (n - 1) ms.
      t.Add({url, k == 0 ? 0 : 200, kT0 + static_cast<int64_t>(k) * kMs,
             kT0 + static_cast<int64_t>(k + i) * kMs});
    }
  }
  return t;
}

TEST(Summary, UrlsBeyondTheLimitAreOneRowInEveryForm) {
  // URLs 0 to 2 have rows of their own; URLs 3 and 4, with 4 and 5 requests and one failure each,
  // are merged.
  Tally t = Many(5, 3);
  Summary s = Summarize(t, kT0, kT0 + 10 * kMs);
  ASSERT_EQ(s.urls.size(), 3u);
  EXPECT_EQ(s.other.requests, 4u + 5u);
  EXPECT_EQ(s.other.failures, 2u);

  std::ostringstream text;
  WriteText(s, text);
  const std::vector<std::string> lines = LinesOf(text.str());
  // Without a common server named: the other URLs' origins are unknown.
  EXPECT_EQ(text.str().find("Server:"), std::string::npos) << text.str();
  // Five header lines (the test's wrapped) and a blank, two tables of five
  // rows, the kinds.
  ASSERT_EQ(lines.size(), 5u + 1 + (1 + 2 * 5) + (2 + 5) + (2 + 1)) << text.str();
  EXPECT_EQ(lines[6].rfind("URL   ", 0), 0u) << text.str();
  // The last request ends at 8 ms and the first starts at 0, so the rates are 9 / 0.008 = 1125 and
  // 15 / 0.008 = 1875.
  EXPECT_EQ(lines[13], "other URLs             9      2      2 1125.0") << text.str();
  EXPECT_EQ(lines[14], "  status failed: 2, 200: 7; errors 22.22%, failed 22.22%") << text.str();
  EXPECT_EQ(lines[15], "total                 15      5      5 1875.0") << text.str();
  // A URL without a single response has no latency to show.
  EXPECT_EQ(lines[19], "http://h/00000     -    -    -    -     -    -    -") << text.str();
  // Seven responses, three of 3 ms and four of 4 ms: the 4th in order is already 4.00, and the
  // mean is 25 / 7 = 3.57.
  EXPECT_EQ(lines[22], "other URLs      4.00 4.00 4.00 4.00  4.00 4.00 3.57") << text.str();

  std::ostringstream json;
  WriteJson(s, json);
  EXPECT_NE(json.str().find("\n  ],\n  \"other_urls\": {\n    \"requests\": 9,\n    \"failures\": "
                            "2,\n    \"errors\": 2,"),
            std::string::npos)
      << json.str();
  EXPECT_EQ(json.str().substr(json.str().size() - 4), "}\n}\n");

  // Below the limit, no such row anywhere.
  Tally few = Many(3, 3);
  Summary f = Summarize(few, kT0, kT0 + 10 * kMs);
  std::ostringstream few_text, few_json, few_page;
  WriteText(f, few_text);
  WriteJson(f, few_json);
  WriteHtml(f, few_page);
  EXPECT_EQ(few_text.str().find("other"), std::string::npos);
  EXPECT_EQ(few_json.str().find("other"), std::string::npos);
  EXPECT_EQ(few_page.str().find("other"), std::string::npos);
  EXPECT_EQ(few_json.str().substr(few_json.str().size() - 7), "\n  ]\n}\n");
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(Html, PageShowsTheUrlsWithTheMostRequestsAndOneRowForTheRest) {
  // 1200 URLs, of which the tally keeps 0 to 1149 apart. The page merges two groups into its last
  // row: the 50 the tally had merged already and the 150 with the fewest requests among the rest.
  const size_t n = kPageUrls + 200;
  Tally t = Many(n, n - 50);  // the last 50 beyond the tally's limit too
  Summary s = Summarize(t, kT0, kT0 + 10 * kMs);
  std::ostringstream page;
  WriteHtml(s, page);
  const std::string html = page.str();
  // One server, named once; the rows hold paths.
  EXPECT_NE(html.find("<p class=\"note\" id=\"server\">Server: http://h</p>"), std::string::npos);
  EXPECT_EQ(Count(html, "<tr><td class=\"path\">"), kPageUrls);
  EXPECT_EQ(Count(html, "<figure>"), 3 + kPageCharts);
  // URL i has i + 1 requests: the top ones are the last URLs (those beyond
  // the tally's limit have no row of their own), the least are merged.
  char path[32];
  // n - 51 is 1149, the URL with the most requests among those kept apart. Taking kPageUrls off
  // gives 149, the first that must be missing from the table; the URLs shown are 150 to 1149.
  std::snprintf(path, sizeof path, "/<wbr>%05zu", n - 51);
  EXPECT_NE(html.find(std::string("<tr><td class=\"path\">") + path + "</td>"), std::string::npos);
  std::snprintf(path, sizeof path, "/<wbr>%05zu", n - 51 - kPageUrls);
  EXPECT_EQ(html.find(std::string("<tr><td class=\"path\">") + path + "</td>"), std::string::npos);
  // URLs 0..149 and the 50 beyond the limit: (1 + ... + 150) + (1151 + ... + 1200).
  const uint64_t rest = 150 * 151 / 2 + (1151 + 1200) * 50 / 2;
  EXPECT_NE(html.find("<tr class=\"other\"><td class=\"path\">other URLs</td><td>" +
                      std::to_string(rest) + "</td><td>200</td>"),
            std::string::npos);
  EXPECT_NE(html.find("The 1000 URLs with the most requests have rows of their own"),
            std::string::npos);
  // URL i's latencies are i + 1 .. 2i ms: the highest p99 are the last URLs
  // with figures of their own.
  EXPECT_NE(html.find("The 20 URLs with the highest p99 of 1150; the others are in the table only."),
            std::string::npos);
  // The charts follow p99, which is highest for the largest i: 1149 down to 1130 are drawn, and
  // 1129 is the first that is not.
  char url[32];
  std::snprintf(url, sizeof url, "http://h/%05zu", n - 51);
  EXPECT_NE(html.find(std::string("aria-label=\"") + url + "\""), std::string::npos);
  std::snprintf(url, sizeof url, "http://h/%05zu", n - 51 - (kPageCharts - 1));
  EXPECT_NE(html.find(std::string("aria-label=\"") + url + "\""), std::string::npos);
  std::snprintf(url, sizeof url, "http://h/%05zu", n - 51 - kPageCharts);
  EXPECT_EQ(html.find(std::string("aria-label=\"") + url + "\""), std::string::npos);
}

TEST(Threshold, ParsesConditions) {
  struct Case {
    const char* text;
    const char* metric;
    const char* url;
    const char* op;
    double value;
    bool percent;
  } cases[] = {
      {"p99>250ms", "p99", "", ">", 250e6, false},
      {"p99.9 >= 1.5s", "p99.9", "", ">=", 1.5e9, false},
      {"p50<800us", "p50", "", "<", 800e3, false},
      {"max>20", "max", "", ">", 20e6, false},
      {"failures>1%", "failures", "", ">", 0.01, true},
      {"failures>=3", "failures", "", ">=", 3, false},
      {"errors>1%", "errors", "", ">", 0.01, true},
      {"errors@*>=2", "errors", "*", ">=", 2, false},
      {"rate<100", "rate", "", "<", 100, false},
      {"p90@http://h/a?x=1>100ms", "p90", "http://h/a?x=1", ">", 100e6, false},
      {"max@*>2s", "max", "*", ">", 2e9, false},
  };
  // Times are stored in nanoseconds, and a bare number for a latency means milliseconds: "max>20"
  // gives 20e6. A percentage is stored as a fraction with `percent` set, so 1% is 0.01, while
  // "failures>=3" stays a count. The "=" inside a URL's query must not be taken for part of the
  // operator.
  for (const auto& c : cases) {
    Result<Threshold> t = ParseThreshold(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error.message();
    EXPECT_EQ(t.value.metric, c.metric) << c.text;
    EXPECT_EQ(t.value.url, c.url) << c.text;
    EXPECT_EQ(t.value.op, c.op) << c.text;
    EXPECT_DOUBLE_EQ(t.value.value, c.value) << c.text;
    EXPECT_EQ(t.value.percent, c.percent) << c.text;
  }
  // Each text has one defect, such as a missing operator or value, an unknown metric or unit, a
  // unit that doesn't suit the metric, an empty URL after "@" or a negative time.
  for (const char* bad : {"", "p99", "p99>", "p98>1ms", "p99>abc", "p99>1min", "failures>1ms",
                          "rate>5%", "p99@>1ms", "p99>-1ms", "errors>1ms", "error>1"}) {
    EXPECT_FALSE(ParseThreshold(bad).ok()) << bad;
  }
}

TEST(Threshold, ReportsEachBreachWithTheMeasuredValue) {
  Tally t = Known();
  Summary s = Summarize(t, kT0, kT0 + 3000 * kMs);
  std::vector<Threshold> ts;
  for (const char* c :
       {"p99>250ms", "p50>250ms", "failures>5%", "failures>10%", "errors>10%", "errors>20%",
        "errors@*>=2", "max@*>9ms", "p90@http://h/a>=9ms", "p50@http://h/zzz>1ms", "rate<10"}) {
    ts.push_back(ParseThreshold(c).value);
  }
  std::vector<Breach> got = Check(ts, s);
  std::vector<std::string> lines;
  for (const auto& b : got) lines.push_back(b.line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "p99>250ms: p99 = 500.00 ms",
                       "failures>5%: failures = 8.33% (1 of 12)",
                       "errors>10%: errors = 16.67% (2 of 12)",
                       "errors@*>=2: errors = 2 (http://g/b)",
                       "max@*>9ms: max = 500.00 ms (http://g/b)",
                       "max@*>9ms: max = 10.00 ms (http://h/a)",
                       "p90@http://h/a>=9ms: p90 = 9.00 ms (http://h/a)",
                       "p50@http://h/zzz>1ms: no requests to http://h/zzz",
                       "rate<10: rate = 6.3 req/s",
                   }));
}

TEST(Threshold, EachUrlConditionHoldsTheOtherUrlsTogether) {
  Tally t(1000000000, 1);
  t.Keep("http://h/kept");
  t.Add({"http://h/a", 200, kT0, kT0 + 1 * kMs});
  t.Add({"http://h/b", 200, kT0, kT0 + 30 * kMs});
  t.Add({"http://h/c", 200, kT0, kT0 + 2 * kMs});
  t.Add({"http://h/kept", 200, kT0, kT0 + 20 * kMs});
  Summary s = Summarize(t, kT0, kT0 + 3000 * kMs);
  std::vector<Threshold> ts;
  for (const char* c : {"max@*>10ms", "max@http://h/kept>10ms", "max@http://h/c>1ms"}) {
    ts.push_back(ParseThreshold(c).value);
  }
  std::vector<std::string> lines;
  for (const auto& b : Check(ts, s)) lines.push_back(b.line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "max@*>10ms: max = 20.00 ms (http://h/kept)",
                       "max@*>10ms: max = 30.00 ms (other URLs)",
                       "max@http://h/kept>10ms: max = 20.00 ms (http://h/kept)",
                       "max@http://h/c>1ms: no requests to http://h/c",
                   }));
}

}  // namespace
}  // namespace velmic::report
