#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace velmic {
namespace {

TEST(Quote, EveryByteComesOutPrintableAndReadsBack) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the row of other controls begins with a NUL
    // byte; the explicit length of 4 keeps the bytes after it.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "GE T", "\"GE T\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"single quote kept", "it's", "\"it's\""},
      {"short escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"utf-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"invalid utf-8", "\xc3(", "\"\\xc3(\""},
      {"truncated sequence", "\xe2\x82", "\"\\xe2\\x82\""},
      {"overlong form", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"c1 control", "\xc2\x85", "\"\\u0085\""},
      // Not printable though valid: blanks other than the ASCII one, format
      // characters, unassigned and private-use code points.
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"soft hyphen", "\xc2\xad", "\"\\u00ad\""},
      {"zero-width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"arabic letter mark", "\xd8\x9c", "\"\\u061c\""},
      {"unassigned", "\xcd\xb8", "\"\\u0378\""},
      {"tag above the BMP", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(Quote, ByteAsCharacterLiteral) {
  struct Case {
    const char* name;
    // Unsigned, so 0xc3 stays 195 where a signed char would hold a negative value.
    unsigned char in;
    std::string want;
  } cases[] = {
      {"letter", 'a', "'a'"},
      {"double quote kept", '"', "'\"'"},
      {"single quote", '\'', "'\\''"},
      {"backslash", '\\', "'\\\\'"},
      {"tab", '\t', "'\\t'"},
      {"nul", 0, "'\\x00'"},
      {"delete", 0x7f, "'\\x7f'"},
      {"utf-8 lead byte", 0xc3, "'\\xc3'"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteByte(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velmic
