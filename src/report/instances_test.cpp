/*
 * Pins the wording and figures of the instances section, and of the sentence telling why a run is
 * incomplete. Three of the tests are tables of cases run through one loop, which prints the case's
 * name or input when a check fails. RunOf builds the run records by hand and sums the counts of
 * their instances, so a case states only what its instances did. The last test goes the whole way,
 * from single requests through Tally, Summarize and SummarizeInstances to the text and the JSON.
 */
#include "report/instances.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmic::report {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1766286000LL * 1000000000LL;  // 2025-12-21T03:00:00Z

TEST(SpreadText, RoundsUpToMillisecondsThenTenthsOfASecond) {
  // The cases sit on both sides of each rounding step: 2.6 ms shows as "3 ms", and one nanosecond
  // past 999 ms as "1.0 s", not "1000 ms". One nanosecond past a full second goes up a whole
  // tenth, to "1.1 s".
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0 ms"},           {-5, "0 ms"},
      {1, "1 ms"},           {kMs, "1 ms"},
      {kMs + 1, "2 ms"},     {3 * kMs - 400000, "3 ms"},
      {999 * kMs, "999 ms"}, {999 * kMs + 1, "1.0 s"},
      {1000 * kMs, "1.0 s"}, {1000 * kMs + 1, "1.1 s"},
      {1500 * kMs, "1.5 s"}, {12 * 1000 * kMs, "12.0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpreadText(c.ns), c.text) << c.ns;
}

// A run started as `expected` instances (0: one process) whose records are
// `instances`, its own facts their sums as the record reader makes them.
RunInfo RunOf(int64_t expected, std::vector<InstanceInfo> instances) {
  RunInfo r;
  r.id = "r";
  // Starts true because the loop ANDs into it: a single instance that did not end makes the run
  // not ended.
  r.ended = true;
  for (const InstanceInfo& i : instances) {
    r.ended = r.ended && i.ended;
    r.requests += i.requests;
    r.recorded += i.recorded;
  }
  // Kept apart from the number of records, so that a case can have fewer records than instances
  // started.
  r.expected_instances = expected;
  r.instances = std::move(instances);
  return r;
}

TEST(InstanceShortfall, NamesTheInstancesMissingOrNotEndedInOrder) {
  // The run with numbers past 9 lists its records in text order, "10" and "11" before "2", yet the
  // phrases must come by number: 9, which has no record, before 10, which did not end. Of its 11
  // records one did not end, so 10 count as ended.
  const struct {
    const char* name;
    RunInfo run;
    // Passed to InstanceShortfall; 0 leaves the run's own count in force, and so does a number
    // below it, such as 2 against 3.
    int64_t expected;
    int64_t ended;
    std::vector<std::string> shortfall;
  } cases[] = {
      {"all ended", RunOf(3, {{"0", true}, {"1", true}, {"2", true}}), 0, 3, {}},
      {"one more expected",
       RunOf(3, {{"0", true}, {"1", true}, {"2", true}}),
       4,
       3,
       {"instance 3 left no record"}},
      {"fewer expected than recorded", RunOf(3, {{"0", true}, {"1", true}, {"2", true}}), 2, 3, {}},
      {"numbers past 9 in order",
       RunOf(12, {{"0", true},
                  {"1", true},
                  {"10", false},
                  {"11", true},
                  {"2", true},
                  {"3", true},
                  {"4", true},
                  {"5", true},
                  {"6", true},
                  {"7", true},
                  {"8", true}}),
       0,
       10,
       {"instance 9 left no record", "instance 10 did not end"}},
      {"one process ended", RunOf(0, {{"", true}}), 0, 1, {}},
      {"one process not ended", RunOf(0, {{"", false}}), 0, 0, {"the run did not end"}},
      {"one process, more expected",
       RunOf(0, {{"", true}}),
       2,
       1,
       {"the run was started as one process"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstanceShortfall(c.run, c.expected), c.shortfall) << c.name;
    EXPECT_EQ(InstancesEnded(c.run), c.ended) << c.name;
  }
}

TEST(IncompleteText, NamesTheInstancesThatDidNotEndOrRecordedTooFew) {
  // An instance reads: name, ended, requests made, results recorded. In "two short" the sums are
  // 20 made and 17 recorded, so 3 are missing, and the sentence names only instances 0 and 2,
  // whose own counts differ.
  const struct {
    const char* name;
    RunInfo run;
    std::string text;
  } cases[] = {
      {"one process, complete", RunOf(0, {{"", true, 10, 10}}), ""},
      {"one process, cut off", RunOf(0, {{"", false, 0, 0}}),
       "the run's end point is missing: the test was cut off, or is still running"},
      {"one process, short", RunOf(0, {{"", true, 10, 8}}), "2 of 10 results were not recorded"},
      {"instances, complete", RunOf(2, {{"0", true, 10, 10}, {"1", true, 5, 5}}), ""},
      {"one instance cut off", RunOf(2, {{"0", true, 10, 10}, {"1", false, 0, 0}}),
       "the end point of instance 1 is missing: cut off, or still running"},
      {"three cut off",
       RunOf(4, {{"0", false, 0, 0}, {"1", true, 4, 4}, {"2", false, 0, 0}, {"3", false, 0, 0}}),
       "the end points of instances 0, 2 and 3 are missing: cut off, or still running"},
      {"two short", RunOf(3, {{"0", true, 10, 9}, {"1", true, 5, 5}, {"2", true, 5, 3}}),
       "3 of 20 results were not recorded (by instances 0 and 2)"},
      {"one short", RunOf(2, {{"0", true, 10, 10}, {"1", true, 5, 4}}),
       "1 of 15 results were not recorded (by instance 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IncompleteText(c.run), c.text) << c.name;
    // The sentence must be empty exactly when complete() holds, since the writers print it
    // whenever a run is not complete.
    EXPECT_EQ(c.run.complete(), c.text.empty()) << c.name;
  }
}

// Instance 0 starts at the run's start and answers in 2 ms, 1 starts three
// ms later and answers in 3 ms, so it ends 4 ms later; 2 has a record and no
// result.
TEST(InstancesText, HeaderLineAndARowPerInstance) {
  Tally t(1000 * kMs);
  // SummarizeInstances needs a tally kept by instance, so this comes before the first request is
  // added.
  t.ByInstance();
  for (int i = 0; i < 10; ++i) {
    // The tenth answer is a 503: one error in ten requests, the 10.00% of the table. The last
    // field is the instance's tag.
    t.Add({"http://h/a", i == 9 ? 503 : 200, kT0 + i * 100 * kMs, kT0 + i * 100 * kMs + 2 * kMs, "",
           "0"});
    t.Add(
        {"http://h/a", 200, kT0 + 3 * kMs + i * 100 * kMs, kT0 + 6 * kMs + i * 100 * kMs, "", "1"});
  }
  // Rates are taken over the time from the first start to the last end, 906 ms, not over the full
  // second given here: 10 / 0.906 s = 11.038 per second, shown as 11.0 in the table.
  const Summary s = Summarize(t, kT0, kT0 + 1000 * kMs);
  // These records carry no request counts, so the 10 in the rows can come only from the tally.
  // Instance 2 has nothing tallied and still gets its row.
  const RunInfo run = RunOf(3, {{"0", true}, {"1", true}, {"2", false}});
  std::ostringstream out;
  WriteInstancesText(SummarizeInstances(t, s, run), out);
  EXPECT_EQ(out.str(),
            "instances: 2 of 3, starts within 3 ms, ends within 4 ms\n"
            "Starts in s after the run's first request; latency in ms.\n"
            "\n"
            "instance  requests  req/s  errors  first start  last start   p50   p99\n"
            "0               10   11.0  10.00%       +0.000      +0.900  2.00  2.00\n"
            "1               10   11.0   0.00%       +0.003      +0.903  3.00  3.00\n"
            "2                0    0.0       -            -           -     -     -\n"
            "Instance 2 did not end.\n");

  std::ostringstream json;
  // With 4 expected, the count and the shortfall take in instance 3, but there are still three
  // rows, as nothing was recorded or measured for it. Figures shown as "-" in the text are null
  // here.
  WriteInstancesJson(SummarizeInstances(t, s, run, 4), json);
  EXPECT_EQ(json.str(),
            "  \"instances\": {\n"
            "    \"ended\": 2,\n"
            "    \"expected\": 4,\n"
            "    \"starts_within_ms\": 3.000,\n"
            "    \"ends_within_ms\": 4.000,\n"
            "    \"shortfall\": [\"instance 2 did not end\", \"instance 3 left no record\"],\n"
            "    \"rows\": [\n"
            "      {\"instance\": \"0\", \"ended\": true, \"requests\": 10, \"errors\": 1, "
            "\"rate\": 11.038, \"first_start\": \"2025-12-21T03:00:00Z\", \"last_start\": "
            "\"2025-12-21T03:00:00.9Z\", \"last_end\": \"2025-12-21T03:00:00.902Z\", "
            "\"latency_ms\": {\"p50\": 2.00, \"p99\": 2.00}},\n"
            "      {\"instance\": \"1\", \"ended\": true, \"requests\": 10, \"errors\": 0, "
            "\"rate\": 11.038, \"first_start\": \"2025-12-21T03:00:00.003Z\", \"last_start\": "
            "\"2025-12-21T03:00:00.903Z\", \"last_end\": \"2025-12-21T03:00:00.906Z\", "
            "\"latency_ms\": {\"p50\": 3.00, \"p99\": 3.00}},\n"
            "      {\"instance\": \"2\", \"ended\": false, \"requests\": 0, \"errors\": 0, "
            "\"rate\": 0.000, \"first_start\": null, \"last_start\": null, \"last_end\": null, "
            "\"latency_ms\": null}\n"
            "    ]\n"
            "  }");
}

}  // namespace
}  // namespace velmic::report
