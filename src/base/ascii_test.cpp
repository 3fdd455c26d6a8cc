#include "base/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmic {
namespace {

// A fold that merely set bit 0x20 would equate "[" (0x5B) with "{" (0x7B), and 0xC3 0x89 with 0xC3
// 0xA9. One that dropped the top bit would turn 0xC1 into "A".
TEST(Ascii, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
  struct Case {
    const char* name;
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"same", "Content-Length", "Content-Length", true},
      {"other case", "content-LENGTH", "Content-Length", true},
      {"different letter", "Content-Lengtx", "Content-Length", false},
      {"prefix", "Content", "Content-Length", false},
      {"empty", "", "", true},
      // Bytes 0x20 apart that are not letters stay apart.
      {"at sign and grave accent", "@", "`", false},
      {"brackets and braces", "[]", "{}", false},
      {"UTF-8 letters keep their case", "\xc3\xa9", "\xc3\x89", false},
      {"high byte and its ASCII shadow", "\xc1", "A", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(EqualsIgnoringCase(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

TEST(Ascii, TrimBlanksRemovesBlanksAndTabsAtTheEnds) {
  struct Case {
    const char* name;
    std::string_view in, want;
  } cases[] = {
      {"both ends", " \t a b \t ", "a b"},
      {"only blanks", " \t ", ""},
      {"empty", "", ""},
      {"other white space kept", "\n a \r", "\n a \r"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.want) << c.name;
}

// The limit is tested before each digit is added. For 9223372036854775808 the last digit finds
// 922337203685477580 gathered, above (INT64_MAX - 8) / 10 = 922337203685477579, so it is refused;
// with a minus the limit is one higher, the quotient equals the gathered value, and it fits.
TEST(Ascii, ParseInt64TakesASignAndDecimalDigitsWithinRange) {
  struct Case {
    const char* name;
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"digits", "86400", 86400},
      {"plus", "+5", 5},
      {"minus", "-5", -5},
      {"leading zeros", "007", 7},
      {"largest", "9223372036854775807", INT64_MAX},
      {"most negative", "-9223372036854775808", INT64_MIN},
      {"one past largest", "9223372036854775808", std::nullopt},
      {"one past most negative", "-9223372036854775809", std::nullopt},
      {"far too long", "123456789012345678901234567890", std::nullopt},
      {"empty", "", std::nullopt},
      {"sign alone", "-", std::nullopt},
      {"two signs", "--5", std::nullopt},
      {"blank", " 5", std::nullopt},
      {"trailing letter", "5s", std::nullopt},
      {"hex digit is not decimal", "1f", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.name;
}

// The sign arrives as a flag, so the same hex digits 8000000000000000 overflow when positive and
// give INT64_MIN when negative.
TEST(Ascii, ParseDigitsReadsEveryBaseAndRejectsDigitsOutsideIt) {
  struct Case {
    const char* name;
    std::string_view digits;
    unsigned base;
    bool negative;
    std::optional<int64_t> want;
  } cases[] = {
      {"hex either case", "fF", 16, false, 255},
      {"octal", "17", 8, false, 15},
      {"8 is not octal", "18", 8, false, std::nullopt},
      {"g is not hex", "g", 16, false, std::nullopt},
      {"largest hex", "7fffffffffffffff", 16, false, INT64_MAX},
      {"hex one past largest", "8000000000000000", 16, false, std::nullopt},
      {"most negative hex", "8000000000000000", 16, true, INT64_MIN},
      {"sign is not a digit", "-1", 10, false, std::nullopt},
      {"empty", "", 10, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDigits(c.digits, c.base, c.negative), c.want) << c.name;
  }
}

// Length is tested before the digits, so nineteen digits fail even when their value is 1.
TEST(Ascii, ParseDecimalTakesOneToEighteenDigitsOnly) {
  struct Case {
    const char* name;
    std::string_view in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"port", "8080", true, 8080},
      {"zero", "0", true, 0},
      {"eighteen digits", "999999999999999999", true, 999999999999999999},
      {"nineteen digits, even with leading zeros", "0000000000000000001", false, 0},
      {"empty", "", false, 0},
      {"plus", "+1", false, 0},
      {"minus", "-1", false, 0},
      {"blank", "1 ", false, 0},
  };
  for (const Case& c : cases) {
    // No row wants -7, so a write on the failure path would show.
    int64_t got = -7;
    EXPECT_EQ(ParseDecimal(c.in, &got), c.ok) << c.name;
    EXPECT_EQ(got, c.ok ? c.want : -7) << c.name << ": the value on failure stays as it was";
  }
}

// An empty byte set matches nothing, so the blanks stay.
TEST(Ascii, TrimRemovesOnlyTheNamedBytes) {
  struct Case {
    const char* name;
    std::string_view in, bytes, want;
  } cases[] = {
      {"cookie white space", "\r\n\t a=b \n", " \t\r\n", "a=b"},
      {"inner bytes kept", " a \t b ", " \t", "a \t b"},
      {"nothing named", " a ", "", " a "},
      {"all trimmed", "\n\n", "\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in, c.bytes), c.want) << c.name;
}

TEST(Ascii, AsciiUpperOfTextKeepsEveryOtherByte) {
  EXPECT_EQ(AsciiUpper("content-type: @[`{ \xc3\xa9 velmic_2"),
            "CONTENT-TYPE: @[`{ \xc3\xa9 VELMIC_2");
}

// The neighbours of the letter ranges, "@" and "[" around A-Z, "`" and "{" around a-z, catch a
// bound that is off by one.
TEST(Ascii, AsciiLowerOfTextKeepsEveryOtherByte) {
  EXPECT_EQ(AsciiLower("Content-TYPE: @[`{ \xc3\x89"), "content-type: @[`{ \xc3\x89");
}

TEST(Ascii, TokenIsNonEmptyAndOfTokenCharactersOnly) {
  struct Case {
    const char* name;
    std::string_view in;
    bool want;
  } cases[] = {
      {"method", "GET", true},
      {"header name", "X-Request-Id", true},
      {"every mark", "!#$%&'*+-.^_`|~", true},
      {"digits", "0123456789", true},
      {"empty", "", false},
      {"blank inside", "GE T", false},
      {"pseudo-header colon", ":authority", false},
      {"separators", "a\"b", false},
      {"slash", "a/b", false},
      {"tab", "a\tb", false},
      {"NUL", std::string_view("a\0b", 3), false},
      {"DEL", "a\x7f", false},
      {"UTF-8 letter", "caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsToken(c.in), c.want) << c.name;
  int count = 0;
  for (int c = 0; c < 256; ++c) count += IsTokenByte(static_cast<unsigned char>(c));
  EXPECT_EQ(count, 77);
}

TEST(Ascii, AppendPercentEscapedWritesUpperCaseHex) {
  struct Case {
    unsigned char c;
    const char* want;
  } cases[] = {{0x00, "%00"}, {0x0A, "%0A"}, {'/', "%2F"},
               {0x7F, "%7F"}, {0xC3, "%C3"}, {0xFF, "%FF"}};
  for (const Case& c : cases) {
    std::string out = "x";
    AppendPercentEscaped(out, c.c);
    EXPECT_EQ(out, std::string("x") + c.want) << c.want;
  }
}

}  // namespace
}  // namespace velmic
