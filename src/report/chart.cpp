#include "report/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/summary.h"

namespace velmic::report {

namespace {

// A round step (1, 2 or 5 times a power of ten) giving about `target` ticks
// over a span of `span`.
double NiceStep(double span, int target) {
  if (span <= 0) return 1;
  const double raw = span / target;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / mag;
  const double nice = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  return nice * mag;
}

std::string TickText(double v) {
  if (v == 0) v = 0;  // -0 too
  if (v == std::floor(v) && std::fabs(v) < 1e12) return FixedText(v, 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

// How a series is drawn: overlays as a line, whatever the chart's kind.
ChartKind KindOf(const Chart& c, const ChartSeries& s) {
  if (!s.overlay) return c.kind;
  return c.kind == ChartKind::kLines ? ChartKind::kLines : ChartKind::kSteps;
}

constexpr double kLogFloor = 1e-9;
// Markers on at most about this many points of a line: enough to tell lines
// apart where they run together, few enough not to hide them.
constexpr double kMarkersPerLine = 24;

}  // namespace

ChartLayout LayOut(const Chart& c) {
  ChartLayout l;
  bool any = false;
  double xmin = 0, xmax = 0, ymax = 0;
  std::vector<double> stack;
  for (const ChartSeries& s : c.series) {
    const ChartKind kind = KindOf(c, s);
    if (kind == ChartKind::kStacked && stack.size() < s.points.size()) {
      stack.resize(s.points.size(), 0);
    }
    for (size_t k = 0; k < s.points.size(); ++k) {
      const ChartPoint& p = s.points[k];
      xmin = any ? std::min(xmin, p.x0) : p.x0;
      xmax = any ? std::max(xmax, p.x1) : p.x1;
      any = true;
      if (kind == ChartKind::kStacked) {
        stack[k] += p.y;
        ymax = std::max(ymax, stack[k]);
      } else {
        ymax = std::max(ymax, p.y);
      }
    }
  }
  if (!c.log_x) xmin = std::min(xmin, 0.0);
  if (c.x_min) xmin = *c.x_min;
  if (c.x_max) xmax = *c.x_max;
  if (c.log_x) {
    xmin = std::max(xmin, kLogFloor);
    xmax = std::max(xmax, xmin);
    if (xmax <= xmin) xmax = xmin * 10;
  } else if (xmax <= xmin) {
    xmax = xmin + 1;
  }
  l.x_min = xmin;
  l.x_max = xmax;
  const double ystep = NiceStep(ymax > 0 ? ymax : 1, 5);
  l.y_max = std::max(1.0, std::ceil((ymax > 0 ? ymax : 1) / ystep - 1e-9)) * ystep;

  auto lx = [&](double x) { return c.log_x ? std::log10(std::max(x, kLogFloor)) : x; };
  const double lx0 = lx(xmin), lx1 = lx(xmax);
  auto px = [&](double x) { return l.left + (lx(x) - lx0) / (lx1 - lx0) * (l.right - l.left); };
  auto py = [&](double y) { return l.bottom - y / l.y_max * (l.bottom - l.top); };

  for (int i = 0; static_cast<double>(i) * ystep <= l.y_max * (1 + 1e-9); ++i) {
    const double v = i * ystep;
    l.y_ticks.push_back({v, py(v), TickText(v)});
  }
  if (c.log_x) {
    // 1, 2 and 5 of each decade when the axis spans few decades.
    const bool fine = lx1 - lx0 < 2.5;
    for (double d = std::floor(lx0); d <= lx1 + 1e-9; d += 1) {
      for (double m : {1.0, 2.0, 5.0}) {
        if (m != 1.0 && !fine) continue;
        const double x = m * std::pow(10.0, d);
        if (lx(x) < lx0 - 1e-9 || lx(x) > lx1 + 1e-9) continue;
        l.x_ticks.push_back({x, px(x), TickText(x)});
      }
    }
  } else {
    const double xstep = NiceStep(xmax - xmin, 8);
    for (double i = std::ceil(xmin / xstep - 1e-9); i * xstep <= xmax + xstep * 1e-6; i += 1) {
      const double x = i * xstep;
      l.x_ticks.push_back({x, px(x), TickText(x)});
    }
  }

  std::vector<double> base(stack.size(), 0);
  const size_t n_series = c.series.size();
  for (size_t si = 0; si < n_series; ++si) {
    const ChartSeries& s = c.series[si];
    SeriesShapes shapes;
    switch (KindOf(c, s)) {
      case ChartKind::kLines: {
        std::vector<PxPoint> line;
        for (const ChartPoint& p : s.points) line.push_back({px((p.x0 + p.x1) / 2), py(p.y)});
        if (s.marker != Marker::kNone && !line.empty()) {
          // Each series puts its markers on other points than the others,
          // so coinciding lines still show every marker shape.
          size_t step = static_cast<size_t>(
              std::max(1.0, std::ceil(static_cast<double>(line.size()) / kMarkersPerLine)));
          if (line.size() >= n_series) step = std::max(step, n_series);
          const size_t offset = si * step / std::max<size_t>(n_series, 1);
          for (size_t k = offset % step; k < line.size(); k += step) {
            shapes.markers.push_back(line[k]);
          }
        }
        if (line.size() > 1) shapes.lines.push_back(std::move(line));
        break;
      }
      case ChartKind::kSteps:
        for (size_t k = 0; k < s.points.size(); ++k) {
          const ChartPoint& p = s.points[k];
          if (k == 0 || p.x0 != s.points[k - 1].x1) shapes.lines.emplace_back();
          shapes.lines.back().push_back({px(p.x0), py(p.y)});
          shapes.lines.back().push_back({px(p.x1), py(p.y)});
        }
        if (s.overlay && c.kind == ChartKind::kBars) {
          // A histogram's outline closes down to the axis at its ends.
          for (auto& line : shapes.lines) {
            line.insert(line.begin(), {line.front().x, l.bottom});
            line.push_back({line.back().x, l.bottom});
          }
        }
        break;
      case ChartKind::kStacked: {
        std::vector<PxPoint> area;
        for (size_t k = 0; k < s.points.size(); ++k) {
          const ChartPoint& p = s.points[k];
          area.push_back({px(p.x0), py(base[k] + p.y)});
          area.push_back({px(p.x1), py(base[k] + p.y)});
        }
        for (size_t k = s.points.size(); k-- > 0;) {
          const ChartPoint& p = s.points[k];
          area.push_back({px(p.x1), py(base[k])});
          area.push_back({px(p.x0), py(base[k])});
          base[k] += p.y;
        }
        if (!area.empty()) shapes.areas.push_back(std::move(area));
        break;
      }
      case ChartKind::kBars:
        for (const ChartPoint& p : s.points) {
          if (p.y <= 0) continue;
          const double left = px(p.x0), right = px(p.x1);
          shapes.bars.push_back(
              {left, py(p.y), std::max(right - left - 1, 1.0), l.bottom - py(p.y)});
        }
        break;
    }
    l.series.push_back(std::move(shapes));
  }
  return l;
}

std::string DrawChart(const Chart& c) {
  const ChartLayout l = LayOut(c);
  std::string out = "<figure>";
  if (c.title_above) out += "<figcaption class=\"title\">" + EscapeMarkup(c.title) + "</figcaption>";
  SvgWriter svg(out);
  svg.Open(c.id, "chart", ChartLayout::kWidth, ChartLayout::kHeight, c.title);
  if (!c.title_above) svg.Text(l.left, 20, c.title, "title");
  for (const ChartTick& t : l.y_ticks) {
    svg.Line(l.left, t.px, l.right, t.px, "grid");
    svg.Text(l.left - 6, t.px + 4, t.label, "tick", "end");
  }
  for (const ChartTick& t : l.x_ticks) {
    if (c.log_x) svg.Line(t.px, l.top, t.px, l.bottom, "grid");
    svg.Text(t.px, l.bottom + 16, t.label, "tick", "middle");
  }
  svg.Line(l.left, l.bottom, l.right, l.bottom, "axis");
  svg.Line(l.left, l.top, l.left, l.bottom, "axis");
  svg.Text((l.left + l.right) / 2, ChartLayout::kHeight - 6, c.xlabel, "axis-label x", "middle");
  svg.Text(14, (l.top + l.bottom) / 2, c.ylabel, "axis-label y", "middle", -90);

  // The legend reads top down as a stack is drawn: its last series first;
  // the overlays after the chart's own series, drawn over them.
  const size_t n = c.series.size();
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i) {
    const size_t si = c.kind == ChartKind::kStacked ? n - 1 - i : i;
    if (!c.series[si].overlay) order.push_back(si);
  }
  for (size_t si = 0; si < n; ++si) {
    if (c.series[si].overlay) order.push_back(si);
  }
  if (order.size() > 0 && c.series[order.back()].overlay && !c.overlay_label.empty()) {
    svg.Text(ChartLayout::kWidth - 8, 20, c.overlay_label, "legend overlay-label", "end");
  }
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t si = order[i];
    const ChartSeries& s = c.series[si];
    const SeriesShapes& shapes = l.series[si];
    svg.OpenGroup(s.overlay ? "series overlay" : "series", s.name);
    for (const auto& area : shapes.areas) svg.Polygon(area, s.color, 0.8);
    for (const auto& b : shapes.bars) svg.Rect(b.x, b.y, b.w, b.h, s.color);
    for (const auto& line : shapes.lines) svg.Polyline(line, s.color, 1.6, s.dash);
    for (const PxPoint& m : shapes.markers) svg.DrawMarker(s.marker, m.x, m.y, 3, s.color);
    const double ly = l.top + 6 + 18 * static_cast<double>(i);
    const double lx = l.right + 12;
    const ChartKind kind = KindOf(c, s);
    if (kind == ChartKind::kLines || kind == ChartKind::kSteps) {
      svg.Polyline({{lx, ly - 3}, {lx + 22, ly - 3}}, s.color, 1.6, s.dash);
      svg.DrawMarker(s.marker, lx + 11, ly - 3, 3, s.color);
    } else {
      svg.Rect(lx, ly - 8, 22, 10, s.color);
    }
    svg.Text(lx + 28, ly, s.name, "legend");
    svg.CloseGroup();
  }
  svg.Close();
  out += "</figure>\n";
  return out;
}

TimeSlots SlotsOf(const Tally& t) {
  TimeSlots out;
  out.slot_s = static_cast<double>(t.slot_ns()) / 1e9;
  if (t.slots().empty()) return out;
  const int64_t first = t.total().first_start_ns;
  const int64_t origin = t.slot_origin_ns();
  const int64_t end = t.total().last_end_ns;
  const int64_t slot = t.slot_ns();
  const int64_t last = t.slots().rbegin()->first;
  auto seconds = [&](int64_t ns) { return static_cast<double>(ns - first) / 1e9; };
  for (int64_t i = 0; i <= last; ++i) {
    const int64_t s0 = i == 0 ? first : origin + i * slot;
    int64_t s1 = origin + (i + 1) * slot;
    auto it = t.slots().find(i);
    const Slot* held = it == t.slots().end() ? nullptr : &it->second;
    if (i == last) {
      s1 = std::max(std::min(s1, last == 0 ? end : held->last_start_ns), s0);
      if (last > 0 && (s1 - s0) * 10 < slot) {
        out.left_out = true;
        out.left_out_s = static_cast<double>(s1 - s0) / 1e9;
        for (uint64_t n : held->by_class) out.left_out_requests += n;
        break;
      }
    }
    out.slots.push_back({seconds(s0), seconds(s1), held});
  }
  return out;
}

}  // namespace velmic::report
