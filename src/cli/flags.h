// Option syntax: the parser shared by the global level and the commands.
//
// A word beginning with "-" (one or two dashes alike) and longer than one
// character is an option; "name=value" gives the value in the same word,
// otherwise integer and text options take the next word, whatever it is.
// Options end at the first word that is not one, or after "--" (dropped).
// The same name given twice keeps the last value.  Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmic::cli {

// kList: a text option that may be given many times; each value is kept.
// kDuration: a span of time, never negative (ParseDuration).
enum class FlagKind { kSwitch, kInt, kText, kList, kDuration };

// One option with all its names (long name first, then a one-letter alias).
// Written with designated initialisers; every member has a default, so the
// ones left out are empty.
struct Flag {
  std::vector<std::string> names{};
  FlagKind kind = FlagKind::kSwitch;
  std::string usage{};
  int64_t int_default = 0;
  std::string text_default{};
  // Further checks of a given value once it reads as its kind, for integer
  // options and for text and list options: "" accepts it, any other text is
  // the problem, and the value is a usage error like a malformed one, its
  // line naming the option, the problem and the value: "-w: must not be
  // negative (got -3)".
  std::function<std::string(int64_t)> accept_int{};
  std::function<std::string(const std::string&)> accept_text{};
  std::chrono::nanoseconds duration_default{};
  // The environment variable that gives the option's value when no name of
  // it is on the command line; "" = none.
  std::string env{};
};

// Parses a switch value: 1 t T TRUE true True, 0 f F FALSE false False.
[[nodiscard]] Result<bool> ParseSwitch(std::string_view s);

// Parses an integer: optional sign, then decimal digits, "0x"/"0X" and hex
// digits, or "0" and octal digits; the value must fit int64.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);

// Parses a span of time into nanoseconds: a bare number is seconds (an
// integer as ParseInt reads it, or with a decimal fraction: "1.5"); else a
// sequence of numbers, each with a unit h, m, s, ms, us (or µs) or ns:
// "10s", "1m30s", "500ms", "1.5h".  An optional sign comes first.  The
// nanoseconds must fit int64.  The error is the problem alone ("not a
// duration", "too long").
[[nodiscard]] Result<int64_t> ParseDuration(std::string_view s);

// The text of a span as ParseDuration reads it back: whole seconds as the
// bare number ("60"), anything else with units ("1m30.5s" is "90.5s",
// "500ms").
std::string DurationText(std::chrono::nanoseconds d);

// The values of one level's options after a parse.
class FlagSet {
 public:
  explicit FlagSet(std::vector<Flag> flags);

  // Parses `args`.  On a usage error (bad syntax, undefined name, missing or
  // malformed value) returns it; the names set before the faulty word keep
  // their values.  Positional words are in Args() afterwards.  The error's
  // message names the problem for the user, the option as it was written:
  // "unknown option --bogus", "-w: not an integer (got abc)".
  [[nodiscard]] Error Parse(const std::vector<std::string>& args);

  // After Normalize: each option with an `env` variable that no name of it
  // was given for takes the variable's value, when it is set and not empty,
  // read and checked as a command-line value would be.  The error names the
  // variable: "VELMIC_WORKERS: not an integer (got x)".
  [[nodiscard]] Error ApplyEnvironment(
      const std::function<const char*(const char*)>& getenv);

  // The alias step, after Parse (also after a failed one): when two names of
  // one option were both given, fails with "Cannot use two forms of the same
  // flag: " + the second name + " " + the first (in the option's name order);
  // the first such option in definition order is reported.  Otherwise copies
  // the given value to the option's other names.
  [[nodiscard]] Error Normalize();

  // Values by any name; the default when not given.  A name that is not
  // defined, or of another kind, gives false / 0 / "".
  bool Switch(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  std::string Text(const std::string& name) const;
  // Every value given to a kList option, in order; empty when none.
  std::vector<std::string> List(const std::string& name) const;
  std::chrono::nanoseconds Duration(const std::string& name) const;
  // Whether the option was given, on the command line or by its variable.
  bool Given(const std::string& name) const;

  const std::vector<std::string>& Args() const { return args_; }
  const std::vector<Flag>& flags() const { return flags_; }

 private:
  struct Value {
    bool given = false;
    bool b = false;
    int64_t i = 0;
    std::string s;
    std::vector<std::string> list;
  };
  // Sets `name` from `text`; a usage error when the text is not a valid
  // value, its message naming the option as `shown`.
  [[nodiscard]] Error Set(const Flag& flag, const std::string& name, const std::string& text,
                          const std::string& shown);
  const Flag* Find(std::string_view name) const;

  std::vector<Flag> flags_;
  std::map<std::string, Value, std::less<>> values_;
  std::vector<std::string> args_;
};

}  // namespace velmic::cli
