/*
 * Checks how an InfluxDB answer held in memory is turned into column and row callbacks, without a
 * server. A shared helper runs ReadQueryAnswer with a sink that flattens each row into one line of
 * text, so that the tests can compare plain strings. The cases cover answers in several chunks,
 * errors carried by the answer, malformed input and a sink that ends the reading early.
 */
#include "influxdb/query_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmic::influxdb {
namespace {

// Rows as text: "i:5 s:abc n d:1.5 b:1".
std::vector<std::string> Rows(std::string_view body, std::string* error,
                              std::vector<std::string>* columns = nullptr, size_t stop_after = 0) {
  std::vector<std::string> rows;
  RowSink sink;
  sink.columns = [&](const std::vector<std::string>& names) {
    // The sink's columns callback is set on each run, so a caller that passes no list has its
    // names dropped here.
    if (!columns) return;
    std::string all;
    // The parentheses matter: + binds tighter than ?:, and without them the name would be joined
    // only to the comma.
    for (const auto& n : names) all += (all.empty() ? "" : ",") + n;
    columns->push_back(all);
  };
  sink.row = [&](const std::vector<Cell>& row) {
    std::string text;
    for (const Cell& c : row) {
      if (!text.empty()) text += ' ';
      switch (c.kind) {
        case Cell::Kind::kNull: text += "n"; break;
        case Cell::Kind::kInt: text += "i:" + std::to_string(c.i); break;
        // std::to_string prints six decimals, so 1.5 becomes "d:1.500000" in the expected texts.
        case Cell::Kind::kDouble: text += "d:" + std::to_string(c.d); break;
        case Cell::Kind::kString: text += "s:" + c.s; break;
        // A bool cell carries its value in `i`, so true reads "b:1".
        case Cell::Kind::kBool: text += "b:" + std::to_string(c.i); break;
      }
    }
    rows.push_back(text);
    // The row is stored before the count is tested, so the row that stops the reading is kept:
    // with stop_after 2, the first call gives 1 < 2 and goes on, the second 2 < 2 and stops. Zero
    // means no limit.
    return stop_after == 0 || rows.size() < stop_after;
  };
  *error = ReadQueryAnswer(body, sink).message();
  return rows;
}

TEST(QueryAnswer, RowsOfEveryChunkInOrder) {
  const std::string body =
      R"({"results":[{"statement_id":0,"series":[{"name":"test_result","columns":["time","URL","Status"],)"
      R"("values":[[1,"http://a/",200],[2,"http://b/\u00e9",null]],"partial":true}],"partial":true}]})"
      "\n"
      R"({"results":[{"statement_id":0,"series":[{"name":"test_result","columns":["time","URL","Status"],)"
      R"("values":[[3,"x",1.5],[4,"",true]]}]}]})"
      "\n";
  std::string error;
  std::vector<std::string> columns;
  EXPECT_EQ(Rows(body, &error, &columns),
            (std::vector<std::string>{"i:1 s:http://a/ i:200", "i:2 s:http://b/\xc3\xa9 n",
                                      "i:3 s:x d:1.500000", "i:4 s: b:1"}));
  EXPECT_EQ(error, "");
  // The names arrive once for each chunk, even when the second chunk continues the same series, so
  // a sink must accept the repeat.
  EXPECT_EQ(columns, (std::vector<std::string>{"time,URL,Status", "time,URL,Status"}));
}

TEST(QueryAnswer, ErrorsAndOddShapes) {
  struct Case {
    const char* name;
    std::string body;
    // Rows delivered before an error stay delivered: "cut short" hands on [1] and then fails
    // inside [2, so it expects one row along with an error.
    size_t rows;
    std::string error;
  } cases[] = {
      {"empty answer", "", 0, ""},
      {"no series", R"({"results":[{"statement_id":0}]})", 0, ""},
      {"statement error", R"({"results":[{"statement_id":0,"error":"database not found: x"}]})", 0,
       "database not found: x"},
      {"top-level error", R"({"error":"authorization failed"})", 0, "authorization failed"},
      {"error after rows",
       R"({"results":[{"series":[{"columns":["a"],"values":[[1]]}]}]})"
       "\n"
       R"({"results":[{"error":"max-select-point limit exceeded"}]})",
       1, "max-select-point limit exceeded"},
      {"not JSON", "<html>bad gateway</html>", 0,
       "InfluxDB's answer could not be read: invalid character '<' looking for beginning of value"},
      {"cut short", R"({"results":[{"series":[{"columns":["a"],"values":[[1],[2)", 1,
       "InfluxDB's answer could not be read: unexpected end of input after 56 bytes: the JSON "
       "value is cut off"},
      {"a list inside a row", R"({"results":[{"series":[{"columns":["a"],"values":[[[1]]]}]}]})", 0,
       "InfluxDB's answer could not be read: a row holds a list or an object"},
      {"error text of another type ignored", R"({"error":5,"results":[]})", 0, ""},
      {"an answer that is a list", "[1]", 0,
       "InfluxDB's answer could not be read: an answer that is not an object"},
      {"columns that are not texts", R"({"results":[{"series":[{"columns":[1]}]}]})", 0,
       "InfluxDB's answer could not be read: a column name was expected"},
      {"escapes decoded, unknown members skipped",
       R"({"x":{"y":[1,{}]},"results":[{"series":[{"tags":{"a":"b"},"columns":["a"],)"
       R"("values":[["\"q\"\u0041"]]}]}]})",
       1, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    // Rows has to run before the next check, since it fills `error`.
    EXPECT_EQ(Rows(c.body, &error).size(), c.rows) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(QueryAnswer, SinkCanStopTheReading) {
  std::string error;
  std::vector<std::string> rows =
      Rows(R"({"results":[{"series":[{"columns":["a"],"values":[[1],[2],[3]]}]}]})", &error,
           nullptr, 2);
  EXPECT_EQ(rows.size(), 2u);
  // Stopping early counts as success, so the message stays empty although the third row was not
  // delivered.
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace velmic::influxdb
