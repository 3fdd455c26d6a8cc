/*
 * Builds Values, each holding a kind and the payload that goes with it, and writes a tree of them
 * as indented text. DumpText gives a fresh Dumper an empty string; Dump writes type, size note and
 * content, and is called again for list elements, map entries, record fields and reference
 * targets. Those nested calls share the depth, two one-shot flags that drop the next value's
 * indent or type, and a table of shown addresses, by which a reference back to an enclosing level
 * is recognised.
 */
#include "inspect/inspect.h"

#include <map>
#include <memory>
#include <utility>

#include "base/quote.h"

namespace velmic::inspect {

// Payload members keep their defaults here; each factory then fills those its kind uses, and the
// dumper reads the members that kind_ selects.
Value::Value(Kind kind, std::string type) : kind_(kind), type_(std::move(type)) {}

Value Value::Bool(bool v, std::string type) {
  Value r(Kind::kBool, std::move(type));
  r.bool_ = v;
  return r;
}

Value Value::Int(int64_t v, std::string type) {
  Value r(Kind::kInt, std::move(type));
  r.int_ = v;
  return r;
}

Value Value::Uint(uint64_t v, std::string type) {
  Value r(Kind::kUint, std::move(type));
  r.uint_ = v;
  return r;
}

Value Value::Text(std::string v, std::string type) {
  Value r(Kind::kText, std::move(type));
  r.text_ = std::move(v);
  return r;
}

Value Value::Address(uintptr_t address, std::string type) {
  Value r(Kind::kAddress, std::move(type));
  r.address_ = address;
  return r;
}

Value Value::Record(std::string type, std::vector<Field> fields) {
  Value r(Kind::kRecord, std::move(type));
  r.fields_ = std::move(fields);
  return r;
}

Value Value::Reference(std::string type, uintptr_t address, Describer target) {
  Value r(Kind::kReference, std::move(type));
  // Tested before `target` is moved from below. Storing 0 for an empty describer keeps the rule
  // that a non-zero address comes with a callable target_, which DumpReference relies on when it
  // calls target_ after checking the address alone.
  r.address_ = target ? address : 0;
  if (r.address_ != 0) r.target_ = std::move(target);
  return r;
}

Value Value::NullReference(std::string type) { return Reference(std::move(type), 0, nullptr); }

Value Value::Map(std::string type, std::vector<MapEntry> entries) {
  Value r(Kind::kMap, std::move(type));
  r.entries_ = std::move(entries);
  return r;
}

Value Value::List(std::string type, std::vector<Value> elements, size_t capacity) {
  Value r(Kind::kList, std::move(type));
  // Must run before the elements are moved out, or size() would no longer give their count. One
  // element with a capacity of 0 is stored with capacity 1.
  r.capacity_ = capacity < elements.size() ? elements.size() : capacity;
  r.elements_ = std::move(elements);
  return r;
}

// Kind and payload stay, so the size note still describes the original content: Text("abc") given
// the form "x" is shown with (len=3) before x.
Value Value::WithText(std::string text) && {
  text_form_ = std::move(text);
  return std::move(*this);
}

namespace {

// "0x" and the address in lower-case hex, "<nil>" for 0.
void AppendAddress(std::string& out, uintptr_t address) {
  if (address == 0) {
    out += "<nil>";
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Sixteen hex digits hold a 64-bit address. The loop yields the lowest digit first, 0x4a giving
  // 'a' then '4', so the buffer is read backwards afterwards.
  char buf[16];
  int n = 0;
  for (uint64_t v = address; v != 0; v >>= 4) buf[n++] = kHex[v & 0xf];
  out += "0x";
  while (n > 0) out += buf[--n];
}

}  // namespace

// Walks a Value tree (a friend of Value, so outside the anonymous namespace).
class Dumper {
 public:
  explicit Dumper(std::string& out) : out_(out) {}

  void Dump(const Value& v) {
    if (v.kind_ == Value::Kind::kReference) {
      Indent();
      DumpReference(v);
      return;
    }
    if (!ignore_next_type_) {
      Indent();
      out_ += '(' + v.type_ + ") ";
    }
    // Cleared before any child is dumped, so that only the value directly inside a reference loses
    // its type, not the values nested in it.
    ignore_next_type_ = false;
    SizeNote(v);
    if (v.text_form_) {
      out_ += *v.text_form_;
      return;
    }
    switch (v.kind_) {
      case Value::Kind::kBool:
        out_ += v.bool_ ? "true" : "false";
        break;
      case Value::Kind::kInt:
        out_ += std::to_string(v.int_);
        break;
      case Value::Kind::kUint:
        out_ += std::to_string(v.uint_);
        break;
      case Value::Kind::kText:
        AppendQuoted(out_, v.text_);
        break;
      case Value::Kind::kAddress:
        AppendAddress(out_, v.address_);
        break;
      case Value::Kind::kList:
        DumpList(v);
        break;
      case Value::Kind::kMap:
        DumpMap(v);
        break;
      case Value::Kind::kRecord:
        DumpRecord(v);
        break;
      case Value::Kind::kReference:  // handled above
        break;
    }
  }

 private:
  // "(len=.. cap=..) " for texts, lists and maps; a zero part is left out.
  void SizeNote(const Value& v) {
    // Lengths of texts are in bytes, not characters. A list with capacity 3 and no elements gives
    // "(cap=3) "; when both numbers are zero nothing is written, not even the parentheses.
    size_t len = 0, cap = 0;
    if (v.kind_ == Value::Kind::kList) {
      len = v.elements_.size();
      cap = v.capacity_;
    } else if (v.kind_ == Value::Kind::kMap) {
      len = v.entries_.size();
    } else if (v.kind_ == Value::Kind::kText) {
      len = v.text_.size();
    }
    if (len == 0 && cap == 0) return;
    out_ += '(';
    if (len != 0) out_ += "len=" + std::to_string(len);
    if (len != 0 && cap != 0) out_ += ' ';
    if (cap != 0) out_ += "cap=" + std::to_string(cap);
    out_ += ") ";
  }

  void DumpList(const Value& v) {
    Open();
    for (size_t i = 0; i < v.elements_.size(); ++i) {
      Dump(v.elements_[i]);
      Separator(i, v.elements_.size());
    }
    Close();
  }

  void DumpMap(const Value& v) {
    Open();
    for (size_t i = 0; i < v.entries_.size(); ++i) {
      Dump(v.entries_[i].key);
      out_ += ": ";
      // The value follows its key on the same line, so its first Indent must write nothing. The
      // key has already been indented by its own Dump.
      ignore_next_indent_ = true;
      Dump(v.entries_[i].value);
      Separator(i, v.entries_.size());
    }
    Close();
  }

  void DumpRecord(const Value& v) {
    Open();
    for (size_t i = 0; i < v.fields_.size(); ++i) {
      Indent();
      out_ += v.fields_[i].name + ": ";
      ignore_next_indent_ = true;
      Dump(v.fields_[i].value);
      Separator(i, v.fields_.size());
    }
    Close();
  }

  void DumpReference(const Value& v) {
    // Only enclosing levels count as "already shown": forget what sibling or
    // deeper levels showed.
    for (auto it = shown_.begin(); it != shown_.end();) {
      // Levels at depth_ or deeper are finished or are siblings. With 0x50 shown at depth 1, a
      // second reference to 0x50 at depth 1 drops the entry and is expanded again.
      it = it->second >= depth_ ? shown_.erase(it) : std::next(it);
    }

    std::vector<uintptr_t> chain;
    // Each target has its own heap object, so `ve` stays valid while the vector grows; the last
    // one must live until its Dump below returns.
    std::vector<std::unique_ptr<Value>> targets;  // keeps described targets alive
    bool nil_found = false, cycle_found = false;
    int indirects = 0;
    const Value* ve = &v;
    while (ve->kind_ == Value::Kind::kReference) {
      if (ve->address_ == 0) {
        nil_found = true;
        break;
      }
      ++indirects;
      chain.push_back(ve->address_);
      auto seen = shown_.find(ve->address_);
      if (seen != shown_.end() && seen->second < depth_) {
        cycle_found = true;
        // The reference that closes the cycle was not followed, and its own type_ already has its
        // star. Its address stays in the chain, giving "(*list.Node)(0x40)(<already shown>)".
        --indirects;
        break;
      }
      shown_[ve->address_] = depth_;
      targets.push_back(std::make_unique<Value>(ve->target_()));
      ve = targets.back().get();
    }

    out_ += '(';
    // One star per followed reference goes before the type reached: two followed references ending
    // at geo.Point give "**geo.Point". A null reference is not followed, so its own type is
    // printed after the stars.
    out_.append(static_cast<size_t>(indirects), '*');
    out_ += ve->type_ + ')';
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
      // The type has just been written in the first parentheses. Here `ve` is not a reference, so
      // Dump is sure to use up the flag.
      ignore_next_type_ = true;
      Dump(*ve);
    }
    out_ += ')';
  }

  void Separator(size_t i, size_t n) { out_ += i + 1 < n ? ",\n" : "\n"; }

  void Indent() {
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
    // Lowered before indenting, so the brace lines up with the line that opened the block.
    --depth_;
    Indent();
    out_ += '}';
  }

  std::string& out_;
  int depth_ = 0;
  bool ignore_next_type_ = false;
  bool ignore_next_indent_ = false;
  std::map<uintptr_t, int> shown_;  // address -> depth at which it is shown
};

std::string DumpText(const Value& v) {
  std::string out;
  // A new Dumper per call starts at depth 0 with no addresses recorded, so one dump cannot affect
  // the next.
  Dumper(out).Dump(v);
  out += '\n';
  return out;
}

void Dump(std::ostream& out, const Value& v) { out << DumpText(v); }

}  // namespace velmic::inspect
