#include "cli/flags.h"

#include <limits>
#include <optional>

#include "base/ascii.h"
#include "base/duration.h"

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

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

}  // namespace

Result<int64_t> ParseDuration(std::string_view s) {
  if (Result<int64_t> secs = ParseInt(s); secs.ok()) {
    if (secs.value > kMaxInt64 / kNanosPerSecond || secs.value < -(kMaxInt64 / kNanosPerSecond)) {
      return {0, Error("too long")};
    }
    return {secs.value * kNanosPerSecond, {}};
  }
  std::string_view rest = s;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  Result<int64_t> span = ParseSpan(rest, {.bare_seconds = true});
  if (!span.ok()) return {0, span.error};
  return {neg ? -span.value : span.value, {}};
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns % kNanosPerSecond == 0) return std::to_string(ns / kNanosPerSecond);
  std::string out;
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  struct Part {
    int64_t nanos;
    const char* name;
  };
  // Below a second: the largest unit that shows it without a fraction.
  if (ns < kNanosPerSecond) {
    for (Part p : {Part{1'000'000, "ms"}, Part{1'000, "us"}, Part{1, "ns"}}) {
      if (ns % p.nanos == 0) return out + std::to_string(ns / p.nanos) + p.name;
    }
  }
  std::string frac = std::to_string(ns % kNanosPerSecond);
  frac.insert(0, 9 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return out + std::to_string(ns / kNanosPerSecond) + "." + frac + "s";
}

FlagSet::FlagSet(std::vector<Flag> flags) : flags_(std::move(flags)) {
  for (const Flag& f : flags_) {
    for (const std::string& n : f.names) {
      Value v;
      v.i = f.kind == FlagKind::kDuration ? f.duration_default.count() : f.int_default;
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

Error FlagSet::Set(const Flag& flag, const std::string& name, const std::string& text,
                   const std::string& shown) {
  auto problem = [&](const std::string& what) {
    return Error(shown + ": " + what + " (got " + text + ")");
  };
  Value& v = values_[name];
  switch (flag.kind) {
    case FlagKind::kSwitch: {
      Result<bool> b = ParseSwitch(text);
      if (!b.ok()) return problem("not true or false");
      v.b = b.value;
      break;
    }
    case FlagKind::kInt: {
      Result<int64_t> i = ParseInt(text);
      if (!i.ok()) return problem("not an integer");
      if (flag.accept_int) {
        if (std::string why = flag.accept_int(i.value); !why.empty()) return problem(why);
      }
      v.i = i.value;
      break;
    }
    case FlagKind::kDuration: {
      Result<int64_t> d = ParseDuration(text);
      if (!d.ok()) {
        return problem(d.error.message() == "not a duration"
                           ? "not a duration: seconds, or a span such as 1m30s or 500ms"
                           : d.error.message());
      }
      if (d.value < 0) return problem("must not be negative");
      v.i = d.value;
      break;
    }
    case FlagKind::kText:
    case FlagKind::kList:
      if (flag.accept_text) {
        if (std::string why = flag.accept_text(text); !why.empty()) return problem(why);
      }
      if (flag.kind == FlagKind::kText) {
        v.s = text;
      } else {
        v.list.push_back(text);
      }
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
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("malformed option " + word);
    }
    ++i;
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // The option as the user wrote it, for the messages.
    const std::string shown = word.substr(0, dashes) + name;
    const Flag* flag = Find(name);
    if (!flag) return Error("unknown option " + shown);
    if (flag->kind == FlagKind::kSwitch) {
      if (Error e = Set(*flag, name, has_value ? value : "true", shown)) return e;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Error(shown + ": needs a value");
      value = args[i++];
    }
    if (Error e = Set(*flag, name, value, shown)) return e;
  }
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

Error FlagSet::ApplyEnvironment(const std::function<const char*(const char*)>& getenv) {
  for (const Flag& f : flags_) {
    if (f.env.empty()) continue;
    bool given = false;
    for (const std::string& n : f.names) given = given || values_[n].given;
    if (given) continue;
    const char* text = getenv(f.env.c_str());
    if (text == nullptr || *text == '\0') continue;
    for (const std::string& n : f.names) {
      if (Error e = Set(f, n, text, f.env)) return e;
    }
  }
  return {};
}

bool FlagSet::Given(const std::string& name) const {
  return Find(name) != nullptr && values_.at(name).given;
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

std::chrono::nanoseconds FlagSet::Duration(const std::string& name) const {
  const Flag* f = Find(name);
  return std::chrono::nanoseconds(f && f->kind == FlagKind::kDuration ? values_.at(name).i : 0);
}

}  // namespace velmic::cli
