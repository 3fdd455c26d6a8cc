/*
 * Checks the dump text exactly, down to blanks, commas and the final line feed, and checks when
 * reference targets are described. The first test runs a table of Values against their full
 * expected text; the second counts describer calls around a cycle. Addresses are made-up numbers,
 * which works because the dumper prints and compares them but never reads memory through them.
 */
#include "inspect/inspect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmic::inspect {
namespace {

// `want` is the whole output of DumpText, so it ends with the line feed added after the value.
struct Case {
  const char* name;
  Value value;
  std::string want;
};

// A self-referring node: Next points at the node itself.
Value Node(uintptr_t self) {
  // The describer captures the number by value and runs only when called, so each call to Node
  // builds a single level and the recursion goes no further than the dumper asks.
  return Value::Record("list.Node",
                       {{"Next", Value::Reference("*list.Node", self, [self] { return Node(self); })}});
}

Value Point(int64_t x, int64_t y) {
  return Value::Record("geo.Point", {{"X", Value::Int(x, "int")}, {"Y", Value::Int(y, "int")}});
}

TEST(Inspect, LayoutOfEveryKind) {
  std::vector<Case> cases;
  // The unsigned value is the largest a uint64 holds and would not fit the signed payload. Address
  // 0 is shown as <nil>, without a "0x".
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
  // The opening brace brings its own line feed, so an empty record still takes two lines.
  cases.push_back({"empty record", Value::Record("t.E", {}), "(t.E) {\n}\n"});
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
  // No address was collected, so the address parentheses are left out altogether rather than
  // written empty.
  cases.push_back({"null reference", Value::NullReference("*geo.Point"), "(*geo.Point)(<nil>)\n"});
  // The outer reference is followed and adds one star to the inner type "*geo.Point". The null
  // inner one adds no address, so 0x10 stands alone.
  cases.push_back({"reference to a null reference names the inner type",
                   Value::Reference("**geo.Point", 0x10,
                                    [] { return Value::NullReference("*geo.Point"); }),
                   "(**geo.Point)(0x10)(<nil>)\n"});
  // Both references are followed before anything is printed, hence two stars and both addresses in
  // the order they were reached. The fields are indented by one blank only, because depth grows
  // with braces and not with references.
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
  // 0x40 is recorded at depth 1. Inside the target's braces the depth is 2, so the second Next
  // finds 1 < 2 and stops without describing the node again.
  cases.push_back({"cycle is shown once, then already shown", Node(0x40),
                   "(list.Node) {\n"
                   " Next: (*list.Node)(0x40)({\n"
                   "  Next: (*list.Node)(0x40)(<already shown>)\n"
                   " })\n"
                   "}\n"});
  // Both elements sit at depth 1. The second one first drops the entry left by its sibling, so the
  // repeated address is not taken for a cycle.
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
  // A has room for 4 but holds 1, so the two numbers differ. B shows that an empty list keeps its
  // capacity note, and C that the note goes away entirely when both are zero.
  cases.push_back({"list notes: len and cap, cap alone, none when both are zero",
                   Value::Record("t.L", {{"A", Value::List("[]string", {Value::Text("x")}, 4)},
                                         {"B", Value::List("[]string", {}, 3)},
                                         {"C", Value::List("[]string", {}, 0)}}),
                   "(t.L) {\n"
                   " A: ([]string) (len=1 cap=4) {\n"
                   "  (string) (len=1) \"x\"\n"
                   " },\n"
                   " B: ([]string) (cap=3) {\n"
                   " },\n"
                   " C: ([]string) {\n"
                   " }\n"
                   "}\n"});
  // Maps carry a length but no capacity. Keys are indented to depth 2, their list values start on
  // the same line, and the elements of those lists stand at depth 3.
  cases.push_back({"map with list values, and an empty map",
                   Value::Record(
                       "t.M",
                       {{"H", Value::Map("net.Header",
                                         {{Value::Text("Accept"),
                                           Value::List("[]string", {Value::Text("*/*")}, 1)},
                                          {Value::Text("X"), Value::List("[]string", {}, 0)}})},
                        {"E", Value::Map("map[string]int", {})}}),
                   "(t.M) {\n"
                   " H: (net.Header) (len=2) {\n"
                   "  (string) (len=6) \"Accept\": ([]string) (len=1 cap=1) {\n"
                   "   (string) (len=3) \"*/*\"\n"
                   "  },\n"
                   "  (string) (len=1) \"X\": ([]string) {\n"
                   "  }\n"
                   " },\n"
                   " E: (map[string]int) {\n"
                   " }\n"
                   "}\n"});
  // The form is written as it is, without quotes, and for the record it also replaces the braces
  // and fields. The type is still shown in front.
  cases.push_back({"a text form replaces the expansion",
                   Value::Record("t.T", {{"D", Value::Int(0, "time.Duration").WithText("0s")},
                                         {"U", Point(1, 2).WithText("(1,2)")}}),
                   "(t.T) {\n"
                   " D: (time.Duration) 0s,\n"
                   " U: (geo.Point) (1,2)\n"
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
  // EXPECT_EQ does not end the test, so one run reports every case that differs, each by its name.
  for (const auto& c : cases) {
    EXPECT_EQ(DumpText(c.value), c.want) << c.name;
  }
}

TEST(Inspect, DescribesReferenceTargetsOnlyWhenShown) {
  // Captured by reference in both describers, so it must outlive the dump of `v`.
  int calls = 0;
  Value v = Value::Record(
      "t.R", {{"A", Value::Reference("*t.R", 0x60, [&calls] {
                 ++calls;
                 return Value::Record("t.R", {{"Back", Value::Reference("*t.R", 0x60, [&calls] {
                                                  // Reached only if the inner reference were followed,
                                                  // which would bring the count to 2. It repeats 0x60
                                                  // one level further in, so the dumper stops before
                                                  // calling it.
                                                  ++calls;
                                                  return Value::Record("t.R", {});
                                                })}});
               })}});
  std::string got = DumpText(v);
  EXPECT_EQ(calls, 1) << got;
  // The outer reference prints the same type and address but continues with a brace, so this text
  // can only come from the inner one.
  EXPECT_NE(got.find("(*t.R)(0x60)(<already shown>)"), std::string::npos) << got;
}

}  // namespace
}  // namespace velmic::inspect
