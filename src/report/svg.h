// A small writer of inline SVG: just the elements the report's charts use,
// each with its numbers in one fixed form, so that pages compare as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmic::report {

// `s` made safe as text or an attribute value in HTML and SVG: & < > " '
// become entities, and control bytes the visible text \xNN (a line feed in
// a URL would otherwise be drawn as nothing).
std::string EscapeMarkup(std::string_view s);

// A pixel position or length with one decimal.
std::string Px(double v);

struct PxPoint {
  double x = 0;
  double y = 0;
};

// Marker shapes; kNone draws none.
enum class Marker { kNone, kCircle, kSquare, kTriangle, kDiamond };

// Appends to the string it was given.  Texts passed in are escaped here;
// class names, colours and dash patterns are the caller's own constants.
class SvgWriter {
 public:
  explicit SvgWriter(std::string& out) : out_(out) {}

  // The <svg> element of `width` x `height` user units; it scales down
  // with the page (CSS) and is labelled `label` for screen readers.
  void Open(std::string_view id, std::string_view css_class, int width, int height,
            std::string_view label);
  void Close();
  // A group for one series, named by data-name.
  void OpenGroup(std::string_view css_class, std::string_view name);
  void CloseGroup();

  void Line(double x1, double y1, double x2, double y2, std::string_view css_class);
  // `anchor` is start, middle or end; `rotate` turns the text about (x, y).
  void Text(double x, double y, std::string_view text, std::string_view css_class,
            std::string_view anchor = "start", double rotate = 0);
  void Rect(double x, double y, double w, double h, std::string_view fill);
  void Polyline(const std::vector<PxPoint>& points, std::string_view stroke, double width,
                std::string_view dash = "");
  void Polygon(const std::vector<PxPoint>& points, std::string_view fill, double opacity);
  // A hollow marker of about `r` pixels' radius centred on (x, y).
  void DrawMarker(Marker m, double x, double y, double r, std::string_view color);

 private:
  std::string& out_;
};

}  // namespace velmic::report
