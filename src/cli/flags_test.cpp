#include "cli/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velmic::cli {
namespace {

using Words = std::vector<std::string>;

std::vector<Flag> TestFlags() {
  Flag debug{{"debug"}, FlagKind::kSwitch, "Show debug output", 0, "", nullptr};
  Flag help{{"help", "h"}, FlagKind::kSwitch, "show help", 0, "", nullptr};
  Flag workers{{"workers", "w"}, FlagKind::kInt, "Number of workers", 10, "", nullptr};
  Flag small{{"small"}, FlagKind::kInt, "at most 99", 0, "", [](int64_t v) -> std::string { return v <= 99 ? "" : "must be at most 99"; }};
  Flag url{{"influxurl", "u"}, FlagKind::kText, "URL", 0, "http://localhost:8086/x", nullptr};
  return {debug, help, workers, small, url};
}

// Each case must pass both steps, and then all values are compared, including those the case does
// not touch, so an option that disturbs another one is caught.
TEST(FlagSet, OptionSyntax) {
  struct Case {
    const char* name;
    Words args;
    bool debug;
    bool help;
    int64_t workers;
    std::string url;
    Words positional;
  };
  // Must stay equal to the default given to influxurl in TestFlags, or the cases that leave the
  // URL alone fail.
  const std::string def_url = "http://localhost:8086/x";
  // Integers follow their prefix: 0x1F is 1*16+15 = 31, and 010 is octal, so 8. The sign comes
  // before the prefix, as in -0x10 for -16. The value of an integer or text option is taken from
  // the next word even when that word looks like an option, while a switch takes a value only
  // after "=", so in "-debug false" the second word ends the options and becomes positional.
  const std::vector<Case> cases = {
      {"nothing keeps defaults", {}, false, false, 10, def_url, {}},
      {"one dash", {"-debug"}, true, false, 10, def_url, {}},
      {"two dashes", {"--debug"}, true, false, 10, def_url, {}},
      {"short alias with two dashes", {"--w", "3"}, false, false, 3, def_url, {}},
      {"value in the same word", {"--workers=7", "-u=a b"}, false, false, 7, "a b", {}},
      {"empty value in the same word", {"-u="}, false, false, 10, "", {}},
      {"value after = may hold =", {"-u=a=b"}, false, false, 10, "a=b", {}},
      {"next word taken whatever it is",
       {"-w", "-3", "-u", "--debug"},
       false,
       false,
       -3,
       "--debug",
       {}},
      {"last value wins", {"-w", "1", "-w", "2"}, false, false, 2, def_url, {}},
      {"switch true forms", {"-debug=1", "-h=T"}, true, true, 10, def_url, {}},
      {"switch TRUE", {"-debug=TRUE", "-h=True"}, true, true, 10, def_url, {}},
      {"switch t/true", {"-debug=t", "-h=true"}, true, true, 10, def_url, {}},
      {"switch false forms", {"-debug=0", "-h=F"}, false, false, 10, def_url, {}},
      {"switch FALSE/False/f/false",
       {"-debug=FALSE", "-debug=False", "-h=f", "-h=false"},
       false,
       false,
       10,
       def_url,
       {}},
      {"switch takes no next word", {"-debug", "false"}, true, false, 10, def_url, {"false"}},
      {"options end at first positional",
       {"-w", "2", "x.har", "-debug"},
       false,
       false,
       2,
       def_url,
       {"x.har", "-debug"}},
      {"double dash ends options and is dropped",
       {"-debug", "--", "-w", "5"},
       true,
       false,
       10,
       def_url,
       {"-w", "5"}},
      {"only the first double dash is dropped",
       {"--", "--", "a"},
       false,
       false,
       10,
       def_url,
       {"--", "a"}},
      {"single dash is positional", {"-", "-debug"}, false, false, 10, def_url, {"-", "-debug"}},
      {"empty word is positional", {"", "-debug"}, false, false, 10, def_url, {"", "-debug"}},
      {"hex", {"-w", "0x1F"}, false, false, 31, def_url, {}},
      {"upper hex prefix", {"-w", "0XfF"}, false, false, 255, def_url, {}},
      {"octal", {"-w", "010"}, false, false, 8, def_url, {}},
      {"zero", {"-w", "0"}, false, false, 0, def_url, {}},
      {"plus sign", {"-w", "+12"}, false, false, 12, def_url, {}},
      {"negative hex", {"-w=-0x10"}, false, false, -16, def_url, {}},
      {"int64 max",
       {"-w", "9223372036854775807"},
       false,
       false,
       std::numeric_limits<int64_t>::max(),
       def_url,
       {}},
      {"int64 min",
       {"-w", "-9223372036854775808"},
       false,
       false,
       std::numeric_limits<int64_t>::min(),
       def_url,
       {}},
      {"int64 min in hex",
       {"-w", "-0x8000000000000000"},
       false,
       false,
       std::numeric_limits<int64_t>::min(),
       def_url,
       {}},
  };
  for (const Case& c : cases) {
    FlagSet set(TestFlags());
    // A failed Parse or Normalize ends the whole test, because the values checked below would mean
    // little after it; the comparisons use EXPECT so that one case can report several differences.
    Error err = set.Parse(c.args);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    // Has to run before the reads below: after "--w 3" only w holds 3, and workers still has its
    // default 10 until this step copies the value across.
    ASSERT_FALSE(set.Normalize()) << c.name;
    EXPECT_EQ(set.Switch("debug"), c.debug) << c.name;
    EXPECT_EQ(set.Switch("help"), c.help) << c.name;
    // Reading both names of a flag proves that the copy reached the one that was not typed.
    EXPECT_EQ(set.Switch("h"), c.help) << c.name;
    EXPECT_EQ(set.Int("workers"), c.workers) << c.name;
    EXPECT_EQ(set.Int("w"), c.workers) << c.name;
    EXPECT_EQ(set.Text("influxurl"), c.url) << c.name;
    EXPECT_EQ(set.Text("u"), c.url) << c.name;
    EXPECT_EQ(set.Args(), c.positional) << c.name;
  }
}

// Each argument list here must make Parse itself fail; Normalize is not called.
TEST(FlagSet, UsageErrors) {
  struct Case {
    const char* name;
    Words args;
  };
  // The range cases sit one step outside int64: 9223372036854775808 is the maximum plus one, and
  // 0x8000000000000000 is the same number in hex, which is accepted only with a minus sign in
  // front. In "08" the leading zero selects octal, where 8 is not a digit.
  const std::vector<Case> cases = {
      {"three dashes", {"---debug"}},
      {"dash then =", {"-=x"}},
      {"two dashes then =", {"--=x"}},
      {"undefined name", {"-nope"}},
      {"undefined name with value", {"--nope=1"}},
      {"names are case-sensitive", {"-Debug"}},
      {"missing value at the end", {"-w"}},
      {"missing text value at the end", {"-debug", "--u"}},
      {"bad switch value", {"-debug=yes"}},
      {"empty switch value", {"-debug="}},
      {"not a number", {"--workers=abc"}},
      {"empty number", {"-w", ""}},
      {"sign alone", {"-w", "-"}},
      {"hex prefix alone", {"-w", "0x"}},
      {"bad octal digit", {"-w", "08"}},
      {"binary is not accepted", {"-w", "0b1"}},
      {"underscores are not accepted", {"-w", "1_000"}},
      {"blank around number", {"-w", " 1"}},
      {"double sign", {"-w", "--1"}},
      {"too big", {"-w", "9223372036854775808"}},
      {"too small", {"-w", "-9223372036854775809"}},
      {"hex too big", {"-w", "0x8000000000000000"}},
      {"refused by the option's own check", {"-small", "100"}},
  };
  for (const Case& c : cases) {
    FlagSet set(TestFlags());
    // Checks that an error comes back, not its text, so a reworded message does not break this
    // table.
    EXPECT_TRUE(set.Parse(c.args)) << c.name;
  }
}

TEST(FlagSet, AliasConflict) {
  struct Case {
    const char* name;
    Words args;
    std::string want;  // "" = no conflict
  };
  // The names in the message come in a fixed order, whichever was typed first: both "-w 5
  // --workers 6" and the reverse give "w workers". Giving one name twice is a plain overwrite and
  // passes.
  const std::vector<Case> cases = {
      {"short then long",
       {"-w", "5", "--workers", "6"},
       "Cannot use two forms of the same flag: w workers"},
      {"long then short gives the same order",
       {"--workers", "6", "-w", "5"},
       "Cannot use two forms of the same flag: w workers"},
      {"first conflicting option in definition order",
       {"-u", "x", "-influxurl", "y", "-h", "-help"},
       "Cannot use two forms of the same flag: h help"},
      {"same name twice is no conflict", {"-w", "1", "-w", "2"}, ""},
  };
  for (const Case& c : cases) {
    FlagSet set(TestFlags());
    // Parse takes both forms without complaint; the conflict surfaces in Normalize.
    ASSERT_FALSE(set.Parse(c.args)) << c.name;
    Error err = set.Normalize();
    // The comparison also covers the case without a conflict, as an Error that holds no failure
    // has an empty message.
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(FlagSet, NamesSetBeforeAFaultStillCountForTheAliasCheck) {
  FlagSet set(TestFlags());
  // The fault is at the third word, after -h and --help have both been recorded, so Normalize can
  // still name them although Parse failed.
  EXPECT_TRUE(set.Parse({"-h", "--help", "-nope", "-w", "1"}));
  EXPECT_EQ(set.Normalize().message(), "Cannot use two forms of the same flag: h help");
  // Parsing stopped at the unknown option: "-w 1" after it was not read.
  EXPECT_EQ(set.Int("w"), 10);
}

TEST(FlagSet, AliasStepCopiesTheGivenValueOnly) {
  FlagSet set(TestFlags());
  // Sets the alias alone, leaving influxurl at its default until Normalize runs.
  ASSERT_FALSE(set.Parse({"-u", "given"}));
  // Before the alias step each name holds its own value.
  EXPECT_EQ(set.Text("influxurl"), "http://localhost:8086/x");
  EXPECT_EQ(set.Text("u"), "given");
  ASSERT_FALSE(set.Normalize());
  EXPECT_EQ(set.Text("influxurl"), "given");
  // Neither workers nor w was given, so there is nothing to copy and the default stays.
  EXPECT_EQ(set.Int("workers"), 10);
  // Unknown names and names of another kind read as zero values.
  EXPECT_EQ(set.Int("influxurl"), 0);
  EXPECT_FALSE(set.Switch("nope"));
}

TEST(ParseDuration, SecondsAndSpans) {
  constexpr int64_t kS = 1'000'000'000;
  struct Case {
    const char* in;
    bool ok;
    int64_t ns;
  };
  const std::vector<Case> cases = {
      {"60", true, 60 * kS},
      {"0", true, 0},
      {"0x10", true, 16 * kS},
      {"-5", true, -5 * kS},
      {"1.5", true, kS * 3 / 2},
      {".5", true, kS / 2},
      {"10s", true, 10 * kS},
      {"1m30s", true, 90 * kS},
      {"500ms", true, kS / 2},
      {"1h", true, 3600 * kS},
      {"2h45m", true, (2 * 3600 + 45 * 60) * kS},
      {"1.5h", true, 5400 * kS},
      {"250us", true, 250'000},
      {"250\xC2\xB5s", true, 250'000},
      {"7ns", true, 7},
      {"0.1234567891s", true, 123'456'789},
      {"-1m", true, -60 * kS},
      {"+1m", true, 60 * kS},
      {"9223372036", true, 9'223'372'036 * kS},
      {"2562047h", true, int64_t{2'562'047} * 3600 * kS},
      {"", false, 0},
      {"s", false, 0},
      {"10x", false, 0},
      {"1m30", false, 0},  // only a lone number goes without a unit
      {"1 m", false, 0},
      {"1.5.5s", false, 0},
      {"-", false, 0},
      {"m1", false, 0},
      {"9223372037", false, 0},
      {"2562048h", false, 0},
      {"99999999999999999999999s", false, 0},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseDuration(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r.value, c.ns) << c.in;
    }
  }
}

TEST(DurationText, ReadsBackTheSameSpan) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  };
  const std::vector<Case> cases = {{60'000'000'000, "60"}, {0, "0"},
                                   {500'000'000, "500ms"}, {1'500'000'000, "1.5s"},
                                   {250'000, "250us"},      {7, "7ns"},
                                   {-2'000'000, "-2ms"}};
  for (const Case& c : cases) {
    EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want) << c.ns;
    Result<int64_t> back = ParseDuration(c.want);
    EXPECT_EQ(back.value, c.ns) << c.want;
  }
}

// Each usage error's message names the option as it was written and what is
// wrong with the value.
TEST(FlagSet, UsageErrorsNameTheProblem) {
  struct Case {
    Words args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-bogus=1"}, "unknown option -bogus"},
      {{"---debug"}, "malformed option ---debug"},
      {{"-w"}, "-w: needs a value"},
      {{"--workers=abc"}, "--workers: not an integer (got abc)"},
      {{"-debug=yes"}, "-debug: not true or false (got yes)"},
      {{"-small", "100"}, "-small: must be at most 99 (got 100)"},
  };
  for (const Case& c : cases) {
    FlagSet set(TestFlags());
    EXPECT_EQ(set.Parse(c.args).message(), c.want) << c.args[0];
  }
}

}  // namespace
}  // namespace velmic::cli
