#include "base/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmic {
namespace {

TEST(CellText, LineFeedsNeverSplitARowAndOnlyATerminalGetsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    bool terminal;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain URL kept", "http://h/a?b=c", false, "http://h/a?b=c"},
      {"line feed in a file", "http://h/a\nb", false, "http://h/a\\x0ab"},
      {"line feeds on a terminal", "\n/a\n\n", true, "\\x0a/a\\x0a\\x0a"},
      {"every other byte kept in a file", "/\x1b[2J\r\t\xc2\x9b\xff", false,
       "/\x1b[2J\r\t\xc2\x9b\xff"},
      {"controls escaped on a terminal", "/\x1b[2J\r\xc2\x9b\xff", true,
       "/\\x1b[2J\\x0d\\xc2\\x9b\\xff"},
      {"text kept on a terminal", "/caf\xc3\xa9\t", true, "/caf\xc3\xa9\t"},
      {"cut sequence at the end", "/\xe2\x82", true, "/\\xe2\\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CellText(c.text, c.terminal), c.want) << c.name;
  }
}

TEST(TerminalText, IsTheEscapersRuleOverOneWholeText) {
  for (const std::string text : {"a\x1b]52;c;eA==\x07", "\xc2\x85 ok \xf0\x9f", "plain\n"}) {
    TerminalEscaper e;
    std::string want;
    e.Append(want, text);
    e.Finish(want);
    EXPECT_EQ(TerminalText(text), want) << text;
  }
  EXPECT_EQ(TerminalText("x\x1b[y\n"), "x\\x1b[y\n");
}

}  // namespace
}  // namespace velmic
