#include "commands/instances.h"

#include <optional>

#include "commands/run_id.h"
#include "report/time_text.h"

namespace velmic::commands {

int64_t InstanceWorkers(int64_t total, int64_t instances, int64_t instance) {
  if (instances <= 0) return total;
  return total / instances + (instance < total % instances ? 1 : 0);
}

namespace {

// A value with the name of where it came from ("--instance",
// "JOB_COMPLETION_INDEX"); empty `text` when no source had one.
struct Sourced {
  std::string text;
  std::string source;
};

// The first source with a value that is not empty.
Sourced FirstOf(const std::string& flag_value, const char* flag_name,
                const std::function<const char*(const char*)>& getenv,
                std::initializer_list<const char*> variables) {
  if (!flag_value.empty()) return {flag_value, flag_name};
  for (const char* name : variables) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return {v, name};
  }
  return {};
}

// Decimal digits only (an index counts from 0, always in decimal, whatever
// launched the process); nullopt for anything else or a value past 10^15.
std::optional<int64_t> ParseCount(const std::string& text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Result<InstanceChoice> ResolveInstances(const InstanceFlags& flags,
                                        const std::function<const char*(const char*)>& getenv) {
  InstanceChoice out;
  out.run_id = flags.run_id;
  const Sourced count = FirstOf(flags.instances, "--instances", getenv, {"SLURM_NTASKS"});
  if (count.text.empty()) {
    // Without a number of instances an index alone means nothing, but only
    // a given one is a mistake: the variables are set by the engines for
    // every process they start, whether or not it is an instance of a test.
    if (!flags.instance.empty()) {
      return {{}, Error("--instance needs --instances (or $SLURM_NTASKS)")};
    }
    return {out, {}};
  }
  const std::optional<int64_t> k = ParseCount(count.text);
  if (!k || *k < 1) {
    return {{}, Error(count.source + ": not a positive integer (got " + count.text + ")")};
  }
  const Sourced index =
      FirstOf(flags.instance, "--instance", getenv, {"JOB_COMPLETION_INDEX", "SLURM_PROCID"});
  if (index.text.empty()) {
    return {{}, Error(count.source +
                      " needs the instance's index: --instance, $JOB_COMPLETION_INDEX or "
                      "$SLURM_PROCID")};
  }
  const std::optional<int64_t> i = ParseCount(index.text);
  if (!i) {
    return {{}, Error(index.source + ": not a non-negative integer (got " + index.text + ")")};
  }
  if (*i >= *k) {
    return {{}, Error(index.source + ": instance " + index.text + " is not below the " +
                      count.text + " instances of " + count.source)};
  }
  if (out.run_id.empty()) {
    const char* job = getenv("SLURM_JOB_ID");
    if (job == nullptr || *job == '\0') {
      return {{}, Error(count.source +
                        " needs a run id shared by every instance: --run-id, $VELMIC_RUN_ID or "
                        "$SLURM_JOB_ID")};
    }
    if (std::string problem = RunIDProblem(job); !problem.empty()) {
      return {{}, Error(std::string("SLURM_JOB_ID: ") + problem + " (got " + job + ")")};
    }
    out.run_id = job;
  }
  out.instance = *i;
  out.count = *k;
  return {out, {}};
}

std::string StartAtProblem(const std::string& text) {
  int64_t ns = 0;
  if (report::ParseRfc3339(text, &ns)) return "";
  return "not an RFC 3339 time such as 2027-01-03T04:10:00.250Z";
}

}  // namespace velmic::commands
