#include "report/chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace velmic::report {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kS = 1000000000;
constexpr int64_t kT0 = 1767225600LL * kS;  // a whole second

// Requests every `every` from `start` for `span`, each taking 1 ms.
void Steady(Tally& t, int64_t start, int64_t span, int64_t every) {
  for (int64_t at = start; at < start + span; at += every) {
    t.Add({"http://h/a", 200, at, at + kMs});
  }
}

TEST(TimeSlots, CountFromTheFirstRequestAndEndWithTheTest) {
  struct Case {
    const char* name;
    int64_t start, span;
    // Expected: slots, the last one's end (s since the first request),
    // whether a short last slot was left out, and its requests.
    size_t slots;
    double last_end;
    bool left_out;
    uint64_t left_out_requests;
  } cases[] = {
      // Whole seconds of the clock would make 5 slots, the first and last
      // partial; from the first request there are 3 whole ones and 40 ms.
      {"0.7 s into a second, 3.04 s", kT0 + 700 * kMs, 3050 * kMs, 3, 3.0, true, 5},
      {"partial last slot kept", kT0 + 700 * kMs, 3500 * kMs, 4, 3.49, false, 0},
      {"exact seconds", kT0, 3000 * kMs, 3, 2.99, false, 0},
      {"shorter than a tenth of a slot alone", kT0 + 300 * kMs, 20 * kMs, 1, 0.011, false, 0},
  };
  for (const Case& c : cases) {
    Tally t(kS);
    Steady(t, c.start, c.span, 10 * kMs);
    const TimeSlots ts = SlotsOf(t);
    ASSERT_EQ(ts.slots.size(), c.slots) << c.name;
    EXPECT_EQ(ts.slot_s, 1.0) << c.name;
    for (size_t i = 0; i < ts.slots.size(); ++i) {
      EXPECT_NEAR(ts.slots[i].x0, static_cast<double>(i), 1e-9) << c.name << " slot " << i;
      if (i + 1 < ts.slots.size()) {
        EXPECT_NEAR(ts.slots[i].x1, static_cast<double>(i + 1), 1e-9) << c.name << " slot " << i;
        ASSERT_NE(ts.slots[i].slot, nullptr) << c.name;
        // 10 ms apart: a whole slot holds 100.
        EXPECT_EQ(ts.slots[i].slot->by_class[2], 100u) << c.name << " slot " << i;
      }
    }
    EXPECT_NEAR(ts.slots.back().x1, c.last_end, 1e-9) << c.name;
    EXPECT_EQ(ts.left_out, c.left_out) << c.name;
    EXPECT_EQ(ts.left_out_requests, c.left_out_requests) << c.name;
  }
}

TEST(TimeSlots, ARequestAddedLaterThatStartedFirstWidensTheFirstSlot) {
  Tally t(kS);
  // Results come in the order they ended: the first added need not have
  // started first.
  t.Add({"http://h/a", 200, kT0 + 500 * kMs, kT0 + 510 * kMs});
  t.Add({"http://h/a", 200, kT0 + 450 * kMs, kT0 + 520 * kMs});
  t.Add({"http://h/a", 200, kT0 + 1600 * kMs, kT0 + 1650 * kMs});
  t.Add({"http://h/a", 200, kT0 + 2700 * kMs, kT0 + 2710 * kMs});
  t.Add({"http://h/a", 0, kT0 + 2900 * kMs, kT0 + 3500 * kMs});
  const TimeSlots ts = SlotsOf(t);
  ASSERT_EQ(ts.slots.size(), 3u);
  EXPECT_NEAR(ts.slots[0].x0, 0, 1e-9);
  EXPECT_NEAR(ts.slots[0].x1, 1.05, 1e-9);
  EXPECT_EQ(ts.slots[0].slot->by_class[2], 2u);
  EXPECT_NEAR(ts.slots[1].x0, 1.05, 1e-9);
  EXPECT_EQ(ts.slots[1].slot->by_class[2], 1u);
  // The last slot ends with the last start, not with the failure's end.
  EXPECT_NEAR(ts.slots[2].x0, 2.05, 1e-9);
  EXPECT_NEAR(ts.slots[2].x1, 2.45, 1e-9);
  EXPECT_EQ(ts.slots[2].slot->by_class[0], 1u);
}

TEST(TimeSlots, SlotsWithNoRequestAreThereEmpty) {
  Tally t(kS);
  t.Add({"http://h/a", 200, kT0, kT0 + kMs});
  t.Add({"http://h/a", 200, kT0 + 3400 * kMs, kT0 + 3900 * kMs});
  t.Add({"http://h/a", 200, kT0 + 3500 * kMs, kT0 + 3600 * kMs});
  const TimeSlots ts = SlotsOf(t);
  ASSERT_EQ(ts.slots.size(), 4u);
  EXPECT_EQ(ts.slots[1].slot, nullptr);
  EXPECT_EQ(ts.slots[2].slot, nullptr);
  EXPECT_NEAR(ts.slots[3].x1, 3.5, 1e-9);
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

ChartSeries Series(std::vector<ChartPoint> points, Marker m = Marker::kNone) {
  return {"s", "#000", "", m, std::move(points)};
}

TEST(ChartLayout, AxesRoundOutToTicks) {
  struct Case {
    const char* name;
    ChartKind kind;
    std::vector<std::vector<ChartPoint>> series;
    double x_min, x_max, y_max;
    std::vector<std::string> x_labels, y_labels;
  } cases[] = {
      {"lines from 0", ChartKind::kLines,
       {{{0.5, 1.5, 1}, {1.5, 2.5, 4}}, {{0.5, 1.5, 3}, {1.5, 2.5, 2}}}, 0, 2.5, 4,
       {"0", "0.5", "1", "1.5", "2", "2.5"}, {"0", "1", "2", "3", "4"}},
      {"stacked adds up", ChartKind::kStacked,
       {{{0, 1, 1}, {1, 2, 2}}, {{0, 1, 3}, {1, 2, 4}}}, 0, 2, 6,
       {"0", "0.5", "1", "1.5", "2"}, {"0", "2", "4", "6"}},
      {"tiny values", ChartKind::kSteps, {{{0, 1, 0.03}}}, 0, 1, 0.03,
       {"0", "0.2", "0.4", "0.6", "0.8", "1"}, {"0", "0.01", "0.02", "0.03"}},
      {"nothing to draw", ChartKind::kLines, {}, 0, 1, 1,
       {"0", "0.2", "0.4", "0.6", "0.8", "1"}, {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
  };
  for (const Case& c : cases) {
    Chart chart;
    chart.kind = c.kind;
    for (const auto& pts : c.series) chart.series.push_back(Series(pts));
    const ChartLayout l = LayOut(chart);
    EXPECT_DOUBLE_EQ(l.x_min, c.x_min) << c.name;
    EXPECT_DOUBLE_EQ(l.x_max, c.x_max) << c.name;
    EXPECT_NEAR(l.y_max, c.y_max, 1e-12) << c.name;
    std::vector<std::string> xs, ys;
    for (const auto& t : l.x_ticks) xs.push_back(t.label);
    for (const auto& t : l.y_ticks) ys.push_back(t.label);
    EXPECT_EQ(xs, c.x_labels) << c.name;
    EXPECT_EQ(ys, c.y_labels) << c.name;
    // Ticks at the plot's edges.
    EXPECT_DOUBLE_EQ(l.y_ticks.front().px, l.bottom) << c.name;
    EXPECT_NEAR(l.y_ticks.back().px, l.top, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(l.x_ticks.front().px, l.left) << c.name;
    EXPECT_NEAR(l.x_ticks.back().px, l.right, 1e-9) << c.name;
  }
}

TEST(ChartLayout, ChartsGivenOneLogAxisPlaceItsTicksAlike) {
  Chart fast, slow;
  fast.kind = slow.kind = ChartKind::kBars;
  fast.log_x = slow.log_x = true;
  fast.x_min = slow.x_min = 0.5;
  fast.x_max = slow.x_max = 2000;
  fast.series.push_back(Series({{0.5, 1, 10}, {1, 2, 0}, {2, 4, 5}}));
  slow.series.push_back(Series({{1000, 2000, 3}}));
  const ChartLayout a = LayOut(fast), b = LayOut(slow);
  ASSERT_EQ(a.x_ticks.size(), b.x_ticks.size());
  std::vector<std::string> labels;
  for (size_t i = 0; i < a.x_ticks.size(); ++i) {
    EXPECT_EQ(a.x_ticks[i].label, b.x_ticks[i].label);
    EXPECT_DOUBLE_EQ(a.x_ticks[i].px, b.x_ticks[i].px);
    labels.push_back(a.x_ticks[i].label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"1", "10", "100", "1000"}));
  // A bar per non-empty bin, reaching down to the axis.
  ASSERT_EQ(a.series[0].bars.size(), 2u);
  EXPECT_DOUBLE_EQ(a.series[0].bars[0].x, a.left);
  EXPECT_DOUBLE_EQ(a.series[0].bars[0].y + a.series[0].bars[0].h, a.bottom);
  ASSERT_EQ(b.series[0].bars.size(), 1u);
  EXPECT_NEAR(b.series[0].bars[0].x + b.series[0].bars[0].w + 1, b.right, 1e-9);
  EXPECT_NEAR(b.series[0].bars[0].y, b.top, 1e-9);
}

TEST(ChartLayout, StepsBreakAtGapsAndStacksSitOnEachOther) {
  Chart steps;
  steps.kind = ChartKind::kSteps;
  steps.series.push_back(Series({{0, 1, 2}, {1, 2, 4}, {3, 4, 4}}));
  const ChartLayout s = LayOut(steps);
  ASSERT_EQ(s.series[0].lines.size(), 2u);
  EXPECT_EQ(s.series[0].lines[0].size(), 4u);
  EXPECT_EQ(s.series[0].lines[1].size(), 2u);

  Chart stack;
  stack.kind = ChartKind::kStacked;
  stack.series.push_back(Series({{0, 1, 2}, {1, 2, 2}}));
  stack.series.push_back(Series({{0, 1, 2}, {1, 2, 2}}));
  const ChartLayout l = LayOut(stack);
  ASSERT_EQ(l.series[1].areas.size(), 1u);
  const auto& top = l.series[1].areas[0];
  ASSERT_EQ(top.size(), 8u);
  // The upper area's top is at 2 + 2 (the axis' top), its bottom at 2.
  EXPECT_NEAR(top[0].y, l.top, 1e-9);
  EXPECT_NEAR(top[7].y, (l.top + l.bottom) / 2, 1e-9);
  EXPECT_NEAR(l.series[0].areas[0][7].y, l.bottom, 1e-9);
}

TEST(ChartLayout, CoincidingLinesPutTheirMarkersOnDifferentPoints) {
  for (size_t n : {3u, 24u, 100u, 600u}) {
    std::vector<ChartPoint> pts;
    for (size_t i = 0; i < n; ++i) pts.push_back({double(i), double(i + 1), 5});
    Chart c;
    c.series = {Series(pts, Marker::kCircle), Series(pts, Marker::kSquare),
                Series(pts, Marker::kTriangle), Series(pts, Marker::kDiamond)};
    const ChartLayout l = LayOut(c);
    std::set<double> xs;
    size_t markers = 0;
    for (const auto& s : l.series) {
      EXPECT_GE(s.markers.size(), std::min<size_t>(n, 6)) << n;
      EXPECT_LE(s.markers.size(), 25u) << n;
      markers += s.markers.size();
      for (const auto& m : s.markers) xs.insert(m.x);
    }
    // Where there are points enough, no two series share a marker's place.
    if (n >= 24) {
      EXPECT_EQ(xs.size(), markers) << n;
    }
  }
}

ChartSeries Overlay(std::vector<ChartPoint> points) {
  ChartSeries s = Series(std::move(points));
  s.name = "baseline";
  s.overlay = true;
  return s;
}

// A baseline drawn over a run: as a line whatever the chart's kind, on axes
// covering both, its spans placed where the run's of the same x are.
TEST(ChartLayout, OverlayIsALineOnAxesCoveringBothRuns) {
  struct Case {
    const char* name;
    ChartKind kind;
    bool log_x;
    std::vector<ChartPoint> run, base;
    double x_max, y_max;
    size_t base_vertices;  // of its one polyline; 0 for no line
  } cases[] = {
      // The baseline's bins are the run's: one outline, two vertices a bin
      // and one at the axis at each end; its tallest bin sets the y axis.
      {"histogram outline", ChartKind::kBars, true,
       {{1, 10, 4}, {10, 100, 2}}, {{1, 10, 1}, {10, 100, 7}}, 100, 8, 6},
      // Not stacked on the run: its own level, above the stack's 2 + 3.
      {"over a stack", ChartKind::kStacked, false,
       {{0, 1, 2}, {1, 2, 2}}, {{0, 1, 6}, {1, 2, 1}}, 2, 6, 4},
      // A longer baseline widens the time axis.
      {"longer baseline", ChartKind::kLines, false,
       {{0, 1, 3}, {1, 2, 3}}, {{0, 1, 2}, {1, 2, 2}, {2, 3, 2}, {3, 4, 2}}, 4, 3, 4},
      {"shorter baseline", ChartKind::kSteps, false,
       {{0, 1, 3}, {1, 2, 3}, {2, 3, 3}}, {{0, 1, 5}}, 3, 5, 2},
      // A URL the baseline did not request, or this run did not.
      {"no baseline", ChartKind::kBars, true, {{1, 10, 4}, {10, 100, 2}}, {}, 100, 4, 0},
      {"baseline only", ChartKind::kBars, true, {}, {{1, 10, 4}, {10, 100, 2}}, 100, 4, 6},
  };
  for (const Case& c : cases) {
    Chart chart;
    chart.kind = c.kind;
    chart.log_x = c.log_x;
    if (c.log_x) chart.x_min = 1;
    if (c.kind == ChartKind::kStacked) chart.series.push_back(Series({{0, 1, 3}, {1, 2, 3}}));
    chart.series.push_back(Series(c.run));
    chart.series.push_back(Overlay(c.base));
    const ChartLayout l = LayOut(chart);
    EXPECT_DOUBLE_EQ(l.x_max, c.x_max) << c.name;
    EXPECT_NEAR(l.y_max, c.y_max, 1e-12) << c.name;
    const SeriesShapes& base = l.series.back();
    EXPECT_TRUE(base.bars.empty() && base.areas.empty()) << c.name;
    ASSERT_EQ(base.lines.size(), c.base_vertices ? 1u : 0u) << c.name;
    if (!c.base_vertices) continue;
    const auto& line = base.lines[0];
    ASSERT_EQ(line.size(), c.base_vertices) << c.name;
    for (const PxPoint& p : line) {
      EXPECT_TRUE(p.x >= l.left - 1e-9 && p.x <= l.right + 1e-9) << c.name << " x " << p.x;
      EXPECT_TRUE(p.y >= l.top - 1e-9 && p.y <= l.bottom + 1e-9) << c.name << " y " << p.y;
    }
    const bool outline = c.kind == ChartKind::kBars;
    if (outline) {
      EXPECT_NEAR(line.front().y, l.bottom, 1e-9) << c.name;
      EXPECT_NEAR(line.back().y, l.bottom, 1e-9) << c.name;
    }
    const size_t first = outline ? 1 : 0;
    const double py0 = l.bottom - c.base[0].y / l.y_max * (l.bottom - l.top);
    EXPECT_NEAR(line[first].y, py0, 1e-9) << c.name;
    // The same x falls at the same pixel in both runs.
    const SeriesShapes& run = l.series[l.series.size() - 2];
    switch (c.kind) {
      case ChartKind::kBars:
        EXPECT_NEAR(line[0].x, l.left, 1e-9) << c.name;
        for (size_t k = 0; k < run.bars.size(); ++k) {
          EXPECT_NEAR(line[1 + 2 * k].x, run.bars[k].x, 1e-9) << c.name << " bin " << k;
        }
        break;
      case ChartKind::kStacked:
        EXPECT_NEAR(line[1].x, run.areas[0][1].x, 1e-9) << c.name;
        break;
      case ChartKind::kLines:
        EXPECT_NEAR(line[1].x, run.lines[0][1].x, 1e-9) << c.name;
        break;
      case ChartKind::kSteps:
        EXPECT_NEAR(line[1].x, run.lines[0][1].x, 1e-9) << c.name;
        break;
    }
  }
}

TEST(Svg, OverlaysComeLastInTheLegendWithTheirLabel) {
  Chart c;
  c.id = "o";
  c.kind = ChartKind::kStacked;
  c.series = {Series({{0, 1, 1}}), Series({{0, 1, 2}}), Overlay({{0, 1, 2}})};
  c.series[0].name = "2xx";
  c.series[1].name = "5xx";
  c.overlay_label = "baseline run <a>";
  const std::string svg = DrawChart(c);
  const size_t top = svg.find("data-name=\"5xx\""), bottom = svg.find("data-name=\"2xx\"");
  const size_t overlay = svg.find("<g class=\"series overlay\" data-name=\"baseline\">");
  ASSERT_NE(overlay, std::string::npos) << svg;
  EXPECT_LT(top, bottom);
  EXPECT_LT(bottom, overlay);
  // Drawn as a line, and its legend a line too.
  const std::string group = svg.substr(overlay, svg.find("</g>", overlay) - overlay);
  EXPECT_EQ(group.find("<rect"), std::string::npos) << group;
  EXPECT_EQ(Count(group, "<polyline"), 2u) << group;
  EXPECT_NE(svg.find(">baseline run &lt;a&gt;</text>"), std::string::npos) << svg;
  // No overlay, no label.
  c.series.pop_back();
  EXPECT_EQ(DrawChart(c).find("baseline run"), std::string::npos);
}

TEST(Svg, TextFromOutsideIsEscaped) {
  EXPECT_EQ(EscapeMarkup("<a href='x'>&\"\n\x7f"),
            "&lt;a href=&#39;x&#39;&gt;&amp;&quot;\\x0a\\x7f");
  Chart c;
  c.id = "d";
  c.title = "http://h/<script>alert(1)</script>";
  c.series.push_back({"a\"b", "#000", "", Marker::kNone, {{0, 1, 1}, {1, 2, 2}}});
  const std::string svg = DrawChart(c);
  EXPECT_EQ(svg.find("<script"), std::string::npos) << svg;
  EXPECT_NE(svg.find("aria-label=\"http://h/&lt;script&gt;alert(1)&lt;/script&gt;\""),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("data-name=\"a&quot;b\""), std::string::npos) << svg;
}

}  // namespace
}  // namespace velmic::report
