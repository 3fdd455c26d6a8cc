/*
 * Builds small Value trees by hand, passes each to Sdump and compares the returned text with the
 * expected layout, byte for byte. Format and the float test walk tables of values and wanted
 * texts. The last test counts how often the describers run, because the point at which a target is
 * asked for does not show in the text. Addresses are made-up numbers: the describers supply the
 * targets, so nothing is read from memory there. Whole expected texts end in the line feed that
 * Sdump adds after the value.
 */
#include "spew/spew.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmic::spew {
namespace {

// One row of the Format table: `want` is the complete dump, and `name` is appended to the failure
// message so that the failing row can be told from the others.
struct Case {
  const char* name;
  Value value;
  std::string want;
};

// A self-referring node: Next points at the node itself.
Value Node(uintptr_t self) {
  // The describer calls Node again, but only when the dumper asks for the target, so building a
  // Node makes one level and returns. `self` is captured by value because the describer runs after
  // this call has ended.
  return Value::Record("list.Node",
                       {{"Next", Value::Reference("*list.Node", self, [self] { return Node(self); })}});
}

// Passes "int" as the type since Value::Int would otherwise annotate the coordinates as int64.
Value Point(int64_t x, int64_t y) {
  return Value::Record("geo.Point", {{"X", Value::Int(x, "int")}, {"Y", Value::Int(y, "int")}});
}

TEST(Spew, Format) {
  std::vector<Case> cases;
  // The unsigned value is 2^64 - 1, which would come out as -1 if it passed through the signed
  // field. Address 0 prints <nil> in place of a number. A comma follows each field but the last.
  cases.push_back({"scalars in a record",
                   Value::Record("t.S", {{"B", Value::Bool(true)},
                                         {"I", Value::Int(-7, "int32")},
                                         {"U", Value::Uint(18446744073709551615u)},
                                         {"F", Value::Address(0x4a2f10, "func() error")},
                                         {"Z", Value::Address(0, "func() error")}}),
                   "(t.S) {\n"
                   " B: (bool) true,\n"
                   " I: (int32) -7,\n"
                   " U: (uint64) 18446744073709551615,\n"
                   " F: (func() error) 0x4a2f10,\n"
                   " Z: (func() error) <nil>\n"
                   "}\n"});
  // A record without fields still puts its closing brace on a line of its own.
  cases.push_back({"empty record", Value::Record("t.E", {}), "(t.E) {\n}\n"});
  // Depth adds up: From is one level down and gets one blank, its X is two levels down and gets
  // two. The comma that separates From and To goes after From's closing brace.
  cases.push_back({"nested records indent one blank per level",
                   Value::Record("t.Line", {{"From", Point(1, 2)}, {"To", Point(3, 4)}}),
                   "(t.Line) {\n"
                   " From: (geo.Point) {\n"
                   "  X: (int) 1,\n"
                   "  Y: (int) 2\n"
                   " },\n"
                   " To: (geo.Point) {\n"
                   "  X: (int) 3,\n"
                   "  Y: (int) 4\n"
                   " }\n"
                   "}\n"});
  // No reference is followed here, so there is no address group: only the type as given, then
  // (<nil>).
  cases.push_back({"null reference", Value::NullReference("*geo.Point"), "(*geo.Point)(<nil>)\n"});
  // The outer address is not 0, so its describer is asked and returns a null reference. One
  // reference was followed, giving one star in front of the type reached, "*geo.Point". The null
  // one adds no address, so 0x10 stands alone.
  cases.push_back({"reference to a null reference names the inner type",
                   Value::Reference("**geo.Point", 0x10,
                                    [] { return Value::NullReference("*geo.Point"); }),
                   "(**geo.Point)(0x10)(<nil>)\n"});
  // Two references are followed before a record is reached, hence two stars before geo.Point and
  // two addresses in the order they were followed. These addresses take 40 bits, so they also show
  // that the upper half is kept.
  cases.push_back({"reference chain with its addresses",
                   Value::Reference("**geo.Point", 0xc000010000,
                                    [] {
                                      return Value::Reference("*geo.Point", 0xc000020008,
                                                              [] { return Point(5, 6); });
                                    }),
                   "(**geo.Point)(0xc000010000->0xc000020008)({\n"
                   " X: (int) 5,\n"
                   " Y: (int) 6\n"
                   "})\n"});
  // The interface between the two references leaves no trace: it adds neither a star nor an
  // address, and its name "error" gives way to the type finally reached, t.Err. The record has a
  // text, so "boom" stands where the braces would be.
  cases.push_back({"reference through an interface to a reference",
                   Value::Reference("*error", 0x20,
                                    [] {
                                      return Value::Interface(
                                          "error", Value::Reference("*t.Err", 0x30, [] {
                                            return Value::Record("t.Err", {}).WithText("boom");
                                          }));
                                    }),
                   "(**t.Err)(0x20->0x30)(boom)\n"});
  // With nothing held there is no inner type to name, so the interface's own type is the type
  // reached, after one star for the reference followed.
  cases.push_back({"reference to an empty interface",
                   Value::Reference("*error", 0x20, [] { return Value::NilInterface("error"); }),
                   "(*error)(0x20)(<nil>)\n"});
  // The outermost node is a plain record, not reached through a reference, so address 0x40 is not
  // yet being shown when the first Next is met and it is expanded. Inside that expansion 0x40 is
  // open, and the second Next stops there.
  cases.push_back({"cycle is shown once, then already shown", Node(0x40),
                   "(list.Node) {\n"
                   " Next: (*list.Node)(0x40)({\n"
                   "  Next: (*list.Node)(0x40)(<already shown>)\n"
                   " })\n"
                   "}\n"});
  // An address counts as shown only while a level enclosing the current one is showing it. The
  // first element is finished when the second begins, so both are expanded; remembering all
  // addresses seen so far would break this case.
  cases.push_back({"the same address side by side is shown twice",
                   Value::List("[]*geo.Point",
                               {Value::Reference("*geo.Point", 0x50, [] { return Point(1, 1); }),
                                Value::Reference("*geo.Point", 0x50, [] { return Point(1, 1); })},
                               2),
                   "([]*geo.Point) (len=2 cap=2) {\n"
                   " (*geo.Point)(0x50)({\n"
                   "  X: (int) 1,\n"
                   "  Y: (int) 1\n"
                   " }),\n"
                   " (*geo.Point)(0x50)({\n"
                   "  X: (int) 1,\n"
                   "  Y: (int) 1\n"
                   " })\n"
                   "}\n"});
  // A zero is left out of the note: B has length 0 and capacity 3, so only cap=3 remains, and C
  // has neither, so the note goes entirely. An empty list keeps its braces, which tells C from the
  // null list D. E is given no capacity and shows its length, 2, for both.
  cases.push_back({"list notes: len and cap, cap alone, none for null",
                   Value::Record("t.L", {{"A", Value::List("[]string", {Value::Text("x")}, 4)},
                                         {"B", Value::List("[]string", {}, 3)},
                                         {"C", Value::List("[]string", {}, 0)},
                                         {"D", Value::NilList("[]string")},
                                         {"E", Value::Array("[2]int", {Value::Int(1, "int"),
                                                                       Value::Int(2, "int")})}}),
                   "(t.L) {\n"
                   " A: ([]string) (len=1 cap=4) {\n"
                   "  (string) (len=1) \"x\"\n"
                   " },\n"
                   " B: ([]string) (cap=3) {\n"
                   " },\n"
                   " C: ([]string) {\n"
                   " },\n"
                   " D: ([]string) <nil>,\n"
                   " E: ([2]int) (len=2 cap=2) {\n"
                   "  (int) 1,\n"
                   "  (int) 2\n"
                   " }\n"
                   "}\n"});
  // A map's note has a length but no capacity. Key and value are each dumped with their own type
  // and note, joined by ": ", and a list used as a value is indented from its entry. An empty map
  // keeps its braces and a null one prints <nil>, as with lists.
  cases.push_back({"map with list values, empty and null maps",
                   Value::Record(
                       "t.M",
                       {{"H", Value::Map("net.Header",
                                         {{Value::Text("Accept"),
                                           Value::List("[]string", {Value::Text("*/*")}, 1)},
                                          {Value::Text("X"), Value::NilList("[]string")}})},
                        {"E", Value::Map("map[string]int", {})},
                        {"N", Value::NilMap("map[string]int")}}),
                   "(t.M) {\n"
                   " H: (net.Header) (len=2) {\n"
                   "  (string) (len=6) \"Accept\": ([]string) (len=1 cap=1) {\n"
                   "   (string) (len=3) \"*/*\"\n"
                   "  },\n"
                   "  (string) (len=1) \"X\": ([]string) <nil>\n"
                   " },\n"
                   " E: (map[string]int) {\n"
                   " },\n"
                   " N: (map[string]int) <nil>\n"
                   "}\n"});
  // A is declared as "any", yet that name does not appear: the held int is dumped as if it stood
  // in the field directly.
  cases.push_back({"interfaces show the held value's type, empty ones their own",
                   Value::Record("t.I", {{"A", Value::Interface("any", Value::Int(3, "int"))},
                                         {"B", Value::NilInterface("error")}}),
                   "(t.I) {\n"
                   " A: (int) 3,\n"
                   " B: (error) <nil>\n"
                   "}\n"});
  // The type annotation stays, and the text follows without quotes or a length note. It replaces a
  // scalar's digits (0 becomes 0s) as well as a record's braces and fields.
  cases.push_back({"to-text method replaces the expansion, a failing one shows PANIC",
                   Value::Record("t.T", {{"D", Value::Int(0, "time.Duration").WithText("0s")},
                                         {"U", Point(1, 2).WithText("(1,2)")},
                                         {"P", Point(0, 0).WithFailingText("no origin")}}),
                   "(t.T) {\n"
                   " D: (time.Duration) 0s,\n"
                   " U: (geo.Point) (1,2),\n"
                   " P: (geo.Point) (PANIC=no origin)\n"
                   "}\n"});
  // A line takes 16 bytes, so the 18 bytes leave two for the second line, whose offset 00000010 is
  // 16 in hexadecimal. The short line is padded so that the text columns align. The bytes 0x01 and
  // 0xff have no printable form and become dots.
  cases.push_back({"bytes: full line, short last line, inner indentation",
                   Value::Record("t.B", {{"Data", Value::Bytes("0123456789abcdef\x01\xff", 32)}}),
                   "(t.B) {\n"
                   " Data: ([]uint8) (len=18 cap=32) {\n"
                   "  00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
                   "  00000010  01 ff                                             |..|\n"
                   " }\n"
                   "}\n"});
  // The three bytes of A mark the edges of the printable range: 0x20 and 0x7e are shown as they
  // are, 0x7f becomes a dot. F passes capacity 0 but is an array, so its length 2 is shown as the
  // capacity.
  cases.push_back({"bytes: short first half, empty and null",
                   Value::Record("t.B", {{"A", Value::Bytes(" ~\x7f", 3)},
                                         {"E", Value::Bytes("", 0)},
                                         {"N", Value::NilBytes()},
                                         {"F", Value::Bytes("ab", 0, "[2]uint8", true)}}),
                   "(t.B) {\n"
                   " A: ([]uint8) (len=3 cap=3) {\n"
                   "  00000000  20 7e 7f                                          | ~.|\n"
                   " },\n"
                   " E: ([]uint8) {\n"
                   " },\n"
                   " N: ([]uint8) <nil>,\n"
                   " F: ([2]uint8) (len=2 cap=2) {\n"
                   "  00000000  61 62                                             |ab|\n"
                   " }\n"
                   "}\n"});
  cases.push_back({"text escapes",
                   Value::List("[]string",
                               {Value::Text(""), Value::Text("a\"b\\c"), Value::Text("\n\t\r\a\x01\x7f"),
                                Value::Text("caf\xc3\xa9 \xe2\x82\xac"), Value::Text("\xff\xc3"),
                                Value::Text("\xc2\xa0\xe2\x80\x8b\xf3\xa0\x80\x81")},
                               6),
                   "([]string) (len=6 cap=6) {\n"
                   " (string) \"\",\n"
                   " (string) (len=5) \"a\\\"b\\\\c\",\n"
                   " (string) (len=6) \"\\n\\t\\r\\a\\x01\\x7f\",\n"
                   " (string) (len=9) \"caf\xc3\xa9 \xe2\x82\xac\",\n"
                   " (string) (len=2) \"\\xff\\xc3\",\n"
                   " (string) (len=9) \"\\u00a0\\u200b\\U000e0001\"\n"
                   "}\n"});
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each row that fails.
  for (const auto& c : cases) {
    EXPECT_EQ(Sdump(c.value), c.want) << c.name;
  }
}

// Float32 values are kept in a double, where 0.1f is about 0.100000001490116. Choosing the
// shortest digits for a double would print that tail, so the digits have to be chosen at float
// precision to give 0.1.
TEST(Spew, FloatsUseShortestDigitsAtTheirPrecision) {
  struct FloatCase {
    Value value;
    const char* want;
  };
  // The exponent form starts at 10^6 and below 10^-4: 123456 and 0.0001 are plain, while 1e6 and
  // 0.00001234 are not. The exponent has a sign and at least two digits. Negative zero keeps its
  // sign, which a comparison with 0 would not reveal.
  const FloatCase cases[] = {
      {Value::Float64(0), "0"},
      {Value::Float64(-0.0), "-0"},
      {Value::Float64(0.1), "0.1"},
      {Value::Float64(1.5), "1.5"},
      {Value::Float64(123456), "123456"},
      {Value::Float64(1e6), "1e+06"},
      {Value::Float64(1234567), "1.234567e+06"},
      {Value::Float64(0.0001), "0.0001"},
      {Value::Float64(0.00001234), "1.234e-05"},
      {Value::Float64(1e100), "1e+100"},
      {Value::Float64(-2.5e-300), "-2.5e-300"},
      {Value::Float64(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value::Float64(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value::Float64(std::nan("")), "NaN"},
      {Value::Float32(0.1f), "0.1"},
      {Value::Float32(16777216.0f), "1.6777216e+07"},
      {Value::Float32(3.4028235e38f), "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    // The annotation is taken from the value itself, so float64 and float32 rows can share one
    // table.
    std::string want = "(" + c.value.type() + ") " + c.want + "\n";
    EXPECT_EQ(Sdump(c.value), want);
  }
}

TEST(Spew, DescribesReferenceTargetsOnlyWhenShown) {
  int calls = 0;
  // A and the Back field inside its target carry the same address, 0x60. Back is met while 0x60 is
  // open, so its describer must not run. If the dumper asked for the target before checking the
  // address, the count would be 2. The describers hold `calls` by reference, so it has to outlive
  // the dump.
  Value v = Value::Record(
      "t.R", {{"A", Value::Reference("*t.R", 0x60, [&calls] {
                 ++calls;
                 return Value::Record("t.R", {{"Back", Value::Reference("*t.R", 0x60, [&calls] {
                                                  ++calls;
                                                  return Value::Record("t.R", {});
                                                })}});
               })}});
  std::string got = Sdump(v);
  EXPECT_EQ(calls, 1) << got;
  // The type in this text comes from the reference, not from its target, so it can be shown
  // without describing the target.
  EXPECT_NE(got.find("(*t.R)(0x60)(<already shown>)"), std::string::npos) << got;
}

}  // namespace
}  // namespace velmic::spew
