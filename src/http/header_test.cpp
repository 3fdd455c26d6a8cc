/*
 * Tests the header name and value rules and the map helpers built on them. Tables of literal
 * inputs cover the canonical spelling and the two validity checks, and the last test runs add, set
 * and get on one map in sequence.
 */
#include "http/header.h"

#include <gtest/gtest.h>

#include <string>

namespace velmic::net {
namespace {

// One non-token byte leaves the whole name as it was: the x after the hyphen in the non-ASCII case
// stays lower case.
TEST(Header, CanonicalKey) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"lower", "user-agent", "User-Agent"},
      {"upper", "ACCEPT-ENCODING", "Accept-Encoding"},
      {"mixed", "x-fOO-bAR", "X-Foo-Bar"},
      {"digit after hyphen", "x-1a", "X-1a"},
      {"leading hyphen", "-x", "-X"},
      {"double hyphen", "a--b", "A--B"},
      {"other tchar resets nothing", "a_b.c", "A_b.c"},
      {"pseudo header kept", ":authority", ":authority"},
      {"blank kept", "user agent", "user agent"},
      {"non-ascii kept", "caf\xc3\xa9-x", "caf\xc3\xa9-x"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.name;
}

// The 77 are 62 letters and digits plus the 15 marks listed below, so the count also catches an
// extra byte that neither list names.
TEST(Header, TokenSetHasExactly77Bytes) {
  int n = 0;
  for (int c = 0; c < 256; ++c) n += IsTokenByte(static_cast<unsigned char>(c));
  EXPECT_EQ(n, 77);
  for (char c : std::string("!#$%&'*+-.^_`|~")) EXPECT_TRUE(IsTokenByte(c)) << c;
  for (char c : std::string("\"(),/:;<=>?@[\\]{} \t")) EXPECT_FALSE(IsTokenByte(c)) << c;
}

// The NUL case passes a length of 3, as the text would otherwise end at the NUL and be the valid
// name "a".
TEST(Header, FieldTests) {
  struct Case {
    const char* name;
    std::string field;
    bool valid_name;
    bool valid_value;
  } cases[] = {
      {"plain", "Accept", true, true},
      {"empty", "", false, true},
      {"colon", ":path", false, true},
      {"blank", "a b", false, true},
      {"tab", "a\tb", false, true},
      {"line feed", "a\nb", false, false},
      {"carriage return", "a\rb", false, false},
      {"nul", std::string("a\0b", 3), false, false},
      {"delete", "a\x7f", false, false},
      {"unit separator", "a\x1f", false, false},
      {"utf-8", "\xc3\xa9", false, true},
      {"byte 0xff", "\xff", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidHeaderFieldName(c.field), c.valid_name) << c.name;
    EXPECT_EQ(ValidHeaderFieldValue(c.field), c.valid_value) << c.name;
  }
}

TEST(Header, AddSetGetUseCanonicalNames) {
  Header h;
  HeaderAdd(h, "x-a", "1");
  HeaderAdd(h, "X-A", "2");
  EXPECT_EQ(h["X-A"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(HeaderGet(h, "x-A"), "1");
  HeaderSet(h, "x-a", "3");
  EXPECT_EQ(h["X-A"], (std::vector<std::string>{"3"}));
  EXPECT_EQ(HeaderGet(h, "missing"), "");
  // This uses count because operator[] would itself insert the name.
  EXPECT_EQ(h.count("Missing"), 0u) << "reading a name must not add it";
  HeaderAdd(h, "empty", "");
  EXPECT_EQ(h.at("Empty"), std::vector<std::string>{""});
}

}  // namespace
}  // namespace velmic::net
