#include "influxdb/query_stream.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "net/transport.h"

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

// A rapidjson input stream over the pipe's blocks.
class PipeStream {
 public:
  using Ch = char;
  explicit PipeStream(Pipe& pipe) : pipe_(pipe) {}
  Ch Peek() {
    if (pos_ < block_.size()) return block_[pos_];
    return Refill() ? block_[pos_] : '\0';
  }
  Ch Take() {
    Ch c = Peek();
    if (c != '\0' || pos_ < block_.size()) {
      ++pos_;
      ++taken_;
    }
    return c;
  }
  size_t Tell() const { return taken_; }
  bool AtEnd() {
    return pos_ >= block_.size() && !Refill();
  }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  bool Refill() {
    while (pos_ >= block_.size()) {
      if (eof_ || !pipe_.Next(&block_)) {
        eof_ = true;
        block_.clear();
        pos_ = 0;
        return false;
      }
      pos_ = 0;
    }
    return true;
  }
  Pipe& pipe_;
  std::string block_;
  size_t pos_ = 0;
  size_t taken_ = 0;
  bool eof_ = false;
};

// Follows one chunk of an answer: {"results":[{"statement_id":0,
// "series":[{"name":..,"columns":[..],"values":[[..],..]}],"error":..}],
// "error":..}.  Rows are handed on as soon as they are complete.
class ChunkHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ChunkHandler> {
 public:
  explicit ChunkHandler(RowSink& sink) : sink_(sink) {}

  bool stopped() const { return stopped_; }
  const std::string& error() const { return error_; }
  const std::string& shape() const { return shape_; }

  bool StartObject() {
    ++depth_;
    key_.clear();
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (depth_ == kSeriesDepth && in_series_) {
      in_series_ = false;
    }
    --depth_;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartArray() {
    ++depth_;
    if (depth_ == 2 && key_ == "results") in_results_ = true;
    else if (depth_ == 4 && in_results_ && key_ == "series") in_series_ = true;
    else if (depth_ == 6 && in_series_ && key_ == "columns") {
      in_columns_ = true;
      columns_.clear();
    } else if (depth_ == 6 && in_series_ && key_ == "values") {
      in_values_ = true;
    } else if (depth_ == 7 && in_values_) {
      in_row_ = true;
      used_ = 0;
    } else if (in_row_) {
      return Cellish(Cell::Kind::kNull);  // a list inside a row: not ours
    }
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    if (depth_ == 7 && in_row_) {
      in_row_ = false;
      row_.resize(used_);
      if (!sink_.row(row_)) {
        stopped_ = true;
        return false;
      }
    } else if (depth_ == 6 && in_columns_) {
      in_columns_ = false;
      if (sink_.columns) sink_.columns(columns_);
    } else if (depth_ == 6 && in_values_) {
      in_values_ = false;
    } else if (depth_ == 4) {
      in_series_ = false;
    } else if (depth_ == 2) {
      in_results_ = false;
    }
    --depth_;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (in_columns_ && depth_ == 6) {
      columns_.emplace_back(s, n);
      return true;
    }
    if (in_row_ && depth_ == 7) {
      Cell& c = Slot();
      c.kind = Cell::Kind::kString;
      c.s.assign(s, n);
      return true;
    }
    if (key_ == "error" && (depth_ == 1 || depth_ == 3) && error_.empty()) error_.assign(s, n);
    return true;
  }
  bool Int64(int64_t v) { return Number(v, static_cast<double>(v), true); }
  bool Int(int v) { return Int64(v); }
  bool Uint(unsigned v) { return Int64(v); }
  bool Uint64(uint64_t v) {
    if (v > static_cast<uint64_t>(INT64_MAX)) return Double(static_cast<double>(v));
    return Int64(static_cast<int64_t>(v));
  }
  bool Double(double d) { return Number(0, d, false); }
  bool Bool(bool b) {
    if (in_row_ && depth_ == 7) {
      Cell& c = Slot();
      c.kind = Cell::Kind::kBool;
      c.i = b;
    }
    return true;
  }
  bool Null() {
    if (in_row_ && depth_ == 7) Slot().kind = Cell::Kind::kNull;
    return true;
  }
  bool Default() { return true; }

  void Reset() {
    depth_ = 0;
    in_results_ = in_series_ = in_columns_ = in_values_ = in_row_ = false;
  }

 private:
  static constexpr int kSeriesDepth = 5;

  Cell& Slot() {
    if (used_ == row_.size()) row_.emplace_back();
    return row_[used_++];
  }
  bool Cellish(Cell::Kind k) {
    shape_ = "a row holds a list";
    (void)k;
    return false;
  }
  bool Number(int64_t i, double d, bool integer) {
    if (in_row_ && depth_ == 7) {
      Cell& c = Slot();
      c.kind = integer ? Cell::Kind::kInt : Cell::Kind::kDouble;
      c.i = i;
      c.d = d;
    }
    return true;
  }

  RowSink& sink_;
  int depth_ = 0;
  std::string key_;
  bool in_results_ = false, in_series_ = false, in_columns_ = false, in_values_ = false,
       in_row_ = false;
  std::vector<std::string> columns_;
  std::vector<Cell> row_;
  size_t used_ = 0;
  bool stopped_ = false;
  std::string error_;
  std::string shape_;
};

}  // namespace

Error StreamQuery(const net::URL& influx, const std::string& select, RowSink& sink,
                  int chunk_size) {
  net::Values query = net::ParseQuery(influx.RawQuery).value;
  std::string db;
  for (char c : influx.Path) {
    if (c != '/') db += c;
  }
  query["q"] = {select};
  query["db"] = {db};
  query["chunked"] = {"true"};
  query["chunk_size"] = {std::to_string(chunk_size)};
  query["epoch"] = {"ns"};

  net::URL shown = influx;
  shown.Path = "/query";
  shown.RawPath.clear();
  shown.RawQuery = net::Encode(query);
  shown.ForceQuery = false;
  shown.Fragment.clear();
  shown.RawFragment.clear();

  net::WireRequest req;
  req.method = "GET";
  req.url = influx;
  req.target = "/query?" + shown.RawQuery;
  req.host = influx.Host;
  req.headers.emplace_back("User-Agent", "InfluxDBClient");
  if (influx.User) {
    req.headers.emplace_back(
        "Authorization", "Basic " + Base64(influx.User->Username + ":" + influx.User->Password));
  }
  req.idempotent = true;

  net::TransportOptions o;
  o.reuse_connections = false;
  o.connect_timeout = std::chrono::seconds(10);
  o.response_header_timeout = std::chrono::seconds(30);
  std::unique_ptr<net::Transport> transport = net::NewTransport(o);

  Pipe pipe;
  Result<net::WireResponse> resp;
  std::thread fetcher([&] {
    resp = transport->RoundTrip(req, net::BodyMode::kRead, &pipe);
    pipe.Close();
  });

  ChunkHandler handler(sink);
  PipeStream stream(pipe);
  rapidjson::Reader reader;
  std::string parse_error;
  while (!stream.AtEnd()) {
    // Chunks are separate JSON values, one after another.
    handler.Reset();
    rapidjson::ParseResult ok =
        reader.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNanAndInfFlag>(stream,
                                                                                          handler);
    if (handler.stopped()) break;
    if (!ok) {
      parse_error = handler.shape().empty()
                        ? std::string(rapidjson::GetParseError_En(ok.Code())) + " at offset " +
                              std::to_string(ok.Offset())
                        : handler.shape();
      break;
    }
    if (!handler.error().empty()) break;
    while (!stream.AtEnd() && (stream.Peek() == '\n' || stream.Peek() == ' ' ||
                               stream.Peek() == '\r' || stream.Peek() == '\t')) {
      stream.Take();
    }
  }
  pipe.Abandon();
  fetcher.join();

  // The query string holds the statement and maybe InfluxDB's own password
  // parameter: the error names the endpoint only.
  net::URL endpoint = shown;
  endpoint.RawQuery.clear();
  const std::string where = "Get \"" + endpoint.Redacted() + "\": ";
  if (!resp.ok()) return Error(where + resp.error.message());
  if (!handler.error().empty()) return Error(handler.error());
  if (handler.stopped()) return {};
  if (resp.value.status != 200) {
    return Error("InfluxDB answered with status " + std::to_string(resp.value.status));
  }
  if (resp.value.body_error) return Error(where + resp.value.body_error.message());
  if (!parse_error.empty()) return Error("InfluxDB's answer could not be read: " + parse_error);
  return {};
}

}  // namespace velmic::influxdb
