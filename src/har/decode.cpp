#include "har/decode.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <string>

#include "har/fields.h"
#include "har/json_reader.h"
#include "log/log.h"

namespace velmic::har {

namespace {

using Token = JsonReader::Token;

// Where a value is stored, for the text of a type mismatch.
struct Where {
  const RecordDesc* record = nullptr;  // nullptr: the document root
  const FieldDesc* field = nullptr;
  int64_t index = -1;  // list element

  std::string Text() const {
    if (!record) return "the document root";
    std::string s = std::string(record->name) + ".";
    s += field->key;
    if (index >= 0) {
      s += '[';
      s += std::to_string(index);
      s += ']';
    }
    return s;
  }
};

const char* Describe(Token t) {
  switch (t) {
    case Token::kObject: return "object";
    case Token::kArray: return "array";
    case Token::kString: return "string";
    case Token::kNumber: return "number";
    case Token::kTrue:
    case Token::kFalse: return "bool";
    default: return "null";
  }
}

// Fills records from the reader, one pass: syntax is checked as the values
// are stored, and the caller drops the record when a syntax error turns up.
class Filler {
 public:
  Filler(JsonReader& in, TextStore* texts) : in_(in), texts_(texts) {}

  void FillRoot(Har* har) { Value(FieldKind::kRecord, &HarDesc(), nullptr, har, Where{}); }

  // The error the reading ends with, apart from the reader's own.
  const Error& result() const { return stopped_ ? stop_ : mismatch_; }

 private:
  void Mismatch(std::string value, FieldKind kind, const RecordDesc* record, const Where& where,
                int64_t offset) {
    if (mismatch_) return;
    std::string type = TypeName(kind, record);
    mismatch_ = Error::TypeMismatch(
        "json: cannot store " + value + " in " + where.Text() + " of type " + type, value, type,
        offset);
  }

  // A number where no number belongs ends the reading; the rest of the value
  // is still read for its syntax.
  void Stop(FieldKind kind, const RecordDesc* record, const Where& where) {
    std::string type = TypeName(kind, record);
    stop_ = Error::TypeMismatch(
        "json: cannot store number in " + where.Text() + " of type " + type, "number", type,
        in_.Offset());
    stopped_ = true;
  }

  void Value(FieldKind kind, const RecordDesc* record, const ListOps* list, void* target,
             const Where& where) {
    Token t = in_.Peek();
    if (t == Token::kError) return;
    if (stopped_) {
      in_.SkipValue();
      return;
    }
    if (kind == FieldKind::kLooseText) {
      Loose(t, static_cast<LooseText*>(target));
      return;
    }
    switch (t) {
      case Token::kNull:
        if (in_.ReadLiteral(t) && kind == FieldKind::kList) list->clear(target);
        return;
      case Token::kString:
        if (kind == FieldKind::kText) {
          std::string_view text;
          if (in_.ReadString(&text, &scratch_)) *static_cast<Text*>(target) = texts_->Keep(text);
          return;
        }
        break;
      case Token::kTrue:
      case Token::kFalse:
        if (kind == FieldKind::kBool) {
          if (in_.ReadLiteral(t)) *static_cast<bool*>(target) = t == Token::kTrue;
          return;
        }
        break;
      case Token::kNumber:
        Number(kind, record, target, where);
        return;
      case Token::kObject:
        if (kind == FieldKind::kRecord) {
          Object(*record, target);
          return;
        }
        break;
      case Token::kArray:
        if (kind == FieldKind::kList) {
          Array(*record, *list, target, where);
          return;
        }
        break;
      default:
        return;
    }
    // A value of the wrong kind: remembered, skipped.
    if (t == Token::kObject || t == Token::kArray) {
      int64_t offset = in_.Offset() + 1;  // just past the bracket
      if (in_.SkipValue()) Mismatch(Describe(t), kind, record, where, offset);
    } else if (in_.SkipValue()) {
      Mismatch(Describe(t), kind, record, where, in_.Offset());
    }
  }

  // Any value into a LooseText; never a mismatch.
  void Loose(Token t, LooseText* target) {
    std::string_view text;
    switch (t) {
      case Token::kString:
        if (in_.ReadString(&text, &scratch_)) target->text = texts_->Keep(text);
        return;
      case Token::kNumber:
        if (in_.ReadNumber(&text)) target->text = texts_->Keep(text);
        return;
      case Token::kTrue:
      case Token::kFalse:
        if (in_.ReadLiteral(t)) target->text = texts_->Keep(t == Token::kTrue ? "true" : "false");
        return;
      case Token::kNull:
        if (in_.ReadLiteral(t)) target->text = Text();
        return;
      default:
        in_.SkipValue();
        target->text = Text();
        return;
    }
  }

  void Number(FieldKind kind, const RecordDesc* record, void* target, const Where& where) {
    std::string_view text;
    if (!in_.ReadNumber(&text)) return;
    const char* first = text.data();
    const char* last = first + text.size();
    if (kind == FieldKind::kInt) {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        *static_cast<int64_t*>(target) = v;
      } else {
        Mismatch("number " + std::string(text), kind, record, where, in_.Offset());
      }
      return;
    }
    if (kind == FieldKind::kFloat) {
      float v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        *static_cast<float*>(target) = v;
        return;
      }
      // Out of range is refused only when the number is too big for the
      // type; one too small rounds to zero or a subnormal.
      if (r.ec == std::errc::result_out_of_range && !AtLeastOne(text)) {
        double d = 0;
        std::from_chars(first, last, d);
        *static_cast<float*>(target) = static_cast<float>(d);
      } else {
        Mismatch("number " + std::string(text), kind, record, where, in_.Offset());
      }
      return;
    }
    Stop(kind, record, where);
  }

  // Whether the magnitude of a JSON number is at least 1, from its digits
  // and exponent alone (so exponents of any length work).
  static bool AtLeastOne(std::string_view text) {
    size_t i = text[0] == '-' ? 1 : 0;
    int64_t point = 0;  // decimal exponent of the first non-zero digit, plus one
    bool seen = false, fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      char c = text[i];
      if (c == '.') {
        fraction = true;
      } else if (!seen && c == '0') {
        if (fraction) --point;
      } else if (!seen) {
        seen = true;
        if (!fraction) point = 1;
      } else if (!fraction) {
        ++point;
      }
    }
    if (!seen) return false;
    int64_t exp = 0;
    bool negative = false;
    if (i < text.size()) {
      ++i;
      if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
      for (; i < text.size(); ++i) {
        if (exp < (int64_t{1} << 40)) exp = exp * 10 + (text[i] - '0');
      }
    }
    return point + (negative ? -exp : exp) >= 1;
  }

  void Object(const RecordDesc& record, void* target) {
    in_.BeginObject();
    Expected* expected = &expected_[record.index * kPositions];
    std::string_view key;
    for (size_t pos = 0;; pos += pos + 1 < kPositions) {
      Expected& e = expected[pos];
      bool hit = false;
      if (!in_.NextKey(&key, e.field != kNothing ? &e.hint : nullptr, &hit)) return;
      int field = e.field;
      if (!hit) {
        const FieldDesc* f = record.Find(key);
        field = f ? static_cast<int>(f - record.fields.data()) : kSkip;
        Remember(&e, key, field);
      }
      if (field == kSkip || stopped_) {
        if (!in_.SkipValue()) return;
        continue;
      }
      const FieldDesc* f = &record.fields[static_cast<size_t>(field)];
      Value(f->kind, f->record, f->list, f->get(target), Where{&record, f, -1});
      if (!in_.ok()) return;
    }
  }

  // Archives write a record's members in the same order every time, so the
  // key met at a position of a record last time is, most likely, the key at
  // that position now: it is tried first, by plain comparison, and what it
  // stands for (a field or nothing) is known without looking it up.
  static constexpr size_t kPositions = 24;  // later members share the last
  static constexpr int kNothing = -2;       // no key expected
  static constexpr int kSkip = -1;          // a key that fills no field
  struct Expected {
    std::string key;
    JsonReader::KeyHint hint;  // of `key`
    int field = kNothing;      // the field `key` fills, or kSkip
  };

  static void Remember(Expected* e, std::string_view key, int field) {
    // Only keys written as they read can be recognised by their bytes.
    for (char c : key) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        e->field = kNothing;
        return;
      }
    }
    e->key.assign(key);
    e->hint = JsonReader::KeyHint(e->key);
    e->field = field;
  }

  void Array(const RecordDesc& element, const ListOps& list, void* target, const Where& where) {
    in_.BeginArray();
    // The list being filled is in place when a number stops the reading
    // inside it, as far as it got.
    struct Scratch {
      const ListOps& list;
      void* target;
      void* items = list.begin();
      ~Scratch() { list.commit(items, target); }
    } scratch{list, target};
    Where at = where;
    at.index = 0;
    while (in_.NextElement()) {
      if (stopped_) {
        if (!in_.SkipValue()) return;
        continue;
      }
      void* e = list.append(scratch.items);
      Value(FieldKind::kRecord, &element, nullptr, e, at);
      if (!in_.ok()) return;
      ++at.index;
    }
  }

  JsonReader& in_;
  TextStore* texts_;     // where the texts filled are kept
  std::string scratch_;  // a text that needed decoding
  // The keys expected in the records, kPositions a record.
  std::unique_ptr<Expected[]> expected_ = std::make_unique<Expected[]>(kMaxRecords * kPositions);
  Error mismatch_;  // the first type mismatch
  Error stop_;      // the number that ended the reading
  bool stopped_ = false;
};

}  // namespace

std::pair<Har, Error> DecodeValue(JsonReader& in) {
  Har har;
  if (in.PeekTop() == JsonReader::Token::kError) return {Har{}, in.error()};
  har.texts = std::make_shared<TextStore>();
  Filler filler(in, har.texts.get());
  filler.FillRoot(&har);
  if (!in.ok()) return {Har{}, in.error()};
  return {std::move(har), filler.result()};
}

std::pair<Har, Error> DecodeQuiet(Reader& r) {
  JsonReader in(r);
  return DecodeValue(in);
}

std::pair<Har, Error> Decode(Reader& r) {
  auto result = DecodeQuiet(r);
  check(result.second);
  return result;
}

void check(const Error& err) {
  if (err) log::Error(err);
}

const Har& KeepUntilExit(Har&& har) {
  // Never destroyed, so no destructor runs at exit either; still reachable,
  // so leak checkers do not count it.
  static auto& kept = *new std::unique_ptr<Har>();
  kept = std::make_unique<Har>(std::move(har));
  return *kept;
}

}  // namespace velmic::har
