// The field tables of the HAR records (written in field_tables.cpp): for
// every record its fields in declaration order with the JSON key each is
// filled from, its type and how to reach it.  The key rule is derived from
// these tables alone:
//  - a member fills the field whose key equals the member's key exactly, or
//    else the first field whose key equals it under Unicode simple case
//    folding;
//  - a key written for two or more fields of one record fills none of them
//    (those fields are never filled, and a member with that key is skipped);
//  - members matching no field are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmic::har {

// The key of the fields under the omit-when-empty rule.  Such a field is
// filled only from a member whose key is "omitempty" (in any letter case);
// HAR files have no such member, so in practice the field stays empty.  Where
// two or more fields of one record have this key, the shared-key rule above
// applies: none of them is ever filled, and a member "omitempty" is skipped
// there like an unknown one.
inline constexpr std::string_view kOmitEmpty = "omitempty";

// kLooseText: a LooseText (archive.h), filled from a value of any kind.
enum class FieldKind { kText, kInt, kFloat, kBool, kRecord, kList, kLooseText };

struct RecordDesc;

// Type-erased operations on a std::vector<T> of records.  A list is filled
// through a scratch list: Begin() hands one out, Append() adds an empty
// element to it and returns the element, Commit() makes the list hold the
// scratch list's elements (exactly sized) and hands the scratch list back.
// Every Begin() must be followed by one Commit(), also after an error.
struct ListOps {
  void (*clear)(void* list);
  void* (*begin)();
  void* (*append)(void* scratch);
  void (*commit)(void* scratch, void* list);
};

struct FieldDesc {
  const char* name;  // the field's name, "HeadersSize"
  std::string_view key;  // the JSON key the field is written under, "headersSize"
  FieldKind kind;
  void* (*get)(void* record);     // the field inside a record
  const RecordDesc* record;       // kRecord: its record; kList: the element's
  const ListOps* list;            // kList only
  bool fillable;                  // false when another field shares the key
  std::string folded;             // `key` case-folded
};

// A bound of the tables, for callers that keep something per record.
constexpr size_t kMaxRecords = 32;

struct RecordDesc {
  const char* name;  // "Response"
  std::vector<FieldDesc> fields;
  size_t index = 0;  // distinct for every record, below kMaxRecords
  uint64_t lengths = 0;  // bit n set: a fillable key is n bytes long (n < 64)
  // Lookup of ASCII keys: the fillable field whose key hashes to a slot
  // (the hash ignores ASCII letter case), -1 for none; `linear` when two keys
  // share a slot and the fields are searched instead.
  int8_t slots[64];
  bool linear = false;

  static size_t Slot(std::string_view key) {
    return (key.size() * 7 + (static_cast<unsigned char>(key.front()) | 0x20) * 3 +
            (static_cast<unsigned char>(key.back()) | 0x20)) & 63;
  }

  // The field a member with this key fills, or nullptr (skip the member).
  const FieldDesc* Find(std::string_view key) const;
};

// Type names as they appear in read errors: "string", "int64", "float32",
// "bool", "har.Entry", "[]har.NVP".
std::string TypeName(FieldKind kind, const RecordDesc* record);

// Folds `key` for comparison with the ASCII field keys: ASCII letters to
// upper case, and the two non-ASCII runes whose simple case folding reaches an
// ASCII letter (U+017F LATIN SMALL LETTER LONG S to 'S', U+212A KELVIN SIGN to
// 'K').  Returns false when `key` holds any other non-ASCII rune or invalid
// UTF-8, since such a key cannot equal an ASCII key under folding.
bool FoldKey(std::string_view key, std::string* out);

// The table of the document root; every other record's is reached from it.
const RecordDesc& HarDesc();

}  // namespace velmic::har
