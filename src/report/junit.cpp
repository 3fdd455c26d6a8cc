/*
 * Writes the judged conditions as a JUnit document, put together as text with condition names,
 * breaches and measured values escaped by XmlText. WriteJunit calls Judge once and matches the
 * judgements to their conditions by address, first to count the failures the opening tags need,
 * then to write the cases. XmlText walks its input from the front and leaves it to XmlCharLength
 * to decide whether the next bytes may stand in XML.
 */
#include "report/junit.h"

#include <cstdio>

#include "report/time_text.h"

namespace velmic::report {

namespace {

// The length of the well-formed UTF-8 sequence XML allows at the start of
// `s`, or 0.
size_t XmlCharLength(std::string_view s) {
  // `s` must not be empty, as its first byte is read at once; the loop in XmlText sees to that.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  size_t n = 0;
  uint32_t cp = 0;
  // C0 and C1 could begin only overlong forms, and F5 upwards only code points beyond U+10FFFF, so
  // none of them is taken as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Comes before the loop, which would otherwise read past the end of a sequence cut short.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates, beyond Unicode, and the two non-characters
  // XML excludes.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
    return 0;
  }
  return n;
}

}  // namespace

std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = XmlCharLength(text);
    if (n == 0) {
      char buf[8];
      // One byte is consumed at a time, so reading picks up again at the very next byte. Without
      // the cast a negative char would be widened and print as ff..., not as two digits.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    switch (text[0]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Attribute values normalise raw white space: kept as references.
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default: out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

void WriteJunit(const std::vector<Threshold>& thresholds, const Summary& s, std::ostream& out,
                const CheckContext& context) {
  const std::vector<Judgement> all = Judge(thresholds, s, context);
  size_t failures = 0;
  for (const Threshold& t : thresholds) {
    for (const Judgement& j : all) {
      // A condition can have several judgements, one per URL, but counts as one failure, hence the
      // break. Matching by address works only while both loops refer to the elements of the very
      // vector given to Judge.
      if (j.threshold == &t && j.failed) {
        ++failures;
        break;
      }
    }
  }
  const std::string counts = "tests=\"" + std::to_string(thresholds.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\"";
  const std::string time = FixedText(s.duration_s, 3);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites name=\"velmic\" " << counts << " time=\"" << time << "\">\n";
  out << "  <testsuite name=\"thresholds\" " << counts << " skipped=\"0\" time=\"" << time
      << "\" timestamp=\"" << FormatRfc3339(s.first_start_ns) << "\">\n";
  for (const Threshold& t : thresholds) {
    std::string breaches, measured;
    for (const Judgement& j : all) {
      if (j.threshold != &t) continue;
      if (j.failed) breaches += (breaches.empty() ? "" : "\n") + j.line;
      measured += j.shown + (t.url.empty() || !j.measured ? "" : " (" + j.url + ")") + "\n";
    }
    out << "    <testcase name=\"" << XmlText(t.text) << "\" classname=\"velmic.thresholds\">\n";
    if (!breaches.empty()) {
      // With a single breach find gives npos and substr takes it whole. With several, the message
      // holds the first line and the element's body all of them.
      const size_t first_end = breaches.find('\n');
      out << "      <failure type=\"threshold\" message=\""
          << XmlText(breaches.substr(0, first_end)) << "\">" << XmlText(breaches)
          << "</failure>\n";
    }
    out << "      <system-out>" << XmlText(measured) << "</system-out>\n";
    out << "    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace velmic::report
