// The report page's charts as data: a description (series of values over
// spans of x), a pure layout function that turns it into pixel geometry, and
// the drawing of that geometry as inline SVG.  The geometry is what the unit
// tests check; the browser only has to paint it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/svg.h"
#include "report/tally.h"

namespace velmic::report {

// A value over [x0, x1] (a time slot, a histogram bin); x0 == x1 for a value
// at one x.
struct ChartPoint {
  double x0 = 0;
  double x1 = 0;
  double y = 0;
};

enum class ChartKind {
  kLines,    // a line through the spans' middles, markers on some points
  kSteps,    // a level across each span: a rate over a slot
  kStacked,  // kSteps stacked as areas, first series at the bottom; all
             // series must have the same spans
  kBars,     // a bar across each span
};

struct ChartSeries {
  std::string name;
  std::string color;
  std::string dash;             // an SVG dash pattern, "" for a solid line
  Marker marker = Marker::kNone;
  std::vector<ChartPoint> points;
  // Another run's figures on the same axes: drawn over the chart's own
  // series as a line whatever the chart's kind (through the spans' middles
  // in kLines, else a level across each span: a histogram's outline), never
  // stacked, its spans its own.  Its values widen the axes like any other's.
  // The SVG group's class is "series overlay".
  bool overlay = false;
};

struct Chart {
  std::string id;
  std::string title;
  std::string xlabel;
  std::string ylabel;
  ChartKind kind = ChartKind::kLines;
  bool log_x = false;
  // The title as a caption above the chart, where it may wrap (a long URL),
  // instead of a line inside it.
  bool title_above = false;
  // The x axis, when several charts must share one; else it is the data's,
  // from 0 on a linear axis.
  std::optional<double> x_min, x_max;
  std::vector<ChartSeries> series;
  // What the overlay series show ("baseline run ID"), written at the top
  // right when there is any; the legend lists the overlays last.
  std::string overlay_label = {};
};

struct ChartTick {
  double value = 0;
  double px = 0;  // on the axis: x for x ticks, y for y ticks
  std::string label;
};

struct SeriesShapes {
  std::vector<std::vector<PxPoint>> lines;  // polylines
  std::vector<std::vector<PxPoint>> areas;  // polygons
  struct Bar {
    double x, y, w, h;
  };
  std::vector<Bar> bars;
  std::vector<PxPoint> markers;
};

struct ChartLayout {
  static constexpr int kWidth = 760, kHeight = 280;
  static constexpr int kLeft = 64, kRight = 130, kTop = 34, kBottom = 44;
  // The plot area in pixels.
  double left = kLeft, right = kWidth - kRight, top = kTop, bottom = kHeight - kBottom;
  // The axes' ranges in data units (x as given, not as log10).
  double x_min = 0, x_max = 1, y_max = 1;
  std::vector<ChartTick> x_ticks, y_ticks;
  std::vector<SeriesShapes> series;  // one per Chart::series, in order
};

// The geometry of `c`: axis ranges rounded out to whole ticks on y (from 0),
// the shapes of every series clipped to nothing (values are never negative;
// on a log axis, x below 1e-9 counts as 1e-9).
ChartLayout LayOut(const Chart& c);

// `c` as one <svg> element with its axes, ticks, labels and legend.
std::string DrawChart(const Chart& c);

// The time axis of the charts over time: every slot of a Tally from the
// first to the last that holds a request, with its real span in seconds
// since the first request.  Slot 0 starts at the first request (it may reach
// back before the tally's slot origin).  The last slot ends where requests
// stopped starting, at its last request's start (requests that were still
// under way did not make the test run longer at its rate); when it is the
// only slot, at the end of the last request, like the test's duration.
struct TimeSlot {
  double x0 = 0;
  double x1 = 0;
  const Slot* slot = nullptr;  // nullptr: no request started in it
};
struct TimeSlots {
  double slot_s = 1;
  std::vector<TimeSlot> slots;
  // A last slot shorter than a tenth of a slot is left out (a rate over a
  // few milliseconds says nothing); here is how long it was and how many
  // requests it held.  Never the only slot.
  bool left_out = false;
  double left_out_s = 0;
  uint64_t left_out_requests = 0;
};
TimeSlots SlotsOf(const Tally& t);

}  // namespace velmic::report
