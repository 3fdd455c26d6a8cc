/*
 * Checks three text helpers of the command line on their own: option lines, column alignment and
 * the reordering of command words. Each test runs a table of inputs through one function and
 * compares whole results, labelled with the row's name. No parser or stream is involved.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmic::cli {
namespace {

using Words = std::vector<std::string>;

TEST(HelpScreens, OptionLines) {
  struct Case {
    const char* name;
    Flag flag;
    std::string want;
  };
  // The flags are filled by position, in the member order of Flag: names, kind, usage, integer
  // default, text default, then a null accept_int. A change to that order has to be carried into
  // these rows.
  const std::vector<Case> cases = {
      {"switch has no value word",
       {{"debug"}, FlagKind::kSwitch, "Show", 0, "", nullptr},
       "--debug|Show"},
      {"short names get one dash",
       {{"x", "long"}, FlagKind::kInt, "n", -5, "", nullptr},
       "-x value, --long value|n (default: -5)"},
      {"empty text default left out",
       {{"t"}, FlagKind::kText, "text", 0, "", nullptr},
       "-t value|text"},
      {"text default quoted with escapes",
       {{"t"}, FlagKind::kText, "u", 0, "a\"b\\c\n", nullptr},
       "-t value|u (default: \"a\\\"b\\\\c\\n\")"},
      {"usage trimmed", {{"s"}, FlagKind::kSwitch, "  padded \t", 0, "", nullptr}, "-s|padded"},
      {"empty usage of a number",
       {{"n"}, FlagKind::kInt, "", 3, "", nullptr},
       "-n value|(default: 3)"},
  };
  // A visible separator shows where the name part ends; the help screens use the default tab.
  for (const Case& c : cases) EXPECT_EQ(FlagLine(c.flag, '|'), c.want) << c.name;
}

// In the row that counts code points, two accented letters take four bytes but count as 2, so
// against the width 3 of "abc" they get 3 + 2 - 2 = 3 blanks.
TEST(AlignColumns, PadsEachRunToItsWidestCellPlusTwo) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"one run", "a\tx\nabc\ty\n", "a    x\nabc  y\n"},
      {"line without separator ends the run", "a\tx\nplain\nabcdef\ty\n",
       "a  x\nplain\nabcdef  y\n"},
      {"only the first separator counts", "a\tb\tc\n", "a  b\tc\n"},
      {"empty cell", "\tx\n", "  x\n"},
      {"no newline at the end", "ab\tx", "ab  x"},
      {"width counts code points", "\xc3\xa9\xc3\xa9\tx\nabc\ty\n",
       "\xc3\xa9\xc3\xa9   x\nabc  y\n"},
      {"nothing to align", "a\n\nb\n", "a\n\nb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(AlignColumns(c.in), c.want) << c.name;
}

// The rows with "--" pin both cases: ahead of any option it ends the scan and nothing moves;
// behind the options it stays after the moved file, and the "-x" that follows it is not treated as
// an option.
TEST(ReorderCommandWords, MovesLeadingPositionalsBehindTheOptions) {
  struct Case {
    const char* name;
    Words in, want;
  };
  const std::vector<Case> cases = {
      {"no options", {"a.har", "b"}, {"a.har", "b"}},
      {"options first stay", {"-w", "5", "a.har"}, {"-w", "5", "a.har"}},
      {"file before options", {"a.har", "-w", "5"}, {"-w", "5", "a.har"}},
      {"file on both sides", {"a.har", "-w", "5", "b.har"}, {"-w", "5", "b.har", "a.har"}},
      {"double dash before options stops the scan", {"a", "--", "-w", "5"}, {"a", "--", "-w", "5"}},
      {"double dash after options stays behind",
       {"a", "-w", "5", "--", "-x"},
       {"-w", "5", "a", "--", "-x"}},
      {"lone dash is not an option", {"-", "a", "-w", "1"}, {"-w", "1", "-", "a"}},
      {"empty word is not an option", {"", "-h"}, {"-h", ""}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReorderCommandWords(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velmic::cli
