// Reading query answers back from InfluxDB as a stream: the server sends
// them in chunks, and each row is handed on as it is read, so a query over
// millions of points needs no more memory than one chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "influxdb/answer.h"
#include "influxdb/api.h"

namespace velmic::influxdb {

// How long a query waits: `wait` for the answer's head, from the call
// (connecting included), and then `wait` for each `stall_bytes` of its body,
// so that an answer that keeps coming is read to its end however long it
// is, and one that stops or trickles fails within `wait` of its last useful
// stretch.
struct QueryTimeouts {
  std::chrono::milliseconds wait{30000};
  int64_t stall_bytes = 1024;
};

// Runs `select` against the database named by `influx` (its path, every "/"
// removed; its query parameters and credentials go along as for the sink) and
// streams the answer into `sink`.  Times are asked for in nanoseconds.
// Fails when the server cannot be reached or does not answer in time ("Get
// URL: cause", the password hidden), when the answer is not what InfluxDB
// sends, or with the error text the answer carries ("database not found:
// x").  Waits as `timeouts` says; a wait that passes is "Get URL: timeout
// awaiting response headers" before the head, "Get URL: timeout: less than
// 1024 bytes of the response body in 30s" after it.
[[nodiscard]] Error StreamQuery(const Server& influx, const std::string& select, RowSink& sink,
                                int chunk_size = 10000, const QueryTimeouts& timeouts = {});

// The same reading over an answer already in memory (for tests): rows go to
// `sink`; the error is the one the answer carries or its shape's.
[[nodiscard]] Error ReadQueryAnswer(std::string_view body, RowSink& sink);

}  // namespace velmic::influxdb
