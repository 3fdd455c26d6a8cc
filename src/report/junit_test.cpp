/*
 * Checks the escaping byte by byte and one whole JUnit document as text. The document test tallies
 * requests to two URLs, summarises them and judges three conditions of which one is met, so
 * passing and failing cases stand side by side. An exact comparison also pins the order of
 * elements and attributes.
 */
#include "report/junit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "report/tally.h"

namespace velmic::report {
namespace {

TEST(XmlText, KeepsWhatXmlHoldsAndShowsTheRest) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Literals are split after some hex escapes because "\x01b" would be read as the single byte
  // 0x1b. The strings with controls and a NUL give their length, as a plain literal would end at
  // the NUL. DEL (0x7f) passes unchanged, for XML allows it. Malformed sequences show every byte.
  const std::vector<Case> cases = {
      {"plain", "p99>250ms", "p99&gt;250ms"},
      {"markup", "a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&apos;"},
      {"white space kept through attribute normalisation", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
      {"controls", std::string("a\x01" "b\x1b" "c\x7f", 6), "a\\x01b\\x1bc\x7f"},
      {"a NUL", std::string("a\0b", 3), "a\\x00b"},
      {"UTF-8 kept", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a stray continuation byte", "a\x80z", "a\\x80z"},
      {"a cut sequence at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"U+FFFE", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlText(c.in), c.out) << c.name;
}

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1766286000LL * 1000000000LL;

TEST(Junit, OneCasePerConditionAndAFailureForEachMet) {
  Tally t(1000000000);
  // The URL /a takes 1 to 10 ms and /b one request of 300 ms. The overall maximum is thus 300 ms,
  // below 1 s, and of the two URLs only /b is above 100 ms.
  for (int i = 1; i <= 10; ++i) t.Add({"http://h/a", 200, kT0, kT0 + i * kMs});
  t.Add({"http://h/b", 200, kT0, kT0 + 300 * kMs});
  const Summary s = Summarize(t, kT0, kT0 + 1000 * kMs);
  std::vector<Threshold> conditions;
  // In turn: a condition on the whole run, one judged for each URL, and a count, which is not met
  // with 11 requests.
  for (const char* text : {"max>1s", "max@*>100ms", "requests<5"}) {
    conditions.push_back(ParseThreshold(text).value);
  }
  std::ostringstream out;
  WriteJunit(conditions, s, out);
  // The met condition lists both URLs in its output but only /b in its failure. Line feeds appear
  // as &#10;, and the time is 0.300 s because the last answer ends 300 ms after the first start.
  EXPECT_EQ(out.str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"velmic\" tests=\"3\" failures=\"1\" errors=\"0\" time=\"0.300\">\n"
            "  <testsuite name=\"thresholds\" tests=\"3\" failures=\"1\" errors=\"0\" "
            "skipped=\"0\" time=\"0.300\" timestamp=\"2025-12-21T03:00:00Z\">\n"
            "    <testcase name=\"max&gt;1s\" classname=\"velmic.thresholds\">\n"
            "      <system-out>max = 300.00 ms&#10;</system-out>\n"
            "    </testcase>\n"
            "    <testcase name=\"max@*&gt;100ms\" classname=\"velmic.thresholds\">\n"
            "      <failure type=\"threshold\" message=\"max@*&gt;100ms: max = 300.00 ms "
            "(http://h/b)\">max@*&gt;100ms: max = 300.00 ms (http://h/b)</failure>\n"
            "      <system-out>max = 10.00 ms (http://h/a)&#10;max = 300.00 ms "
            "(http://h/b)&#10;</system-out>\n"
            "    </testcase>\n"
            "    <testcase name=\"requests&lt;5\" classname=\"velmic.thresholds\">\n"
            "      <system-out>requests = 11&#10;</system-out>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

}  // namespace
}  // namespace velmic::report
