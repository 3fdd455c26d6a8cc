#include "commands/instances.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velmic::commands {
namespace {

TEST(InstanceWorkers, SharesAddUpToTheTotalAndDifferByOneAtMost) {
  struct Case {
    int64_t total, instances;
  };
  for (const Case& c : {Case{100, 16}, Case{0, 4}, Case{3, 8}, Case{16, 16}, Case{17, 16},
                        Case{1, 1}, Case{10, 3}, Case{1000003, 64}}) {
    SCOPED_TRACE(std::to_string(c.total) + " workers, " + std::to_string(c.instances) +
                 " instances");
    int64_t sum = 0, least = INT64_MAX, most = 0;
    for (int64_t i = 0; i < c.instances; ++i) {
      const int64_t w = InstanceWorkers(c.total, c.instances, i);
      sum += w;
      least = std::min(least, w);
      most = std::max(most, w);
      // The first ones take the remainder.
      if (i > 0) {
        EXPECT_LE(w, InstanceWorkers(c.total, c.instances, i - 1));
      }
    }
    EXPECT_EQ(sum, c.total);
    EXPECT_LE(most - least, 1);
  }
  EXPECT_EQ(InstanceWorkers(100, 16, 3), 7);
  EXPECT_EQ(InstanceWorkers(100, 16, 4), 6);
}

TEST(ResolveInstances, FlagsAndEnvironment) {
  struct Case {
    const char* name;
    InstanceFlags flags;
    std::map<std::string, std::string> env;
    // Expected: the instance, the count, the run id; or the error.
    int64_t instance = 0;
    int64_t count = 0;
    std::string run_id;
    std::string error;
  };
  const Case cases[] = {
      {"nothing: one process", {}, {}, 0, 0, "", ""},
      {"an index alone from a Job is not an instance", {}, {{"JOB_COMPLETION_INDEX", "3"}}, 0,
       0, "", ""},
      {"flags", {"16", "3", "r1"}, {}, 3, 16, "r1", ""},
      {"index from the Job", {"16", "", "r1"}, {{"JOB_COMPLETION_INDEX", "5"}, {"SLURM_PROCID", "7"}},
       5, 16, "r1", ""},
      {"index from Slurm", {"16", "", "r1"}, {{"SLURM_PROCID", "7"}}, 7, 16, "r1", ""},
      {"the flag over the environment", {"16", "2", "r1"}, {{"JOB_COMPLETION_INDEX", "5"}}, 2,
       16, "r1", ""},
      {"all from Slurm", {}, {{"SLURM_NTASKS", "8"}, {"SLURM_PROCID", "7"}, {"SLURM_JOB_ID", "4711"}},
       7, 8, "4711", ""},
      {"the run id given over Slurm's", {"", "", "r2"},
       {{"SLURM_NTASKS", "8"}, {"SLURM_PROCID", "0"}, {"SLURM_JOB_ID", "4711"}}, 0, 8, "r2", ""},
      {"the count flag over Slurm's", {"4", "", ""},
       {{"SLURM_NTASKS", "8"}, {"SLURM_PROCID", "3"}, {"SLURM_JOB_ID", "9"}}, 3, 4, "9", ""},
      {"one instance", {"1", "0", "r"}, {}, 0, 1, "r", ""},
      {"index without count", {"", "3", "r"}, {}, 0, 0, "",
       "--instance needs --instances (or $SLURM_NTASKS)"},
      {"no index", {"4", "", "r"}, {}, 0, 0, "",
       "--instances needs the instance's index: --instance, $JOB_COMPLETION_INDEX or "
       "$SLURM_PROCID"},
      {"index past the end", {"4", "4", "r"}, {}, 0, 0, "",
       "--instance: instance 4 is not below the 4 instances of --instances"},
      {"Job index past the end", {"4", "", "r"}, {{"JOB_COMPLETION_INDEX", "9"}}, 0, 0, "",
       "JOB_COMPLETION_INDEX: instance 9 is not below the 4 instances of --instances"},
      {"negative index", {"4", "-1", "r"}, {}, 0, 0, "",
       "--instance: not a non-negative integer (got -1)"},
      {"zero instances", {"0", "0", "r"}, {}, 0, 0, "",
       "--instances: not a positive integer (got 0)"},
      {"count not a number", {"x", "0", "r"}, {}, 0, 0, "",
       "--instances: not a positive integer (got x)"},
      {"Slurm's count not a number", {}, {{"SLURM_NTASKS", "8(x2)"}}, 0, 0, "",
       "SLURM_NTASKS: not a positive integer (got 8(x2))"},
      {"no run id", {"4", "1", ""}, {}, 0, 0, "",
       "--instances needs a run id shared by every instance: --run-id, $VELMIC_RUN_ID or "
       "$SLURM_JOB_ID"},
      {"Slurm's job id unusable", {"4", "1", ""}, {{"SLURM_JOB_ID", "a b"}}, 0, 0, "",
       "SLURM_JOB_ID: a run id is 1 to 128 letters, digits, '.', '_', ':' or '-' (got a b)"},
      {"empty variables count as unset", {"4", "", "r"},
       {{"JOB_COMPLETION_INDEX", ""}, {"SLURM_PROCID", "2"}}, 2, 4, "r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveInstances(c.flags, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (!c.error.empty()) {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.error.message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error.message();
    EXPECT_EQ(got.value.instance, c.instance);
    EXPECT_EQ(got.value.count, c.count);
    EXPECT_EQ(got.value.run_id, c.run_id);
  }
}

TEST(StartAtProblem, RFC3339Only) {
  for (const char* ok : {"2027-01-03T04:10:00Z", "2027-01-03T04:10:00.250Z",
                         "2027-01-03T05:10:00.123456789+01:00"}) {
    EXPECT_EQ(StartAtProblem(ok), "") << ok;
  }
  for (const char* bad : {"", "now", "2027-01-03 04:10:00", "1.5", "2027-01-03T04:10:00"}) {
    EXPECT_NE(StartAtProblem(bad), "") << bad;
  }
}

}  // namespace
}  // namespace velmic::commands
