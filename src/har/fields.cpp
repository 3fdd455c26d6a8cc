// The machinery behind the field tables (field_tables.cpp): deriving each
// table's lookup once, and finding the field a key fills.
#include "har/fields.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "har/field_rows.h"

namespace velmic::har {

namespace internal {

RecordDesc Derive(const char* name, std::vector<FieldDesc> fields) {
  for (auto& f : fields) {
    for (const auto& g : fields) {
      if (&f != &g && f.key == g.key) f.fillable = false;
    }
    if (!FoldKey(f.key, &f.folded)) f.fillable = false;
  }
  static std::atomic<size_t> records{0};
  size_t index = records++;
  if (index >= kMaxRecords) std::abort();  // raise the bound
  RecordDesc d{name, std::move(fields), index, 0, {}, false};
  for (auto& s : d.slots) s = -1;
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i];
    if (!f.fillable || f.key.empty()) continue;
    if (f.key.size() < 64) d.lengths |= uint64_t{1} << f.key.size();
    int8_t& slot = d.slots[RecordDesc::Slot(f.key)];
    if (slot >= 0) d.linear = true;
    slot = static_cast<int8_t>(i);
  }
  return d;
}

}  // namespace internal

namespace {

// Whether two ASCII strings are equal but for the case of their letters.
bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

}  // namespace

const FieldDesc* RecordDesc::Find(std::string_view key) const {
  if (key.size() < 64 && (lengths >> key.size() & 1)) {
    if (!linear) {
      int slot = slots[Slot(key)];
      if (slot >= 0 && EqualAsciiFold(fields[static_cast<size_t>(slot)].key, key)) {
        return &fields[static_cast<size_t>(slot)];
      }
    } else {
      for (const auto& f : fields) {
        if (f.fillable && f.key == key) return &f;
      }
      for (const auto& f : fields) {
        if (f.fillable && EqualAsciiFold(f.key, key)) return &f;
      }
    }
  }
  // Folding keeps an ASCII key as long as it is, so an ASCII key is done
  // with.  Of the others only those with the two non-ASCII runes that fold to
  // ASCII letters can match.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    high |= w;
  }
  for (; i < key.size(); ++i) high |= static_cast<unsigned char>(key[i]);
  if (!(high & 0x8080808080808080ull)) return nullptr;
  thread_local std::string folded;
  if (!FoldKey(key, &folded)) return nullptr;
  for (const auto& f : fields) {
    if (f.fillable && f.folded == folded) return &f;
  }
  return nullptr;
}

bool FoldKey(std::string_view key, std::string* out) {
  out->clear();
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out->push_back(AsciiUpper(static_cast<char>(c)));
      ++i;
      continue;
    }
    std::string_view rest = key.substr(i);
    if (rest.substr(0, 2) == "\xC5\xBF") {  // U+017F
      out->push_back('S');
      i += 2;
    } else if (rest.substr(0, 3) == "\xE2\x84\xAA") {  // U+212A
      out->push_back('K');
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

std::string TypeName(FieldKind kind, const RecordDesc* record) {
  switch (kind) {
    case FieldKind::kText: return "string";
    case FieldKind::kLooseText: return "string";
    case FieldKind::kInt: return "int64";
    case FieldKind::kFloat: return "float32";
    case FieldKind::kBool: return "bool";
    case FieldKind::kRecord: return std::string("har.") + record->name;
    case FieldKind::kList: return std::string("[]har.") + record->name;
  }
  return "";
}

}  // namespace velmic::har
