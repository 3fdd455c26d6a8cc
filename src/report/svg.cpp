/*
 * Builds SVG markup by appending to one string that the writer refers to but does not own, so
 * elements stand in the output in the order of the calls. Coordinates pass through Px and free
 * text through EscapeMarkup; class names, colours, dash patterns and anchors go in as given. The
 * caller must pair Open with Close and OpenGroup with CloseGroup, properly nested.
 */
#include "report/svg.h"

#include <cstdio>

#include "report/summary.h"

namespace velmic::report {

// One pass over the bytes, so the ampersands it writes are not escaped again. Text that is already
// escaped is: "&lt;" becomes "&amp;lt;", so each text must come through once only.
std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there,
        // compare below 0x20 and be spelled out instead of copied.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Px(double v) { return FixedText(v, 1); }

namespace {

std::string Points(const std::vector<PxPoint>& points) {
  std::string out;
  for (const PxPoint& p : points) {
    // The separator goes before every pair but the first; no points give an empty string.
    if (!out.empty()) out += ' ';
    out += Px(p.x) + "," + Px(p.y);
  }
  return out;
}

}  // namespace

void SvgWriter::Open(std::string_view id, std::string_view css_class, int width, int height,
                     std::string_view label) {
  out_ += "<svg class=\"" + std::string(css_class) + "\" id=\"" + EscapeMarkup(id) +
          "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
          "\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
          "\" role=\"img\" aria-label=\"" + EscapeMarkup(label) + "\">\n";
}

void SvgWriter::Close() { out_ += "</svg>\n"; }

void SvgWriter::OpenGroup(std::string_view css_class, std::string_view name) {
  out_ += "<g class=\"" + std::string(css_class) + "\" data-name=\"" + EscapeMarkup(name) + "\">";
}

void SvgWriter::CloseGroup() { out_ += "</g>\n"; }

void SvgWriter::Line(double x1, double y1, double x2, double y2, std::string_view css_class) {
  out_ += "<line class=\"" + std::string(css_class) + "\" x1=\"" + Px(x1) + "\" x2=\"" + Px(x2) +
          "\" y1=\"" + Px(y1) + "\" y2=\"" + Px(y2) + "\"/>";
}

void SvgWriter::Text(double x, double y, std::string_view text, std::string_view css_class,
                     std::string_view anchor, double rotate) {
  out_ += "<text class=\"" + std::string(css_class) + "\" ";
  // Translating first makes (x, y) the origin that the rotation turns about. x and y attributes on
  // top would shift the text a second time.
  if (rotate != 0) {
    out_ += "transform=\"translate(" + Px(x) + "," + Px(y) + ") rotate(" + Px(rotate) + ")\"";
  } else {
    out_ += "x=\"" + Px(x) + "\" y=\"" + Px(y) + "\"";
  }
  out_ += " text-anchor=\"" + std::string(anchor) + "\">" + EscapeMarkup(text) + "</text>\n";
}

void SvgWriter::Rect(double x, double y, double w, double h, std::string_view fill) {
  out_ += "<rect x=\"" + Px(x) + "\" y=\"" + Px(y) + "\" width=\"" + Px(w) + "\" height=\"" +
          Px(h) + "\" fill=\"" + std::string(fill) + "\"/>";
}

void SvgWriter::Polyline(const std::vector<PxPoint>& points, std::string_view stroke,
                         double width, std::string_view dash) {
  out_ += "<polyline fill=\"none\" stroke-width=\"" + Px(width) + "\" stroke=\"" +
          std::string(stroke) + "\"";
  if (!dash.empty()) out_ += " stroke-dasharray=\"" + std::string(dash) + "\"";
  out_ += " points=\"" + Points(points) + "\"/>";
}

void SvgWriter::Polygon(const std::vector<PxPoint>& points, std::string_view fill,
                        double opacity) {
  // fill-opacity leaves the outline opaque, so a faint area keeps a clear edge. Opacity takes two
  // decimals because Px would turn 0.25 into a single digit after the point.
  out_ += "<polygon fill=\"" + std::string(fill) + "\" fill-opacity=\"" + FixedText(opacity, 2) +
          "\" stroke=\"" + std::string(fill) + "\" stroke-width=\"1\" points=\"" +
          Points(points) + "\"/>";
}

void SvgWriter::DrawMarker(Marker m, double x, double y, double r, std::string_view color) {
  // The white fill hides whatever was drawn earlier under the marker, so markers belong after
  // their line.
  const std::string paint = "fill=\"#fff\" stroke-width=\"1.4\" stroke=\"" + std::string(color) + "\"";
  switch (m) {
    case Marker::kNone: return;
    case Marker::kCircle:
      out_ += "<circle cx=\"" + Px(x) + "\" cy=\"" + Px(y) + "\" r=\"" + Px(r) + "\" " + paint +
              "/>";
      return;
    case Marker::kSquare:
      out_ += "<rect x=\"" + Px(x - r) + "\" y=\"" + Px(y - r) + "\" width=\"" + Px(2 * r) +
              "\" height=\"" + Px(2 * r) + "\" " + paint + "/>";
      return;
    case Marker::kTriangle:
      // y grows downwards, so the apex is at the smaller y: r = 5 at (10, 10) gives (10, 4),
      // (15.5, 14) and (4.5, 14).
      out_ += "<polygon points=\"" +
              Points({{x, y - r * 1.2}, {x + r * 1.1, y + r * 0.8}, {x - r * 1.1, y + r * 0.8}}) +
              "\" " + paint + "/>";
      return;
    case Marker::kDiamond:
      out_ += "<polygon points=\"" +
              Points({{x, y - r * 1.3}, {x + r * 1.1, y}, {x, y + r * 1.3}, {x - r * 1.1, y}}) +
              "\" " + paint + "/>";
      return;
  }
}

}  // namespace velmic::report
