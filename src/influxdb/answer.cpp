#include "influxdb/answer.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "har/json_reader.h"

namespace velmic::influxdb {

namespace {

// Members it does not know are skipped.
class AnswerWalker {
 public:
  AnswerWalker(har::JsonReader& json, RowSink& sink, AnswerForm form)
      : json_(json), sink_(sink), whole_(form == AnswerForm::kWhole) {}

  AnswerOutcome Run() {
    while (Going() && !json_.AtEnd()) {
      const Token top = json_.PeekTop();
      if (top != Token::kObject && top != Token::kNull) {
        Shape("an answer that is not an object");
        break;
      }
      Object([&](std::string_view key) {
        if (key == "results") return Array([&] { return Result(); });
        if (key == "error") return ErrorText(&out_.top_error);
        return json_.SkipValue();
      });
      if (whole_) break;
    }
    if (!shape_.empty()) {
      out_.parse_error = shape_;
    } else if (!json_.ok() && !out_.stopped && (whole_ || out_.error.empty())) {
      out_.parse_error = json_.error().message();
    }
    return std::move(out_);
  }

 private:
  using Token = har::JsonReader::Token;

  // Reads an object, handing each key to `member`, which must read or skip
  // its value; false stops the walk.  A null counts as an empty object.
  template <typename Member>
  bool Object(Member member) {
    Token t = json_.Peek();
    if (t == Token::kNull) return json_.ReadLiteral(t);
    if (t != Token::kObject) return Shape("an object was expected");
    json_.BeginObject();
    std::string_view key;
    while (json_.NextKey(&key)) {
      key_.assign(key);
      if (!member(std::string_view(key_)) || !Going()) return false;
    }
    return json_.ok();
  }

  // The same for a list; a null counts as an empty list.
  template <typename Element>
  bool Array(Element element) {
    Token t = json_.Peek();
    if (t == Token::kNull) return json_.ReadLiteral(t);
    if (t != Token::kArray) return Shape("a list was expected");
    json_.BeginArray();
    while (json_.NextElement()) {
      if (!element() || !Going()) return false;
    }
    return json_.ok();
  }

  // A whole answer is read to its end whatever errors it names, so that
  // the top-level one is found after the results too.
  bool Going() const {
    return json_.ok() && !out_.stopped && shape_.empty() && (whole_ || out_.error.empty());
  }

  bool Shape(const char* what) {
    if (json_.ok() && shape_.empty()) shape_ = what;
    return false;
  }

  bool Result() {
    if (whole_) out_.results.emplace_back();
    const size_t at = out_.results.size();
    return Object([&](std::string_view key) {
      if (key == "series") return Array([&] { return Series(); });
      if (key == "error") return ErrorText(whole_ ? &out_.results[at - 1].Err : nullptr);
      return json_.SkipValue();
    });
  }

  bool Series() {
    return Object([&](std::string_view key) {
      if (key == "columns") {
        columns_.clear();
        bool ok = Array([&] {
          std::string_view name;
          if (json_.Peek() != Token::kString) return Shape("a column name was expected");
          if (!json_.ReadString(&name, &scratch_)) return false;
          columns_.emplace_back(name);
          return true;
        });
        if (ok && sink_.columns) sink_.columns(columns_);
        return ok;
      }
      if (key == "values") return Array([&] { return Row(); });
      return json_.SkipValue();
    });
  }

  bool Row() {
    size_t used = 0;
    bool ok = Array([&] {
      if (used == row_.size()) row_.emplace_back();
      return ReadCell(row_[used++]);
    });
    if (!ok) return false;
    row_.resize(used);
    if (sink_.row && !sink_.row(row_)) {
      out_.stopped = true;
      return false;
    }
    return true;
  }

  bool ReadCell(Cell& c) {
    Token t = json_.Peek();
    switch (t) {
      case Token::kString: {
        std::string_view v;
        if (!json_.ReadString(&v, &scratch_)) return false;
        c.kind = Cell::Kind::kString;
        c.s.assign(v);
        return true;
      }
      case Token::kNumber: {
        std::string_view v;
        if (!json_.ReadNumber(&v)) return false;
        int64_t i = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
        if (ec == std::errc() && end == v.data() + v.size()) {
          c.kind = Cell::Kind::kInt;
          c.i = i;
        } else {
          c.kind = Cell::Kind::kDouble;
          c.d = std::strtod(std::string(v).c_str(), nullptr);
        }
        return true;
      }
      case Token::kTrue:
      case Token::kFalse:
        c.kind = Cell::Kind::kBool;
        c.i = t == Token::kTrue;
        return json_.ReadLiteral(t);
      case Token::kNull:
        c.kind = Cell::Kind::kNull;
        return json_.ReadLiteral(t);
      case Token::kObject:
      case Token::kArray:
        return Shape("a row holds a list or an object");
      case Token::kError:
        return false;
    }
    return false;
  }

  // An error text, top-level or a statement's, also kept in *keep (when
  // set and still empty).  A null is none; a value of another type is none
  // in chunks and a shape error in a whole answer.
  bool ErrorText(std::string* keep) {
    const Token t = json_.Peek();
    if (t != Token::kString) {
      if (whole_ && t != Token::kNull && t != Token::kError) {
        return Shape("an \"error\" that is not a text");
      }
      return json_.SkipValue();
    }
    std::string_view v;
    if (!json_.ReadString(&v, &scratch_)) return false;
    if (out_.error.empty()) out_.error.assign(v);
    if (keep && keep->empty()) keep->assign(v);
    return true;
  }

  har::JsonReader& json_;
  RowSink& sink_;
  const bool whole_;
  AnswerOutcome out_;
  std::string shape_;  // why the answer is not of the expected shape
  std::string key_;
  std::string scratch_;
  std::vector<std::string> columns_;
  std::vector<Cell> row_;
};

}  // namespace

AnswerOutcome ReadAnswer(Reader& in, RowSink& sink, AnswerForm form) {
  har::JsonReader json(in);
  return AnswerWalker(json, sink, form).Run();
}

}  // namespace velmic::influxdb
