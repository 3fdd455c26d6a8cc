// Reading InfluxDB's JSON answers to /query with the project's JSON reader:
// {"results":[{"statement_id":0,"series":[{"name":..,"columns":[..],
// "values":[[..],..]}],"error":..}],"error":..}, whole or in chunks (JSON
// values one after another).  Rows are handed on as they are read, so an
// answer of any size needs no more memory than its current row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/io.h"

namespace velmic::influxdb {

// One cell of a row: times come as integers (nanoseconds), fields as what
// they were written as.
struct Cell {
  enum class Kind { kNull, kInt, kDouble, kString, kBool } kind = Kind::kNull;
  int64_t i = 0;
  double d = 0;
  std::string s;
};

// Called once per series with its column names, then once per row; the row
// is valid during the call only.  Returning false stops reading (the rest of
// the answer is dropped, the query is not an error).  Either may be empty.
struct RowSink {
  std::function<void(const std::vector<std::string>& columns)> columns;
  std::function<bool(const std::vector<Cell>& row)> row;
};

// One statement's outcome in an answer to /query.
struct StatementResult {
  std::string Err;  // the statement's "error" text; "" when none
};

enum class AnswerForm {
  // The chunks of a streamed query: values until the input ends; the first
  // error text met ends the reading; an "error" that is not a text is no
  // error text.
  kChunks,
  // A whole answer: its first JSON value only, read to its end; every
  // statement's result is kept; an "error" that is neither a text nor null
  // is a shape error.
  kWhole,
};

struct AnswerOutcome {
  bool stopped = false;                  // the sink asked to stop
  std::string error;                     // the first error text the answer carries
  std::string top_error;                 // the top-level "error" text ("" when none)
  std::vector<StatementResult> results;  // kWhole: one per element of "results"
  std::string parse_error;               // not JSON of the expected shape: why
};

// Reads the answer in `in`, rows to `sink`.  Input that ends before any
// value is no answer at all: no error of any kind (the caller knows whether
// that is right).
AnswerOutcome ReadAnswer(Reader& in, RowSink& sink, AnswerForm form);

}  // namespace velmic::influxdb
