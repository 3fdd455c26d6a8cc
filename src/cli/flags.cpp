/*
 * Turns option words into typed values in two steps. Parse walks the words from the left, finds
 * each name among the definitions and has Set store the value under the exact name used. Normalize
 * then rejects an option given under two names and copies a lone value to its other names; until
 * it has run, a lookup by another name still yields the default. The constructor creates an entry
 * for each defined name, which the getters rely on.
 */
#include "cli/flags.h"

#include <optional>

#include "base/ascii.h"

namespace velmic::cli {

Result<bool> ParseSwitch(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return {true, {}};
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return {false, {}};
  }
  return {false, Error("invalid boolean value \"" + std::string(s) + "\"")};
}

// The prefix is examined after the sign is removed: "-0x1F" is -31 and "010" is 8, while "0" alone
// stays decimal because both prefix tests need two characters.
Result<int64_t> ParseInt(std::string_view s) {
  const Error bad("invalid integer value \"" + std::string(s) + "\"");
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() >= 2 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  std::optional<int64_t> v = ParseDigits(digits, base, neg);
  if (!v) return {0, bad};
  return {*v, {}};
}

FlagSet::FlagSet(std::vector<Flag> flags) : flags_(std::move(flags)) {
  for (const Flag& f : flags_) {
    for (const std::string& n : f.names) {
      Value v;
      v.i = f.int_default;
      v.s = f.text_default;
      values_[n] = v;
    }
  }
}

const Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    for (const std::string& n : f.names) {
      if (n == name) return &f;
    }
  }
  return nullptr;
}

Error FlagSet::Set(const Flag& flag, const std::string& name, const std::string& text) {
  Value& v = values_[name];
  switch (flag.kind) {
    case FlagKind::kSwitch: {
      Result<bool> b = ParseSwitch(text);
      if (!b.ok()) return b.error;
      v.b = b.value;
      break;
    }
    case FlagKind::kInt: {
      Result<int64_t> i = ParseInt(text);
      if (!i.ok()) return i.error;
      // Tested before the store, so a rejected value leaves the earlier one in place and does not
      // mark the name as given.
      if (flag.accept_int && !flag.accept_int(i.value)) {
        return Error("value out of range \"" + text + "\" for flag -" + name);
      }
      v.i = i.value;
      break;
    }
    case FlagKind::kText:
      v.s = text;
      break;
    case FlagKind::kList:
      v.list.push_back(text);
      break;
  }
  v.given = true;
  return {};
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // An empty word and a lone "-" count as positional and end the options.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    // Rejects words such as "---x" and "-=5", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + word);
    }
    ++i;
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "name=a=b" has the value "a=b". has_value tells "name=", which
    // gives an empty value, from a word with no value at all.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (!flag) return Error("flag provided but not defined: -" + name);
    if (flag->kind == FlagKind::kSwitch) {
      // A switch does not take the next word: in "--debug false" the second word becomes
      // positional, while "--debug=false" turns the switch off.
      if (Error e = Set(*flag, name, has_value ? value : "true")) return e;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Error("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (Error e = Set(*flag, name, value)) return e;
  }
  // Not reached after an error, so args_ is then left empty by the clear above.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Error FlagSet::Normalize() {
  for (const Flag& f : flags_) {
    if (f.names.size() < 2) continue;
    const std::string* first = nullptr;
    for (const std::string& n : f.names) {
      if (!values_[n].given) continue;
      if (first) return Error("Cannot use two forms of the same flag: " + n + " " + *first);
      first = &n;
    }
    if (!first) continue;
    Value from = values_[*first];
    for (const std::string& n : f.names) {
      if (&n == first) continue;
      Value& to = values_[n];
      // `given` is deliberately not among the copied members: with it set on the other names, a
      // second Normalize would see two forms in use and fail.
      to.b = from.b;
      to.i = from.i;
      to.s = from.s;
      to.list = from.list;
    }
  }
  return {};
}

bool FlagSet::Switch(const std::string& name) const {
  const Flag* f = Find(name);
  // Find comes first because at() throws for a name that is not in the map; an undefined name
  // gives false instead.
  return f && f->kind == FlagKind::kSwitch && values_.at(name).b;
}

int64_t FlagSet::Int(const std::string& name) const {
  const Flag* f = Find(name);
  return f && f->kind == FlagKind::kInt ? values_.at(name).i : 0;
}

std::string FlagSet::Text(const std::string& name) const {
  const Flag* f = Find(name);
  return f && f->kind == FlagKind::kText ? values_.at(name).s : "";
}

std::vector<std::string> FlagSet::List(const std::string& name) const {
  const Flag* f = Find(name);
  return f && f->kind == FlagKind::kList ? values_.at(name).list : std::vector<std::string>{};
}

}  // namespace velmic::cli
