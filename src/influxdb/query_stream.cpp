#include "influxdb/query_stream.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/io.h"
#include "har/json_reader.h"
#include "influxdb/client.h"
#include "net/transports.h"

namespace velmic::influxdb {

namespace {

// The answer's body travels from the transport's thread to the parser's in
// blocks; a full pipe holds the transport back, so memory stays bounded
// whatever the answer's size.
class Pipe : public net::BodyWriter {
 public:
  Error Write(std::string_view data) override {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return bytes_ < kCapacity || abandoned_; });
    if (abandoned_) return Error("reading stopped");
    blocks_.emplace_back(data);
    bytes_ += data.size();
    ready_.notify_one();
    return {};
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.notify_one();
  }

  // The reader gives up: a writer waiting for room is let go.
  void Abandon() {
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    room_.notify_all();
  }

  // The next block, or false once the writer closed and all was taken.
  bool Next(std::string* block) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return !blocks_.empty() || closed_; });
    if (blocks_.empty()) return false;
    *block = std::move(blocks_.front());
    blocks_.pop_front();
    bytes_ -= block->size();
    room_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kCapacity = 8 << 20;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> blocks_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// The pipe as a byte source for the JSON reader.
class PipeReader : public Reader {
 public:
  explicit PipeReader(Pipe& pipe) : pipe_(pipe) {}
  Result<size_t> Read(char* buf, size_t n) override {
    while (pos_ == block_.size()) {
      if (eof_ || !pipe_.Next(&block_)) {
        eof_ = true;
        return {0, {}};
      }
      pos_ = 0;
    }
    size_t take = std::min(n, block_.size() - pos_);
    std::memcpy(buf, block_.data() + pos_, take);
    pos_ += take;
    return {take, {}};
  }

 private:
  Pipe& pipe_;
  std::string block_;
  size_t pos_ = 0;
  bool eof_ = false;
};

struct ChunkOutcome {
  bool stopped = false;     // the sink asked to stop
  std::string error;        // the error text the answer carries
  std::string parse_error;  // the answer is not JSON of the expected shape
};

// Walks the chunks of an answer, separate JSON values one after another:
// {"results":[{"statement_id":0,"series":[{"name":..,"columns":[..],
// "values":[[..],..]}],"error":..}],"error":..}.  Rows are handed on as soon
// as they are read; members it does not know are skipped.
class ChunkWalker {
 public:
  ChunkWalker(har::JsonReader& json, RowSink& sink) : json_(json), sink_(sink) {}

  ChunkOutcome Run() {
    while (Going() && !json_.AtEnd()) {
      if (json_.PeekTop() != Token::kObject) {
        Shape("an answer that is not an object");
        break;
      }
      Object([&](std::string_view key) {
        if (key == "results") return Array([&] { return Result(); });
        if (key == "error") return ErrorText();
        return json_.SkipValue();
      });
    }
    ChunkOutcome out;
    out.stopped = stopped_;
    out.error = error_;
    if (!shape_.empty()) {
      out.parse_error = shape_;
    } else if (!json_.ok() && !stopped_ && error_.empty()) {
      out.parse_error = json_.error().message();
    }
    return out;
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

  bool Going() const { return json_.ok() && !stopped_ && error_.empty() && shape_.empty(); }

  bool Shape(const char* what) {
    if (json_.ok() && shape_.empty()) shape_ = what;
    return false;
  }

  bool Result() {
    return Object([&](std::string_view key) {
      if (key == "series") return Array([&] { return Series(); });
      if (key == "error") return ErrorText();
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
    if (!sink_.row(row_)) {
      stopped_ = true;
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

  // An error text; a null or a value of another type is no error text.
  bool ErrorText() {
    if (json_.Peek() != Token::kString) return json_.SkipValue();
    std::string_view v;
    if (!json_.ReadString(&v, &scratch_)) return false;
    if (error_.empty()) error_.assign(v);
    return true;
  }

  har::JsonReader& json_;
  RowSink& sink_;
  std::string key_;
  std::string scratch_;
  std::vector<std::string> columns_;
  std::vector<Cell> row_;
  bool stopped_ = false;
  std::string error_;
  std::string shape_;
};

ChunkOutcome ReadChunks(Reader& in, RowSink& sink) {
  har::JsonReader json(in);
  return ChunkWalker(json, sink).Run();
}

}  // namespace

Error StreamQuery(const net::URL& influx, const std::string& select, RowSink& sink,
                  int chunk_size, const QueryTimeouts& timeouts) {
  const net::URL shown = ApiURL(influx, "/query",
                                {{"q", {select}},
                                 {"db", {DatabaseName(influx)}},
                                 {"chunked", {"true"}},
                                 {"chunk_size", {std::to_string(chunk_size)}},
                                 {"epoch", {"ns"}}});

  net::WireRequest req;
  req.method = "GET";
  req.url = influx;
  req.target = "/query?" + shown.RawQuery;
  req.host = influx.Host;
  req.headers.emplace_back("User-Agent", "InfluxDBClient");
  if (influx.User) {
    req.headers.emplace_back("Authorization",
                             BasicAuthorization(influx.User->Username, influx.User->Password));
  }
  req.idempotent = true;

  net::TransportOptions o;
  o.reuse_connections = false;
  o.connect_timeout = std::min<std::chrono::milliseconds>(timeouts.wait, std::chrono::seconds(10));
  o.total_timeout = timeouts.wait;
  o.stall_timeout = timeouts.wait;
  o.stall_bytes = timeouts.stall_bytes;
  std::unique_ptr<net::Transport> transport = net::NewTransport(o);

  Pipe pipe;
  Result<net::WireResponse> resp;
  std::thread fetcher([&] {
    resp = transport->RoundTrip(req, net::BodyMode::kRead, &pipe);
    pipe.Close();
  });

  PipeReader in(pipe);
  ChunkOutcome read = ReadChunks(in, sink);
  pipe.Abandon();
  fetcher.join();

  // The query string holds the statement and maybe InfluxDB's own password
  // parameter: the error names the endpoint only.
  net::URL endpoint = shown;
  endpoint.RawQuery.clear();
  const std::string where = "Get \"" + endpoint.Redacted() + "\": ";
  if (!resp.ok()) return Error(where + resp.error.message());
  if (!read.error.empty()) return Error(read.error);
  if (read.stopped) return {};
  if (resp.value.status != 200) {
    return Error("InfluxDB answered with status " + std::to_string(resp.value.status));
  }
  if (resp.value.body_error) return Error(where + resp.value.body_error.message());
  if (!read.parse_error.empty()) {
    return Error("InfluxDB's answer could not be read: " + read.parse_error);
  }
  return {};
}

Error ReadQueryAnswer(std::string_view body, RowSink& sink) {
  MemoryReader in(body);
  ChunkOutcome read = ReadChunks(in, sink);
  if (!read.error.empty()) return Error(read.error);
  if (!read.parse_error.empty()) {
    return Error("InfluxDB's answer could not be read: " + read.parse_error);
  }
  return {};
}

}  // namespace velmic::influxdb
