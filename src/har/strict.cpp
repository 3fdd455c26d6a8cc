/*
 * Checks one HTTP archive document against a table of schemas in a single pass of a JsonReader,
 * and lists what breaks the format in document order up to a limit, counting the rest.
 * Checker::Run() walks the input: Object(), Array() and Value() call one another along the
 * schemas, so nesting is bounded by the format and not by the input, and members the format
 * doesn't name are skipped. References to pages met before the pages array has been read are held
 * back and judged once the whole value is read. CheckStrictValue() needs the order Run(),
 * CheckTheEnd(), Report(); a syntax error or input failure replaces the report altogether.
 */
#include "har/strict.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/quote.h"
#include "har/json_reader.h"

namespace velmic::har {

namespace {

using Token = JsonReader::Token;

// What a member must hold.
enum class Kind : uint8_t {
  // The order of the kinds matters: WantsString() takes everything up to kPageref and
  // WantsNumber() everything from kNumber to kStatus, so a new kind must be put inside its group.
  kString,
  kVersion,   // the string "1.2"
  kDate,      // an ISO 8601 date-time with a time zone
  kUrl,       // an absolute URL
  kMethod,    // a token
  kPageId,    // a string no earlier page has as its id
  kPageref,   // a string some page has as its id
  kNumber,
  kNonNegative,
  kTiming,    // -1 (not applicable) or >= 0
  kSize,      // a whole number, -1 (unknown) or >= 0
  kCount,     // a whole number >= 0
  kStatus,    // a whole number, 0 or 100 to 599
  kBool,
  kObject,
  kObjectOrNull,  // null: the format's "no such cache entry"
  kArray,         // of objects
};

struct Schema;

struct Field {
  std::string_view key;
  Kind kind;
  bool required;
  const Schema* schema = nullptr;  // kObject, kObjectOrNull: its own; kArray: its elements'
};

// Sizes the rows of Checker::next_, and must stay at 32 or less because members are also tracked
// as bits of a uint32_t.
constexpr size_t kMaxFields = 12;

// The id picks this object's row in Checker::next_, and hints runs parallel to fields, so one
// index serves both.
struct Schema {
  size_t id = 0;
  std::vector<Field> fields;
  bool text_or_params = false;  // postData: one of the two must be there
  std::vector<JsonReader::KeyHint> hints;
  uint32_t required = 0;  // bit i: fields[i] is required

  // To be called once for each schema, since hints and required are added to and not reset. The id
  // must be below Format::kCount.
  void Set(size_t schema_id, std::vector<Field> f) {
    id = schema_id;
    fields = std::move(f);
    if (fields.size() > kMaxFields) std::abort();  // the tables below are wrong
    for (size_t i = 0; i < fields.size(); ++i) {
      hints.emplace_back(fields[i].key);
      // For creator, name and version are required at places 0 and 1, which gives the mask 3.
      if (fields[i].required) required |= 1u << i;
    }
  }
};

constexpr bool kReq = true;
constexpr bool kOpt = false;

// Every object of the format, built once.
struct Format {
  Schema root, log, creator, page, page_timings, entry, request, response, cookie, nvp,
      post_data, param, content, cache, cache_entry, timings;
  // Must equal the number of Set() calls in the constructor, because the ids they hand out index
  // an array of this size.
  static constexpr size_t kCount = 16;

  // The schemas point at one another inside this object, so it must not be copied or moved once
  // built. The order of each list is also the order in which Checker first expects the members, so
  // the usual order of writing makes its key hints hit early.
  Format() {
    size_t n = 0;
    creator.Set(n++, {{"name", Kind::kString, kReq},
                      {"version", Kind::kString, kReq},
                      {"comment", Kind::kString, kOpt}});
    page_timings.Set(n++, {{"onContentLoad", Kind::kTiming, kOpt},
                           {"onLoad", Kind::kTiming, kOpt},
                           {"comment", Kind::kString, kOpt}});
    page.Set(n++, {{"startedDateTime", Kind::kDate, kReq},
                   {"id", Kind::kPageId, kReq},
                   {"title", Kind::kString, kReq},
                   {"pageTimings", Kind::kObject, kReq, &page_timings},
                   {"comment", Kind::kString, kOpt}});
    nvp.Set(n++, {{"name", Kind::kString, kReq},
                  {"value", Kind::kString, kReq},
                  {"comment", Kind::kString, kOpt}});
    cookie.Set(n++, {{"name", Kind::kString, kReq},
                     {"value", Kind::kString, kReq},
                     {"path", Kind::kString, kOpt},
                     {"domain", Kind::kString, kOpt},
                     {"expires", Kind::kDate, kOpt},
                     {"httpOnly", Kind::kBool, kOpt},
                     {"secure", Kind::kBool, kOpt},
                     {"comment", Kind::kString, kOpt}});
    param.Set(n++, {{"name", Kind::kString, kReq},
                    {"value", Kind::kString, kOpt},
                    {"fileName", Kind::kString, kOpt},
                    {"contentType", Kind::kString, kOpt},
                    {"comment", Kind::kString, kOpt}});
    post_data.Set(n++, {{"mimeType", Kind::kString, kReq},
                        {"params", Kind::kArray, kOpt, &param},
                        {"text", Kind::kString, kOpt},
                        {"comment", Kind::kString, kOpt}});
    // Object() tests this rule by the places of params and text in the list above, 1 and 2; moving
    // them means changing the bits there.
    post_data.text_or_params = true;
    request.Set(n++, {{"method", Kind::kMethod, kReq},
                      {"url", Kind::kUrl, kReq},
                      {"httpVersion", Kind::kString, kReq},
                      {"cookies", Kind::kArray, kReq, &cookie},
                      {"headers", Kind::kArray, kReq, &nvp},
                      {"queryString", Kind::kArray, kReq, &nvp},
                      {"postData", Kind::kObject, kOpt, &post_data},
                      {"headersSize", Kind::kSize, kReq},
                      {"bodySize", Kind::kSize, kReq},
                      {"comment", Kind::kString, kOpt}});
    content.Set(n++, {{"size", Kind::kSize, kReq},
                      {"compression", Kind::kNumber, kOpt},
                      {"mimeType", Kind::kString, kReq},
                      {"text", Kind::kString, kOpt},
                      {"encoding", Kind::kString, kOpt},
                      {"comment", Kind::kString, kOpt}});
    response.Set(n++, {{"status", Kind::kStatus, kReq},
                       {"statusText", Kind::kString, kReq},
                       {"httpVersion", Kind::kString, kReq},
                       {"cookies", Kind::kArray, kReq, &cookie},
                       {"headers", Kind::kArray, kReq, &nvp},
                       {"content", Kind::kObject, kReq, &content},
                       {"redirectURL", Kind::kString, kReq},
                       {"headersSize", Kind::kSize, kReq},
                       {"bodySize", Kind::kSize, kReq},
                       {"comment", Kind::kString, kOpt}});
    // The format gives no form for these two dates (its own examples have
    // no time zone), so only their type is checked.
    cache_entry.Set(n++, {{"expires", Kind::kString, kOpt},
                          {"lastAccess", Kind::kString, kReq},
                          {"eTag", Kind::kString, kReq},
                          {"hitCount", Kind::kCount, kReq},
                          {"comment", Kind::kString, kOpt}});
    cache.Set(n++, {{"beforeRequest", Kind::kObjectOrNull, kOpt, &cache_entry},
                    {"afterRequest", Kind::kObjectOrNull, kOpt, &cache_entry},
                    {"comment", Kind::kString, kOpt}});
    timings.Set(n++, {{"blocked", Kind::kTiming, kOpt},
                      {"dns", Kind::kTiming, kOpt},
                      {"connect", Kind::kTiming, kOpt},
                      {"send", Kind::kNonNegative, kReq},
                      {"wait", Kind::kNonNegative, kReq},
                      {"receive", Kind::kNonNegative, kReq},
                      {"ssl", Kind::kTiming, kOpt},
                      {"comment", Kind::kString, kOpt}});
    entry.Set(n++, {{"pageref", Kind::kPageref, kOpt},
                    {"startedDateTime", Kind::kDate, kReq},
                    {"time", Kind::kNonNegative, kReq},
                    {"request", Kind::kObject, kReq, &request},
                    {"response", Kind::kObject, kReq, &response},
                    {"cache", Kind::kObject, kReq, &cache},
                    {"timings", Kind::kObject, kReq, &timings},
                    {"serverIPAddress", Kind::kString, kOpt},
                    {"connection", Kind::kString, kOpt},
                    {"comment", Kind::kString, kOpt}});
    log.Set(n++, {{"version", Kind::kVersion, kReq},
                  {"creator", Kind::kObject, kReq, &creator},
                  {"browser", Kind::kObject, kOpt, &creator},
                  {"pages", Kind::kArray, kOpt, &page},
                  {"entries", Kind::kArray, kReq, &entry},
                  {"comment", Kind::kString, kOpt}});
    root.Set(n++, {{"log", Kind::kObject, kReq, &log}});
  }
};

// The first call builds the tables, once even when several threads arrive together. As there is a
// single Format, the address of a schema identifies it, which Array() relies on.
const Format& TheFormat() {
  static const Format* format = new Format();  // lives until the process ends
  return *format;
}

// Names the JSON type only. Kinds with a form of their own, such as kUrl, fall to "a string" here,
// and StringForm() judges the form.
const char* Expected(Kind k) {
  switch (k) {
    case Kind::kNumber: case Kind::kNonNegative: case Kind::kTiming: case Kind::kSize:
    case Kind::kCount: case Kind::kStatus:
      return "a number";
    case Kind::kBool: return "true or false";
    case Kind::kObject: return "an object";
    case Kind::kObjectOrNull: return "an object or null";
    case Kind::kArray: return "an array";
    default: return "a string";
  }
}

bool WantsString(Kind k) { return k <= Kind::kPageref; }
bool WantsNumber(Kind k) { return k >= Kind::kNumber && k <= Kind::kStatus; }

// Shown values are cut to this many bytes (at a character boundary).
constexpr size_t kShown = 60;

std::string Cut(std::string_view s, size_t* cut) {
  if (s.size() <= kShown) {
    *cut = 0;
    return std::string(s);
  }
  // s[n] is the first byte left out; while it continues a character, the cut moves back. With a
  // three-byte character at bytes 58 to 60, n goes from 60 to 58 and the whole character is
  // dropped. Reading s[60] is within bounds because s is longer than 60 here.
  size_t n = kShown;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  *cut = s.size() - n;
  return std::string(s.substr(0, n));
}

std::string ShownString(std::string_view s) {
  size_t cut;
  // Cutting comes before quoting, so the limit counts bytes of the value itself and the dots are
  // added after the quoted text.
  std::string out = Quote(Cut(s, &cut));
  if (cut) out += "...";
  return out;
}

std::string ShownNumber(std::string_view s) {
  size_t cut;
  std::string out = Cut(s, &cut);
  if (cut) out += "...";
  return out;
}

// The decimal number of `n` digits at s[*i], advancing *i; -1 when there are
// not `n` digits there.
int Digits(std::string_view s, size_t* i, size_t n) {
  // On failure *i stays where it was. The result is an int, so n must be small; the callers ask
  // for 2 or 4 digits.
  if (*i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  *i += n;
  return v;
}

// Moves on only when the character matches, so it can also probe for an optional part, such as the
// fraction of a second.
bool At(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// The parsed value of a number member.
struct Number {
  double value = 0;
  bool finite = true;
};

Number ParseNumber(std::string_view text) {
  Number n;
  // Most numbers in an archive are small integers: read them digit by digit.
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  // Up to 15 digits fit an int64_t and convert to double exactly, being below 2^53. "-1" has i = 1
  // and v = 1 and gives -1; "1.5" stops at the point, so k isn't at the end and the general way
  // below takes over.
  if (text.size() - i >= 1 && text.size() - i <= 15) {
    int64_t v = 0;
    size_t k = i;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) v = v * 10 + (text[k] - '0');
    if (k == text.size()) {
      n.value = static_cast<double>(i ? -v : v);
      return n;
    }
  }
  // from_chars doesn't depend on the locale, and leaves n.value unchanged when the result is out
  // of range, so the branch below has to set it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n.value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double: only the sign and the size matter.  A negative
    // exponent makes it tiny, else it is huge.
    size_t e = text.find_first_of("eE");
    // So 1e-400 counts as 0, while -1e400 becomes -HUGE_VAL with finite cleared.
    if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') {
      n.value = 0;
    } else {
      n.value = !text.empty() && text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      n.finite = false;
    }
  }
  return n;
}

// The reader's error for an input that holds no (further) value.
constexpr std::string_view kNoValue = "end of input: there is no JSON value";

// Serves one document: its state is never reset. In the methods that read and return bool, false
// means that the reader has failed and the walk must unwind; a violation of the format is recorded
// and the walk goes on with true.
class Checker {
 public:
  Checker(JsonReader& in, size_t max_listed) : in_(in), max_listed_(max_listed) {
    for (auto& row : next_) {
      // Starts with the guess that members come in schema order: place 0 at the start, then place
      // 1 after the member at place 0, and so on.
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i);
    }
  }

  // Returns nothing about failure: the caller must look at the reader's ok(). Pending references
  // are resolved only after the root object is complete, when every page id has been collected.
  void Run() {
    Token t = in_.PeekTop();
    if (t == Token::kError) return;
    if (t != Token::kObject) {
      WrongType(t, Kind::kObject);
      return;
    }
    if (!Object(TheFormat().root)) return;
    ResolvePending();
  }

  // After the value: white space, then the end of the input.  Returns the
  // failure of the input when reading on meets one.
  Error CheckTheEnd() {
    // Taken before PeekTop() skips white space, so that the violation is placed right behind the
    // value.
    const int64_t end = in_.Offset();
    // A proper end of input also shows up as a kOther error, told from a real failure by its
    // message alone; kNoValue must therefore match the reader's wording exactly.
    if (in_.PeekTop() == Token::kError && in_.error().kind() == ErrorKind::kOther &&
        in_.error().message() != kNoValue) {
      return in_.error();
    }
    // Either another value starts here (no error) or a byte that can start none (a syntax error);
    // both are text after the document.
    if (in_.ok() || in_.error().kind() == ErrorKind::kSyntax) {
      Add(end, "(document): more text after the JSON value");
    }
    return {};
  }

  StrictReport Report() {
    // Turns the heap into ascending order. The lines are then moved out, so this can be called
    // only once.
    std::sort_heap(found_.begin(), found_.end(), Earlier);
    StrictReport r;
    for (Found& f : found_) r.lines.push_back(std::move(f.line));
    r.more = more_;
    return r;
  }

 private:
  struct Frame {
    std::string_view key;  // empty: an array element
    int64_t index;
  };
  // The format nests at most 8 deep (log.entries[i].request.postData.params[j].name).
  static constexpr size_t kMaxDepth = 16;

  // There is no bounds check: the array is large enough because only members and elements named by
  // the schemas get a frame. Each Push() needs its Pop() before the walk goes on, or later paths
  // would be wrong.
  void Push(std::string_view key, int64_t index = 0) { path_[depth_++] = {key, index}; }
  void Pop() { --depth_; }
  struct Found {
    int64_t offset;
    int64_t seq;  // among lines at one offset, the order they were found in
    std::string line;
  };
  // The second comparison settles ties, which do occur: all missing members of an object are
  // reported at the offset just past its closing brace, and keep schema order this way.
  static bool Earlier(const Found& a, const Found& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.seq < b.seq;
  }
  // The references to one id not yet known: count covers them all, listed only those whose line
  // was built.
  struct Pending {
    int64_t count = 0;
    std::vector<Found> listed;
  };

  // The frames log, entries, index 3, request and url give log.entries[3].request.url; an index
  // follows its array's name without a dot.
  std::string Path() const {
    if (depth_ == 0) return "(document)";
    std::string s;
    for (size_t d = 0; d < depth_; ++d) {
      const Frame& f = path_[d];
      if (!f.key.empty()) {
        if (!s.empty()) s += '.';
        s += f.key;
      } else {
        s += '[';
        s += std::to_string(f.index);
        s += ']';
      }
    }
    return s;
  }

  // Keeps the first max_listed_ lines in document order (a heap whose top
  // is the latest kept), counting the others.  Lines mostly come in order;
  // a pageref judged at the end may still displace a later line.
  void Add(int64_t offset, std::string line) {
    Found f{offset, seq_++, std::move(line)};
    if (found_.size() < max_listed_) {
      found_.push_back(std::move(f));
      std::push_heap(found_.begin(), found_.end(), Earlier);
      return;
    }
    // Once the list is full, each new line leaves exactly one line out, either itself or the one
    // it displaces. With a limit of 2 and lines kept at offsets 10 and 40, a line at 25 pushes out
    // the one at 40, and more_ grows by one.
    ++more_;
    // The empty test covers a limit of 0, where there is no front() to compare with.
    if (found_.empty() || !Earlier(f, found_.front())) return;
    std::pop_heap(found_.begin(), found_.end(), Earlier);
    found_.back() = std::move(f);
    std::push_heap(found_.begin(), found_.end(), Earlier);
  }

  // Uses the reader's present offset and the present path, so it is called after the value has
  // been read and before its frame is popped.
  void Violation(const std::string& problem) { Add(in_.Offset(), Path() + ": " + problem); }

  // Reads the value of the wrong kind and reports it.
  bool WrongType(Token t, Kind want) {
    // The value must be consumed even though it is wrong, so that the reader stands at the next
    // member. A name holding 12 yields "the number 12, not a string".
    std::string shown;
    switch (t) {
      case Token::kString: {
        std::string_view s;
        if (!in_.ReadString(&s, &scratch_)) return false;
        shown = "the string " + ShownString(s);
        break;
      }
      case Token::kNumber: {
        std::string_view s;
        if (!in_.ReadNumber(&s)) return false;
        shown = "the number " + ShownNumber(s);
        break;
      }
      case Token::kObject:
      case Token::kArray:
        shown = t == Token::kObject ? "an object" : "an array";
        if (!in_.SkipValue()) return false;
        break;
      // Only the three literals get here, since the callers return on kError before calling.
      default:
        shown = t == Token::kTrue ? "true" : t == Token::kFalse ? "false" : "null";
        if (!in_.ReadLiteral(t)) return false;
        break;
    }
    Violation(shown + ", not " + Expected(want));
    return true;
  }

  // The members of the object that starts here (Peek() gave kObject).
  bool Object(const Schema& s) {
    in_.BeginObject();
    uint32_t seen = 0;
    size_t pos = 0;  // the index after the last member matched
    // The row is shared by all objects of this schema, so an order learned from one object helps
    // with the next.
    auto& next = next_[s.id];
    const size_t n = s.fields.size();
    std::string_view key;
    bool hit;
    for (;;) {
      size_t want = next[pos];
      const JsonReader::KeyHint* hint = want < n ? &s.hints[want] : nullptr;
      if (!in_.NextKey(&key, hint, &hit)) break;
      size_t i = want;
      if (!hit) {
        // Compares the decoded key, so a key written with escapes is still found here after
        // missing its hint.
        for (i = 0; i < n && key != s.fields[i].key; ++i) {
        }
        // An unknown member is no violation; only its syntax is checked. pos stays, so the same
        // member is still expected after it.
        if (i == n) {
          if (!in_.SkipValue()) return false;
          continue;
        }
        // If entries start with startedDateTime, the first one misses the guess of place 0
        // (pageref), finds place 1 and stores it in next[0]; the following entry then hits at
        // once.
        next[pos] = static_cast<uint8_t>(i);
      }
      const Field& f = s.fields[i];
      Push(f.key);
      // A repeated member is reported before its value is read, and the value is checked all the
      // same.
      if (seen & (1u << i)) Violation("given twice");
      seen |= 1u << i;
      bool ok = Value(f);
      Pop();
      if (!ok) return false;
      pos = i + 1;
    }
    if (!in_.ok()) return false;
    const uint32_t missing = s.required & ~seen;
    for (size_t i = 0; missing && i < n; ++i) {
      if (!(missing & (1u << i))) continue;
      // The member was never met, so its frame is pushed just to get its name into the path.
      Push(s.fields[i].key);
      Violation("missing");
      Pop();
    }
    if (s.text_or_params && !(seen & (1u << 1)) && !(seen & (1u << 2))) {
      Violation("has neither text nor params");
    }
    return true;
  }

  bool Array(const Field& f) {
    in_.BeginArray();
    const bool pages = f.schema == &TheFormat().page;
    int64_t index = 0;
    // One frame serves all elements; only its index changes. It is the top frame at each turn
    // because Object() pops whatever it pushed when it succeeds. On failure frames may stay
    // behind, which has no effect as the walk ends there.
    Push({});
    while (in_.NextElement()) {
      path_[depth_ - 1].index = index;
      Token t = in_.Peek();
      if (t == Token::kError) return false;
      bool ok = t == Token::kObject ? Object(*f.schema) : WrongType(t, Kind::kObject);
      if (!ok) return false;
      ++index;
    }
    Pop();
    // From here on StringForm() judges a page reference at once. If pages is absent or of the
    // wrong type, this stays false and the references wait for ResolvePending().
    if (pages) pages_done_ = true;
    return in_.ok();
  }

  bool Value(const Field& f) {
    Token t = in_.Peek();
    if (t == Token::kError) return false;
    const Kind k = f.kind;
    if (WantsString(k)) {
      if (t != Token::kString) return WrongType(t, k);
      // Any text will do, so the string is skipped, with its syntax checked but without giving out
      // its content; plain numbers below are treated alike.
      if (k == Kind::kString) return in_.SkipValue();
      std::string_view s;
      if (!in_.ReadString(&s, &scratch_)) return false;
      StringForm(k, s);
      return true;
    }
    if (WantsNumber(k)) {
      if (t != Token::kNumber) return WrongType(t, k);
      if (k == Kind::kNumber) return in_.SkipValue();
      std::string_view s;
      if (!in_.ReadNumber(&s)) return false;
      NumberBounds(k, s);
      return true;
    }
    switch (k) {
      case Kind::kBool:
        if (t != Token::kTrue && t != Token::kFalse) return WrongType(t, k);
        return in_.ReadLiteral(t);
      case Kind::kObjectOrNull:
        // Anything but null is then judged as an object, yet k is still kObjectOrNull, so the
        // message for a wrong type names both choices.
        if (t == Token::kNull) return in_.ReadLiteral(t);
        [[fallthrough]];
      case Kind::kObject:
        if (t != Token::kObject) return WrongType(t, k);
        return Object(*f.schema);
      default:  // kArray
        if (t != Token::kArray) return WrongType(t, k);
        return Array(f);
    }
  }

  void StringForm(Kind k, std::string_view s) {
    switch (k) {
      case Kind::kVersion:
        if (s != "1.2") Violation(ShownString(s) + " is not \"1.2\"");
        break;
      case Kind::kDate:
        if (!IsIsoDateTime(s)) {
          Violation(ShownString(s) + " is not an ISO 8601 date and time with a time zone");
        }
        break;
      case Kind::kUrl:
        if (!IsAbsoluteURL(s)) Violation(ShownString(s) + " is not an absolute URL");
        break;
      case Kind::kMethod:
        if (!IsToken(s)) Violation(ShownString(s) + " is not an HTTP method name");
        break;
      case Kind::kPageId:
        // The set keeps its own copy, which it needs because s is valid only until the reader's
        // next call. emplace() reports false when the id was already there.
        if (!page_ids_.emplace(s).second) {
          Violation(ShownString(s) + " is the id of an earlier page");
        }
        break;
      case Kind::kPageref:
        if (pages_done_) {
          if (!page_ids_.count(std::string(s))) Violation(Dangling(s));
        } else {
          // log.pages may still follow: decided at the end.
          Pending& p = pending_[std::string(s)];
          ++p.count;
          // Bounds the lines built over all held references by max_listed_; further ones only
          // raise their id's count.
          if (pending_listed_ < max_listed_) {
            ++pending_listed_;
            // The path and offset must be captured now, as both will have moved on by the end. The
            // 0 is a filler: Add() assigns the real sequence number.
            p.listed.push_back({in_.Offset(), 0, Path() + ": " + Dangling(s)});
          }
        }
        break;
      default:
        break;
    }
  }

  static std::string Dangling(std::string_view ref) {
    return ShownString(ref) + " is not the id of any page";
  }

  void ResolvePending() {
    // The map's order is arbitrary, but Add() puts the lines in order by offset, and no two
    // references share one.
    for (auto& [ref, p] : pending_) {
      if (page_ids_.count(ref)) continue;
      for (Found& f : p.listed) Add(f.offset, std::move(f.line));
      // With 5 references to an unknown id and 2 of them listed, Add() handles the two and the
      // other 3 are added here.
      more_ += p.count - static_cast<int64_t>(p.listed.size());
    }
    pending_.clear();
  }

  void NumberBounds(Kind k, std::string_view text) {
    const Number n = ParseNumber(text);
    const double v = n.value;
    auto shown = [&] { return ShownNumber(text); };
    const bool whole = k == Kind::kSize || k == Kind::kCount || k == Kind::kStatus;
    // Must come before the test for whole numbers, which an infinite value would pass because
    // floor() leaves it unchanged.
    if (whole && !n.finite) {
      Violation(shown() + " is out of range");
      return;
    }
    // Judges the value and not the spelling: 3.0 and 1e3 count as whole, 2.5 doesn't.
    if (whole && std::floor(v) != v) {
      Violation(shown() + " is not a whole number");
      return;
    }
    // Sizes and counts are kept as 64-bit integers.
    if (whole && std::fabs(v) >= 9223372036854775808.0) {
      // The bound is 2^63, which a double holds exactly. The largest int64_t, one less, has no
      // double of its own and rounds up to it, hence >= and not >.
      Violation(shown() + " is out of range");
      return;
    }
    switch (k) {
      case Kind::kNonNegative:
      case Kind::kCount:
        if (v < 0) Violation(shown() + " is negative");
        break;
      case Kind::kTiming:
      case Kind::kSize:
        // Only exactly -1 is let through below zero; a timing of -0.5 is reported.
        if (v < 0 && v != -1) Violation(shown() + " is negative and not -1");
        break;
      case Kind::kStatus:
        if (v != 0 && (v < 100 || v > 599)) {
          Violation(shown() + " is not an HTTP status (0, or 100 to 599)");
        }
        break;
      default:
        break;
    }
  }

  JsonReader& in_;
  const size_t max_listed_;
  std::array<Frame, kMaxDepth> path_;
  size_t depth_ = 0;
  std::vector<Found> found_;
  int64_t seq_ = 0;
  int64_t more_ = 0;
  std::string scratch_;
  // Per object kind: after the member at index i-1 (0: at the start), the
  // index of the member seen there last, tried first as the next key.
  std::array<std::array<uint8_t, kMaxFields + 1>, Format::kCount> next_;
  // Set once a pages array has been read to its closing bracket.
  bool pages_done_ = false;
  std::unordered_set<std::string> page_ids_;
  std::unordered_map<std::string, Pending> pending_;
  // The number of lines held in pending_, over all ids together.
  size_t pending_listed_ = 0;
};

}  // namespace

// Reads from left to right with i as the shared position, and accepts only when the zone ends
// exactly at the end of the text. 2024-02-29T10:00:00Z passes; the same day in 2023 doesn't, nor
// does a time without a zone.
bool IsIsoDateTime(std::string_view s) {
  size_t i = 0;
  const int year = Digits(s, &i, 4);
  if (year < 0 || !At(s, &i, '-')) return false;
  const int month = Digits(s, &i, 2);
  if (month < 1 || month > 12 || !At(s, &i, '-')) return false;
  const int day = Digits(s, &i, 2);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month has been checked to be 1 to 12 before it indexes the table. February has 29 there,
  // so the 29th needs the separate leap year test.
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  if (!At(s, &i, 'T')) return false;
  const int hour = Digits(s, &i, 2);
  if (hour < 0 || hour > 23 || !At(s, &i, ':')) return false;
  const int minute = Digits(s, &i, 2);
  if (minute < 0 || minute > 59 || !At(s, &i, ':')) return false;
  const int second = Digits(s, &i, 2);
  if (second < 0 || second > 60) return false;  // 60: a leap second
  if (At(s, &i, '.')) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point must be followed by at least one digit; their number isn't limited.
    if (i == start) return false;
  }
  if (At(s, &i, 'Z')) return i == s.size();
  // Without Z, a sign, two digits, a colon and two digits are required: +01:00 passes, +0100
  // doesn't.
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  const int zone_hour = Digits(s, &i, 2);
  if (zone_hour < 0 || zone_hour > 23 || !At(s, &i, ':')) return false;
  const int zone_minute = Digits(s, &i, 2);
  return zone_minute >= 0 && zone_minute <= 59 && i == s.size();
}

bool IsAbsoluteURL(std::string_view s) {
  // Blanks, control characters and DEL are refused anywhere in the text; bytes from 0x80 up are
  // let through.
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character of the scheme must be a letter; digits, plus, minus and point may only
    // follow it.
    if (!alpha && !(i > 0 && other)) return false;
  }
  std::string scheme = AsciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
    // For other schemes something after the colon is enough, so about:blank passes.
    return !rest.empty();
  }
  // These schemes name a host: "//", an optional "user@", the host, an
  // optional ":port".
  if (rest.substr(0, 2) != "//") return false;
  // When no path, query or fragment follows, find_first_of() gives npos; npos - 2 is still larger
  // than any text, and substr() stops at the end.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // The last @ ends the user part, so an earlier one counts as belonging to the user.
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A bracketed host needs something between the brackets: in [] the closing one is at 1 and
  // fails. npos is also greater than 1, hence the second test.
  if (!host.empty() && host[0] == '[') return host.find(']') > 1 && host.find(']') != host.npos;
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

std::pair<StrictReport, Error> CheckStrict(Reader& r, size_t max_listed) {
  JsonReader in(r);
  return CheckStrictValue(in, max_listed);
}

// The reader isn't fit for a further value afterwards: the look for the end of the input leaves
// its sticky end-of-input error behind.
std::pair<StrictReport, Error> CheckStrictValue(JsonReader& in, size_t max_listed) {
  Checker checker(in, max_listed);
  checker.Run();
  // Tested before CheckTheEnd(), which would otherwise take a syntax error inside the value for
  // text after it.
  if (!in.ok()) return {StrictReport{}, in.error()};
  if (Error err = checker.CheckTheEnd()) return {StrictReport{}, err};
  return {checker.Report(), {}};
}

}  // namespace velmic::har
