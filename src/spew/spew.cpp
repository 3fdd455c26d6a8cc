/*
 * Describes program values as a tree of Value nodes and prints that tree as indented text with
 * types, lengths and addresses. The static makers of Value each set a kind and the members that
 * kind uses; Dumper reads them by kind. Dump writes one value and calls itself for nested ones,
 * while references go through DumpReference, which follows a chain of them to its end before
 * handing the target back to Dump. Depth, two one-time flags and the map of shown addresses carry
 * the state between these calls, so the order in which they are set and used matters.
 */
#include "spew/spew.h"

#include <map>
#include <memory>

#include "base/format.h"
#include "base/quote.h"

namespace velmic::spew {

Value Value::Bool(bool v, std::string type) {
  Value r;
  r.kind_ = Kind::kBool;
  r.type_ = std::move(type);
  r.bool_ = v;
  return r;
}

Value Value::Int(int64_t v, std::string type) {
  Value r;
  r.kind_ = Kind::kInt;
  r.type_ = std::move(type);
  r.int_ = v;
  return r;
}

Value Value::Uint(uint64_t v, std::string type) {
  Value r;
  r.kind_ = Kind::kUint;
  r.type_ = std::move(type);
  r.uint_ = v;
  return r;
}

Value Value::Float32(float v, std::string type) {
  Value r;
  r.kind_ = Kind::kFloat32;
  r.type_ = std::move(type);
  // Shares float_ with Float64; the kind tells Dumper to turn the value back into a float before
  // printing.
  r.float_ = v;
  return r;
}

Value Value::Float64(double v, std::string type) {
  Value r;
  r.kind_ = Kind::kFloat64;
  r.type_ = std::move(type);
  r.float_ = v;
  return r;
}

Value Value::Text(std::string v, std::string type) {
  Value r;
  r.kind_ = Kind::kText;
  r.type_ = std::move(type);
  r.text_ = std::move(v);
  return r;
}

Value Value::Address(uintptr_t address, std::string type) {
  Value r;
  r.kind_ = Kind::kAddress;
  r.type_ = std::move(type);
  r.address_ = address;
  return r;
}

Value Value::Record(std::string type, std::vector<Field> fields) {
  Value r;
  r.kind_ = Kind::kRecord;
  r.type_ = std::move(type);
  r.fields_ = std::move(fields);
  return r;
}

// A reference without a describer gets address 0, whatever was passed. A nonzero address therefore
// means target_ can be called, and DumpReference relies on that.
Value Value::Reference(std::string type, uintptr_t address, Describer target) {
  Value r;
  r.kind_ = Kind::kReference;
  r.type_ = std::move(type);
  r.address_ = target ? address : 0;
  if (r.address_ != 0) r.target_ = std::move(target);
  return r;
}

Value Value::NullReference(std::string type) { return Reference(std::move(type), 0, nullptr); }

Value Value::Interface(std::string type, Value held) {
  Value r;
  r.kind_ = Kind::kInterface;
  r.type_ = std::move(type);
  // The held value is the single element; Unpack reads elements_[0] whenever nil_ is not set.
  r.elements_.push_back(std::move(held));
  return r;
}

Value Value::NilInterface(std::string type) {
  Value r;
  r.kind_ = Kind::kInterface;
  r.type_ = std::move(type);
  // No element is added, so nil_ has to be tested before elements_ is read.
  r.nil_ = true;
  return r;
}

Value Value::Map(std::string type, std::vector<MapEntry> entries) {
  Value r;
  r.kind_ = Kind::kMap;
  r.type_ = std::move(type);
  r.entries_ = std::move(entries);
  return r;
}

Value Value::NilMap(std::string type) {
  Value r;
  r.kind_ = Kind::kMap;
  r.type_ = std::move(type);
  // Keeps a nil map apart from an empty one: the first prints "<nil>", the second a pair of
  // braces.
  r.nil_ = true;
  return r;
}

Value Value::List(std::string type, std::vector<Value> elements, size_t capacity) {
  Value r;
  r.kind_ = Kind::kList;
  r.type_ = std::move(type);
  // The capacity is never below the number of elements: 3 elements with capacity 0 give 3. It has
  // to be worked out before the elements are moved away.
  r.capacity_ = capacity < elements.size() ? elements.size() : capacity;
  r.elements_ = std::move(elements);
  return r;
}

Value Value::NilList(std::string type) {
  Value r;
  r.kind_ = Kind::kList;
  r.type_ = std::move(type);
  r.nil_ = true;
  return r;
}

Value Value::Array(std::string type, std::vector<Value> elements) {
  Value r;
  r.kind_ = Kind::kArray;
  r.type_ = std::move(type);
  r.capacity_ = elements.size();
  r.elements_ = std::move(elements);
  return r;
}

Value Value::Bytes(std::string data, size_t capacity, std::string type, bool is_array) {
  Value r;
  r.kind_ = Kind::kBytes;
  r.type_ = std::move(type);
  // An array has no spare room, so the capacity passed in is ignored for it. The size is read
  // before data is moved from.
  r.capacity_ = (is_array || capacity < data.size()) ? data.size() : capacity;
  r.text_ = std::move(data);
  return r;
}

Value Value::NilBytes(std::string type) {
  Value r;
  r.kind_ = Kind::kBytes;
  r.type_ = std::move(type);
  r.nil_ = true;
  return r;
}

// Works on a temporary, as in a maker followed by WithText, and moves it on. The text and the
// failure share one member, so the later call of the two wins.
Value Value::WithText(std::string text) && {
  method_text_ = std::move(text);
  method_fails_ = false;
  return std::move(*this);
}

Value Value::WithFailingText(std::string failure) && {
  method_text_ = std::move(failure);
  method_fails_ = true;
  return std::move(*this);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint64_t v) {
  char buf[16];
  int n = 0;
  // Runs at least once so that 0 gives "0". Digits come out lowest first and are then written
  // backwards; 16 of them hold 64 bits.
  do {
    buf[n++] = kHex[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// "0x" and the address in lower-case hex, "<nil>" for 0.
void AppendAddress(std::string& out, uintptr_t address) {
  if (address == 0) {
    out += "<nil>";
    return;
  }
  out += "0x";
  AppendHex(out, address);
}

}  // namespace

// Walks a Value tree (a friend of Value, so outside the anonymous namespace).
class Dumper {
 public:
  explicit Dumper(std::string& out) : out_(out) {}

  // Writes the type, then length and capacity, then the contents. The caller adds what follows,
  // such as a comma and line break, so the text ends without one.
  void Dump(const Value& v) {
    const Value& u = Unpack(v);
    // References come first because DumpReference writes a type of its own, with stars and
    // addresses. A method text set on the reference itself is not used, only that of its target.
    if (u.kind_ == Value::Kind::kReference) {
      Indent();
      DumpReference(u);
      return;
    }

    // The flag is set when DumpReference has already written the type on this line. It is cleared
    // before the contents, or the first nested value would lose its type.
    if (!ignore_next_type_) {
      Indent();
      out_ += '(';
      out_ += u.type_;
      out_ += ") ";
    }
    ignore_next_type_ = false;

    size_t len = 0, cap = 0;
    switch (u.kind_) {
      case Value::Kind::kList:
      case Value::Kind::kArray:
        len = u.elements_.size();
        cap = u.capacity_;
        break;
      case Value::Kind::kBytes:
        len = u.text_.size();
        cap = u.capacity_;
        break;
      case Value::Kind::kMap:
        len = u.entries_.size();
        break;
      case Value::Kind::kText:
        len = u.text_.size();
        break;
      default:
        break;
    }
    // Zero parts are left out: 2 elements with capacity 4 give "(len=2 cap=4) ", none with
    // capacity 4 give "(cap=4) ". Maps and texts leave cap at 0 and show only a length.
    if (len != 0 || cap != 0) {
      out_ += '(';
      if (len != 0) out_ += "len=" + std::to_string(len);
      if (cap != 0) {
        if (len != 0) out_ += ' ';
        out_ += "cap=" + std::to_string(cap);
      }
      out_ += ") ";
    }

    // A method's text replaces the contents, so nested values are not visited; the type and length
    // are already written.
    if (u.kind_ != Value::Kind::kInterface && u.method_text_) {
      if (u.method_fails_) {
        out_ += "(PANIC=" + *u.method_text_ + ")";
      } else {
        out_ += *u.method_text_;
      }
      return;
    }

    switch (u.kind_) {
      case Value::Kind::kBool:
        out_ += u.bool_ ? "true" : "false";
        break;
      case Value::Kind::kInt:
        out_ += std::to_string(u.int_);
        break;
      case Value::Kind::kUint:
        out_ += std::to_string(u.uint_);
        break;
      case Value::Kind::kFloat32:
        AppendFloat(out_, static_cast<float>(u.float_));
        break;
      case Value::Kind::kFloat64:
        AppendFloat(out_, u.float_);
        break;
      case Value::Kind::kText:
        AppendQuoted(out_, u.text_);
        break;
      case Value::Kind::kAddress:
        AppendAddress(out_, u.address_);
        break;
      case Value::Kind::kInterface:  // only an empty one gets here
        out_ += "<nil>";
        break;
      case Value::Kind::kList:
      case Value::Kind::kArray:
        if (u.nil_) {
          out_ += "<nil>";
          break;
        }
        Open();
        for (size_t i = 0; i < u.elements_.size(); ++i) {
          Dump(u.elements_[i]);
          out_ += i + 1 < u.elements_.size() ? ",\n" : "\n";
        }
        Close();
        break;
      case Value::Kind::kBytes:
        if (u.nil_) {
          out_ += "<nil>";
          break;
        }
        Open();
        HexDump(u.text_);
        Close();
        break;
      case Value::Kind::kMap:
        if (u.nil_) {
          out_ += "<nil>";
          break;
        }
        Open();
        for (size_t i = 0; i < u.entries_.size(); ++i) {
          Dump(u.entries_[i].key);
          out_ += ": ";
          // The value goes on the same line as its key, so its own indent must be skipped.
          ignore_next_indent_ = true;
          Dump(u.entries_[i].value);
          out_ += i + 1 < u.entries_.size() ? ",\n" : "\n";
        }
        Close();
        break;
      case Value::Kind::kRecord:
        Open();
        for (size_t i = 0; i < u.fields_.size(); ++i) {
          // The indent belongs to the field's name; the value after it skips its own.
          Indent();
          out_ += u.fields_[i].name;
          out_ += ": ";
          ignore_next_indent_ = true;
          Dump(u.fields_[i].value);
          out_ += i + 1 < u.fields_.size() ? ",\n" : "\n";
        }
        Close();
        break;
      case Value::Kind::kReference:  // handled above
        break;
    }
  }

 private:
  // An interface in a field, element, key or value is shown as what it
  // holds; an empty one stays and is shown as "<nil>".
  static const Value& Unpack(const Value& v) {
    // Goes through interfaces held by interfaces too. The result refers into the tree of v, so it
    // is valid only as long as v is.
    const Value* p = &v;
    while (p->kind_ == Value::Kind::kInterface && !p->nil_) p = &p->elements_[0];
    return *p;
  }

  void Indent() {
    // The flag works once: the call that finds it set clears it.
    if (ignore_next_indent_) {
      ignore_next_indent_ = false;
      return;
    }
    out_.append(static_cast<size_t>(depth_), ' ');
  }

  void Open() {
    out_ += "{\n";
    ++depth_;
  }

  void Close() {
    // The depth goes down first so that the brace lines up with the line that opened it.
    --depth_;
    Indent();
    out_ += '}';
  }

  void DumpReference(const Value& v) {
    // Only enclosing levels count as "already shown": forget what sibling or
    // deeper levels showed.
    for (auto it = shown_.begin(); it != shown_.end();) {
      // Two neighbouring fields that refer to one address are therefore both shown in full: the
      // second drops the entry the first left at the same depth.
      it = it->second >= depth_ ? shown_.erase(it) : std::next(it);
    }

    std::vector<uintptr_t> chain;
    // Each target has its own allocation, so ve stays valid when the vector grows and moves its
    // pointers.
    std::vector<std::unique_ptr<Value>> targets;  // keeps described targets alive
    bool nil_found = false, cycle_found = false;
    int indirects = 0;
    const Value* ve = &v;
    while (ve->kind_ == Value::Kind::kReference) {
      if (ve->address_ == 0) {
        // A null reference adds neither a star nor an address; its own type is printed as it
        // stands.
        nil_found = true;
        break;
      }
      ++indirects;
      chain.push_back(ve->address_);
      auto seen = shown_.find(ve->address_);
      // An address recorded at a smaller depth ends the chain. It stays in the list of addresses
      // but loses its star, since this reference is not followed and its own type is printed.
      if (seen != shown_.end() && seen->second < depth_) {
        cycle_found = true;
        --indirects;
        break;
      }
      shown_[ve->address_] = depth_;
      // The target is described only now, after the check above, so an address found there is not
      // described again.
      targets.push_back(std::make_unique<Value>(ve->target_()));
      ve = targets.back().get();
      if (ve->kind_ == Value::Kind::kInterface) {
        if (ve->nil_) {
          nil_found = true;
          break;
        }
        // What the interface holds may be another reference, in which case the loop goes on and
        // the chain grows.
        ve = &Unpack(*ve);
      }
    }

    // Two references leading to an int of 5 come out as "(**int)(0x10->0x20)(5)": a star for each
    // step, each address passed, then the value.
    out_ += '(';
    out_.append(static_cast<size_t>(indirects), '*');
    out_ += ve->type_;
    out_ += ')';
    if (!chain.empty()) {
      out_ += '(';
      for (size_t i = 0; i < chain.size(); ++i) {
        if (i > 0) out_ += "->";
        AppendAddress(out_, chain[i]);
      }
      out_ += ')';
    }
    out_ += '(';
    if (nil_found) {
      out_ += "<nil>";
    } else if (cycle_found) {
      out_ += "<already shown>";
    } else {
      // The type is already written with its stars, so Dump must go straight to the length and
      // contents.
      ignore_next_type_ = true;
      Dump(*ve);
    }
    out_ += ')';
  }

  // 16 bytes a line, each line at the current depth: offset, the bytes in
  // hex (an extra blank after the eighth), and the printable characters.
  void HexDump(const std::string& data) {
    for (size_t off = 0; off < data.size(); off += 16) {
      Indent();
      char offset[9];
      // Eight hex digits from the highest down, so the second line starts with 00000010. Only the
      // low 32 bits of the offset are shown.
      for (int k = 0; k < 8; ++k) offset[k] = kHex[(off >> (4 * (7 - k))) & 0xf];
      offset[8] = '\0';
      out_ += offset;
      out_ += "  ";
      size_t n = std::min<size_t>(16, data.size() - off);
      for (size_t k = 0; k < 16; ++k) {
        if (k < n) {
          // Without the unsigned type, a byte of 0x80 or more could be negative and index outside
          // kHex.
          auto b = static_cast<unsigned char>(data[off + k]);
          out_ += kHex[b >> 4];
          out_ += kHex[b & 0xf];
          out_ += ' ';
        } else {
          // A short last line is filled with blanks in place of bytes so that its characters start
          // in the same column as above.
          out_ += "   ";
        }
        if (k == 7) out_ += ' ';
      }
      out_ += " |";
      for (size_t k = 0; k < n; ++k) {
        char c = data[off + k];
        out_ += (c >= 0x20 && c < 0x7f) ? c : '.';
      }
      out_ += "|\n";
    }
  }

  // The caller's string, which has to outlive the Dumper; text is only ever added to it.
  std::string& out_;
  // Open and Close change this in pairs; it is both the number of blanks in an indent and the
  // level stored in shown_.
  int depth_ = 0;
  bool ignore_next_type_ = false;
  bool ignore_next_indent_ = false;
  std::map<uintptr_t, int> shown_;  // address -> depth at which it is shown
};

std::string Sdump(const Value& v) {
  std::string out;
  // A new Dumper for each call, so addresses shown in one dump do not count as shown in the next.
  Dumper(out).Dump(v);
  out += '\n';
  return out;
}

// The whole text is built in memory before any of it reaches the stream.
void Dump(std::ostream& out, const Value& v) { out << Sdump(v); }

}  // namespace velmic::spew
