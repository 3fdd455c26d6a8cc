// One load test run as several instances (processes, pods, tasks), each
// sending its share of the load and recording under the same run id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmic::commands {

// The workers of instance `instance` (0-based) of `instances` when the test
// has `total` in all: an even split, the first total mod instances taking
// one more, so that the shares add up to the total and differ by one at most.
int64_t InstanceWorkers(int64_t total, int64_t instances, int64_t instance);

// What the command line gave: the values of --instances, --instance and
// --run-id, "" for one not given.
struct InstanceFlags {
  std::string instances;
  std::string instance;
  std::string run_id;
};

// Which instance this process is.  `count` 0: the test is one process.
struct InstanceChoice {
  int64_t instance = 0;
  int64_t count = 0;
  std::string run_id;  // as given, or from the environment; "" to draw one
};

// Resolves `flags` against the environment (`getenv`): the number of
// instances from --instances, else $SLURM_NTASKS; this one's index from
// --instance, else $JOB_COMPLETION_INDEX, else $SLURM_PROCID; with a number
// of instances the run id must come from --run-id or $SLURM_JOB_ID, so that
// every instance records under the same one.  The error is a usage error's
// text, naming where the faulty value came from.
[[nodiscard]] Result<InstanceChoice> ResolveInstances(
    const InstanceFlags& flags, const std::function<const char*(const char*)>& getenv);

// Why `text` cannot be a --start-at time (an RFC 3339 time, fractions and an
// offset allowed), or "" when it can.
std::string StartAtProblem(const std::string& text);

}  // namespace velmic::commands
