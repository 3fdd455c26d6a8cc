/*
 * Checks how InfluxDB's answers become rows and errors, first from text in memory and then over a
 * connection to a fake server. The QueryAnswer tests go through Rows, which feeds a body to
 * ReadQueryAnswer and turns each cell the sink receives into a short text. The StreamQuery test
 * lets the server stall, stop or trickle, and measures both the error and the time taken. Rows
 * reach the sink while the answer is still being read, so an error at the end does not undo those
 * already delivered.
 */
#include "influxdb/query_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "support/fake_influx.h"

namespace velmic::influxdb {
namespace {

// Rows as text: "i:5 s:abc n d:1.5 b:1".
std::vector<std::string> Rows(std::string_view body, std::string* error,
                              std::vector<std::string>* columns = nullptr, size_t stop_after = 0) {
  std::vector<std::string> rows;
  RowSink sink;
  sink.columns = [&](const std::vector<std::string>& names) {
    // The names are wanted by one test only; the others pass no list.
    if (!columns) return;
    std::string all;
    for (const auto& n : names) all += (all.empty() ? "" : ",") + n;
    columns->push_back(all);
  };
  // Writes the kind in front of each value, so that a number 1, a text "1" and a true cannot be
  // mistaken for one another.
  sink.row = [&](const std::vector<Cell>& row) {
    std::string text;
    for (const Cell& c : row) {
      if (!text.empty()) text += ' ';
      switch (c.kind) {
        case Cell::Kind::kNull: text += "n"; break;
        case Cell::Kind::kInt: text += "i:" + std::to_string(c.i); break;
        // to_string prints six decimals, so 1.5 reads "d:1.500000" in the expected rows.
        case Cell::Kind::kDouble: text += "d:" + std::to_string(c.d); break;
        case Cell::Kind::kString: text += "s:" + c.s; break;
        // A boolean's value is kept in the integer member, so true reads "b:1".
        case Cell::Kind::kBool: text += "b:" + std::to_string(c.i); break;
      }
    }
    rows.push_back(text);
    // False tells the reader to stop. With stop_after 2, the first row gives 1 < 2 and goes on,
    // the second gives 2 < 2 and stops; 0 sets no limit.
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
  EXPECT_EQ(columns, (std::vector<std::string>{"time,URL,Status", "time,URL,Status"}));
}

// The row count is checked along with the error, as rows before a failure still count. In the case
// cut short, [1] is complete and delivered, then the input ends inside the second row, after 56
// bytes.
TEST(QueryAnswer, ErrorsAndOddShapes) {
  struct Case {
    const char* name;
    std::string body;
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
    EXPECT_EQ(Rows(c.body, &error).size(), c.rows) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The third row is never delivered, and stopping early is no error.
TEST(QueryAnswer, SinkCanStopTheReading) {
  std::string error;
  std::vector<std::string> rows =
      Rows(R"({"results":[{"series":[{"columns":["a"],"values":[[1],[2],[3]]}]}]})", &error,
           nullptr, 2);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(error, "");
}

// A query that stops making progress fails within its wait, however it
// stops; one whose answer keeps coming is read to its end, however long
// that takes.
TEST(StreamQuery, EndsWithinItsWaitUnlessTheAnswerKeepsComing) {
  using B = velmic::testing::FakeInflux::Behaviour;
  // Short enough to keep the test quick: 400 ms for the head, then 400 ms for each 1024 bytes of
  // the body.
  const QueryTimeouts quick{std::chrono::milliseconds(400), 1024};
  // 4,000 rows: about 40 KB.
  std::string answer =
      R"({"results":[{"statement_id":0,"series":[{"name":"test_result","columns":["time","Status"],"values":[)";
  for (int i = 0; i < 4000; ++i) answer += (i ? ",[" : "[") + std::to_string(i) + ",200]";
  answer += "]}]}]}";
  struct Case {
    const char* name;
    B behaviour;
    // At 1 byte, about four bytes arrive within the wait, too few for a whole head, hence the
    // header timeout. At 4096, each piece is more than the 1024 bytes needed, and the answer takes
    // about eleven pieces, roughly a second.
    size_t piece;  // bytes a trickle sends every 100 ms
    const char* cause;  // "" for none
  } cases[] = {
      {"a head, then nothing", B::kHeadThenNothing, 1,
       "timeout: less than 1024 bytes of the response body in 400ms"},
      {"the body stops halfway", B::kBodyStops, 1,
       "timeout: less than 1024 bytes of the response body in 400ms"},
      {"a byte every 100 ms", B::kTrickle, 1, "timeout awaiting response headers"},
      {"4 KiB every 100 ms, for a second", B::kTrickle, 4096, ""},
  };
  for (const auto& c : cases) {
    // A new server for each case, so no behaviour or open connection carries over from the one
    // before.
    velmic::testing::FakeInflux influx;
    influx.SetQueryAnswer(answer);
    influx.SetTrickle(std::chrono::milliseconds(100), c.piece);
    influx.Set(velmic::testing::FakeInflux::Kind::kQuery, c.behaviour);
    auto url = net::Parse(influx.url("/velmic"));
    // ASSERT, because the value is used below and would mean nothing after a failed parse.
    ASSERT_TRUE(url.ok());
    size_t rows = 0;
    RowSink sink;
    // Counts the row and returns true, so the sink never ends the reading itself.
    sink.row = [&](const std::vector<Cell>&) { return ++rows, true; };
    const auto t0 = std::chrono::steady_clock::now();
    Error err = StreamQuery(Server{url.value, ""}, "SELECT * FROM test_result", sink, 10000, quick);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (*c.cause == '\0') {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(rows, 4000u) << c.name;
      // Twice the wait, which shows that the wait starts afresh as data arrives and does not limit
      // the answer as a whole.
      EXPECT_GT(took, std::chrono::milliseconds(800)) << c.name;
      continue;
    }
    // The address in the message is the bare endpoint: the statement and the other query
    // parameters must not appear in it.
    EXPECT_EQ(err.message(), "Get \"" + influx.url("/query") + "\": " + c.cause) << c.name;
    // Failing sooner would mean that the query gave up before its wait had passed; the upper bound
    // below leaves room for a slow machine.
    EXPECT_GE(took, quick.wait) << c.name;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
  }
}

}  // namespace
}  // namespace velmic::influxdb
