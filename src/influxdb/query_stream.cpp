#include "influxdb/query_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/io.h"
#include "influxdb/api.h"
#include "influxdb/client.h"
#include "wire/transports.h"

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

}  // namespace

Error StreamQuery(const Server& influx, const std::string& select, RowSink& sink, int chunk_size,
                  const QueryTimeouts& timeouts) {
  const net::Values params = {{"q", {select}},
                              {"db", {DatabaseName(influx.url)}},
                              {"chunked", {"true"}},
                              {"chunk_size", {std::to_string(chunk_size)}},
                              {"epoch", {"ns"}}};
  net::WireRequest req = ApiRequest(influx, "GET", "/query", params);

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
  AnswerOutcome read = ReadAnswer(in, sink, AnswerForm::kChunks);
  pipe.Abandon();
  fetcher.join();

  // The query string holds the statement and maybe InfluxDB's own password
  // parameter: the error names the endpoint only.
  net::URL endpoint = ApiURL(influx.url, "/query", {});
  endpoint.RawQuery.clear();
  const std::string where = "Get \"" + endpoint.Redacted() + "\": ";
  if (!resp.ok()) return Error(Redact(where + resp.error.message(), influx));
  if (!read.error.empty()) return Error(read.error);
  if (read.stopped) return {};
  if (resp.value.status != 200) {
    return Error("InfluxDB answered with status " + std::to_string(resp.value.status));
  }
  if (resp.value.body_error) {
    return Error(Redact(where + resp.value.body_error.message(), influx));
  }
  if (!read.parse_error.empty()) {
    return Error("InfluxDB's answer could not be read: " + read.parse_error);
  }
  return {};
}

Error ReadQueryAnswer(std::string_view body, RowSink& sink) {
  MemoryReader in(body);
  AnswerOutcome read = ReadAnswer(in, sink, AnswerForm::kChunks);
  if (!read.error.empty()) return Error(read.error);
  if (!read.parse_error.empty()) {
    return Error("InfluxDB's answer could not be read: " + read.parse_error);
  }
  return {};
}

}  // namespace velmic::influxdb
