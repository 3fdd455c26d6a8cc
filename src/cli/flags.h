// Option syntax: the parser shared by the global level and the commands.
//
// A word beginning with "-" (one or two dashes alike) and longer than one
// character is an option; "name=value" gives the value in the same word,
// otherwise integer and text options take the next word, whatever it is.
// Options end at the first word that is not one, or after "--" (dropped).
// The same name given twice keeps the last value.  Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmic::cli {

// kList: a text option that may be given many times; each value is kept.
enum class FlagKind { kSwitch, kInt, kText, kList };

// One option with all its names (long name first, then a one-letter alias).
// Written with designated initialisers; every member has a default, so the
// ones left out are empty.
struct Flag {
  std::vector<std::string> names{};
  FlagKind kind = FlagKind::kSwitch;
  std::string usage{};
  int64_t int_default = 0;
  std::string text_default{};
  // For integer options: a further condition on a given value.  A value it
  // rejects is a usage error like a malformed one.
  std::function<bool(int64_t)> accept_int{};
};

// Parses a switch value: 1 t T TRUE true True, 0 f F FALSE false False.
[[nodiscard]] Result<bool> ParseSwitch(std::string_view s);

// Parses an integer: optional sign, then decimal digits, "0x"/"0X" and hex
// digits, or "0" and octal digits; the value must fit int64.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);

// The values of one level's options after a parse.
class FlagSet {
 public:
  explicit FlagSet(std::vector<Flag> flags);

  // Parses `args`.  On a usage error (bad syntax, undefined name, missing or
  // malformed value) returns it; the names set before the faulty word keep
  // their values.  Positional words are in Args() afterwards.
  [[nodiscard]] Error Parse(const std::vector<std::string>& args);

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
  // Sets `name` from `text`; a usage error when the text is not a valid value.
  [[nodiscard]] Error Set(const Flag& flag, const std::string& name, const std::string& text);
  const Flag* Find(std::string_view name) const;

  std::vector<Flag> flags_;
  std::map<std::string, Value, std::less<>> values_;
  std::vector<std::string> args_;
};

}  // namespace velmic::cli
