// The deep structural dump of values, in the layout of go-spew's Dump.
//
// C++ has no reflection, so the caller describes what is to be dumped as a
// small tree of Values (records with named fields, references with their
// addresses, interfaces, maps, lists, texts, numbers, ...) and Dump writes it.
// References do not hold their target: they hold a function that describes
// it on demand, so a structure that refers back to itself is described
// without building an endless tree; the dumper stops at an address that an
// enclosing level is already showing before it asks for the target.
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
// "(type) " and, for lists, arrays, maps and texts, a "(len=.. cap=..) "
// note; references show "(" + one "*" per reference followed + the type
// reached + ")(" + the addresses joined by "->" + ")(" + content + ")".
//
// Values are plain data; Dump is thread-safe for distinct outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmic::spew {

class Value;

// One field of a record: its name and value.
struct Field;
// One entry of a map.
struct MapEntry;

class Value {
 public:
  enum class Kind {
    kBool,
    kInt,
    kUint,
    kFloat32,
    kFloat64,
    kText,
    kAddress,    // functions, channels, raw pointers, uintptr: an address or <nil>
    kRecord,     // fields in declaration order
    kReference,  // a pointer: address (0 = null) and a describer of its target
    kInterface,  // holds a value of another type, or nothing
    kMap,        // entries in the map's own order; may be null
    kList,       // a dynamic list with length and capacity; may be null
    kArray,      // a fixed array: capacity == length
    kBytes,      // a list (or array) of 8-bit unsigned integers, hex dumped
  };

  // A function that describes the target of a reference when it is shown.
  using Describer = std::function<Value()>;

  // Scalars.  `type` is the name shown in the annotation.
  static Value Bool(bool v, std::string type = "bool");
  static Value Int(int64_t v, std::string type = "int64");
  static Value Uint(uint64_t v, std::string type = "uint64");
  static Value Float32(float v, std::string type = "float32");
  static Value Float64(double v, std::string type = "float64");
  static Value Text(std::string v, std::string type = "string");
  // A function, channel or raw address; 0 is shown as "<nil>".
  static Value Address(uintptr_t address, std::string type);

  static Value Record(std::string type, std::vector<Field> fields);

  // A reference of type `type` (e.g. "*net.CookieJar") to the object at
  // `address`, described by `target` when shown.  An address of 0 (or an
  // empty describer) is a null reference.
  static Value Reference(std::string type, uintptr_t address, Describer target);
  static Value NullReference(std::string type);

  // An interface of type `type` holding `held`, or holding nothing.
  static Value Interface(std::string type, Value held);
  static Value NilInterface(std::string type);

  static Value Map(std::string type, std::vector<MapEntry> entries);
  static Value NilMap(std::string type);

  static Value List(std::string type, std::vector<Value> elements, size_t capacity);
  static Value NilList(std::string type);
  static Value Array(std::string type, std::vector<Value> elements);

  // A list of bytes ("[]uint8") with its capacity, or a fixed array of them
  // when `is_array` (capacity is then the length).
  static Value Bytes(std::string data, size_t capacity, std::string type = "[]uint8",
                     bool is_array = false);
  static Value NilBytes(std::string type = "[]uint8");

  // Gives the value a to-text (or error-text) method whose result is `text`:
  // the value is then shown as that text instead of being expanded.  Has no
  // effect on references and interfaces, which are looked through.
  Value WithText(std::string text) &&;
  // Gives the value a to-text method that fails with `failure`; shown as
  // "(PANIC=" failure ")".
  Value WithFailingText(std::string failure) &&;

  Kind kind() const { return kind_; }
  const std::string& type() const { return type_; }

 private:
  friend class Dumper;
  Value() = default;

  Kind kind_ = Kind::kBool;
  std::string type_;
  bool nil_ = false;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string text_;  // kText; the bytes of kBytes
  uintptr_t address_ = 0;
  size_t capacity_ = 0;
  std::vector<Field> fields_;
  std::vector<Value> elements_;  // list and array elements; the held value of an interface
  std::vector<MapEntry> entries_;
  Describer target_;
  std::optional<std::string> method_text_;
  bool method_fails_ = false;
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
std::string Sdump(const Value& v);

// The address of an object as dumps show it.
template <typename T>
uintptr_t AddressOf(const T& object) {
  return reinterpret_cast<uintptr_t>(&object);
}

}  // namespace velmic::spew
