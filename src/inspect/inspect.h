// The deep dump of values: a structure written out level by level with the
// type of every value, the addresses of the objects it refers to, and the
// length of every text, list and map.  fetch shows its client and request
// this way, so what it is about to send can be read to the last byte.
//
// C++ has no reflection, so the caller describes what is to be dumped as a
// small tree of Values (records with named fields, references with their
// addresses, maps, lists, texts, numbers) and Dump writes it.  References
// do not hold their target: they hold a function that describes it on
// demand, so a structure that refers back to itself is described without
// building an endless tree; the dumper stops at an address that an enclosing
// level is already showing before it asks for the target.
//
// Layout, in short:
//   (net.Client) {
//    Jar: (*net.CookieJar)(0x55c8ec8dc320)({
//     entries_: ([]net.CookieJar.Entry) (len=1 cap=1) {
//      ...
//     }
//    }),
//    Timeout: (int64) 0
//   }
// One blank of indentation per level of depth; every value is preceded by
// "(type) " and, for lists, maps and texts, a "(len=.. cap=..) " note;
// references show "(" + one "*" per reference followed + the type reached +
// ")(" + the addresses joined by "->" + ")(" + content + ")".
//
// Values are plain data; Dump is thread-safe for distinct outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmic::inspect {

struct Field;     // one field of a record: its name and value
struct MapEntry;  // one entry of a map

class Value {
 public:
  enum class Kind {
    kBool,
    kInt,
    kUint,
    kText,
    kAddress,    // a function or raw address: shown as an address or <nil>
    kRecord,     // fields in declaration order
    kReference,  // address (0 = null) and a describer of its target
    kMap,        // entries in the map's own order
    kList,       // a dynamic list with length and capacity
  };

  // A function that describes the target of a reference when it is shown.
  using Describer = std::function<Value()>;

  // Scalars.  `type` is the name shown in the annotation.
  static Value Bool(bool v, std::string type = "bool");
  static Value Int(int64_t v, std::string type = "int64");
  static Value Uint(uint64_t v, std::string type = "uint64");
  static Value Text(std::string v, std::string type = "string");
  // A function or raw address; 0 is shown as "<nil>".
  static Value Address(uintptr_t address, std::string type);

  static Value Record(std::string type, std::vector<Field> fields);

  // A reference of type `type` (e.g. "*net.CookieJar") to the object at
  // `address`, described by `target` when shown.  An address of 0 (or an
  // empty describer) is a null reference.
  static Value Reference(std::string type, uintptr_t address, Describer target);
  static Value NullReference(std::string type);

  static Value Map(std::string type, std::vector<MapEntry> entries);
  // The capacity is at least the number of elements.
  static Value List(std::string type, std::vector<Value> elements, size_t capacity);

  // Gives the value a text form: it is then shown as that text instead of
  // being expanded (a URL as its text, say).  No effect on references, which
  // are looked through.
  Value WithText(std::string text) &&;

  Kind kind() const { return kind_; }
  const std::string& type() const { return type_; }

 private:
  friend class Dumper;
  Value(Kind kind, std::string type);

  Kind kind_;
  std::string type_;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  std::string text_;
  uintptr_t address_ = 0;
  size_t capacity_ = 0;
  std::vector<Field> fields_;
  std::vector<Value> elements_;
  std::vector<MapEntry> entries_;
  Describer target_;
  std::optional<std::string> text_form_;
};

struct Field {
  std::string name;
  Value value;
};

struct MapEntry {
  Value key;
  Value value;
};

// Writes the dump of `v` and a line feed to `out`.
void Dump(std::ostream& out, const Value& v);

// The dump as text (with its final line feed).
std::string DumpText(const Value& v);

// The address of an object as dumps show it.
template <typename T>
uintptr_t AddressOf(const T& object) {
  return reinterpret_cast<uintptr_t>(&object);
}

}  // namespace velmic::inspect
