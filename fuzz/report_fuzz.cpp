// The report's readers of outside text: InfluxDB's answers, the recorded
// time texts, --from/--to and --fail-if.  None may crash, and what they
// accept must make sense.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/report.h"
#include "influxdb/query_stream.h"
#include "report/histogram.h"
#include "report/threshold.h"
#include "report/time_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmic;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  influxdb::RowSink sink;
  size_t rows = 0;
  sink.columns = [](const std::vector<std::string>&) {};
  sink.row = [&](const std::vector<influxdb::Cell>& row) {
    rows += row.size() + 1;
    return rows < 100000;
  };
  (void)influxdb::ReadQueryAnswer(input, sink);

  int64_t ns = 0;
  if (report::ParseTimeText(input, &ns) || report::ParseRfc3339(input, &ns)) {
    // An accepted time has an RFC 3339 form that reads back to it.
    int64_t back = 0;
    if (!report::ParseRfc3339(report::FormatRfc3339(ns), &back) || back != ns) std::abort();
  }
  (void)commands::ParseWhen(std::string(input), 0, &ns);

  Result<report::Threshold> t = report::ParseThreshold(input);
  if (t.ok() && t.value.metric.empty()) std::abort();

  report::Histogram h;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    int64_t v;
    __builtin_memcpy(&v, data + i, 8);
    h.Add(v);
  }
  if (h.count() && (h.Quantile(1) != h.max() || h.Quantile(0) < h.min())) std::abort();
  return 0;
}
