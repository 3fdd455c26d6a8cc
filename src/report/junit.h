// The --fail-if conditions as a JUnit XML report, the form CI systems read
// test results in.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "report/summary.h"
#include "report/threshold.h"

namespace velmic::report {

// `text` as XML character data or an attribute value: markup characters as
// entities, and every byte XML cannot hold (controls other than tab, line
// feed and carriage return, bytes that are not UTF-8, U+FFFE and U+FFFF)
// written as the text \xNN, so that a URL from the points never makes the
// document unreadable.
std::string XmlText(std::string_view text);

// One <testsuites> holding one <testsuite> of the conditions judged on `s`:
// a <testcase> per condition, named as written, with a <failure> when it is
// met (each breach a line) and the measured values in <system-out>.
void WriteJunit(const std::vector<Threshold>& thresholds, const Summary& s, std::ostream& out,
                const CheckContext& context = kNoRunContext);

}  // namespace velmic::report
