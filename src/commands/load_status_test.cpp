#include <gtest/gtest.h>
#include <signal.h>

#include "commands/load.h"

namespace velmic::commands {
namespace {

LoadOutcome Outcome(int signal, bool results_lost, const char* error) {
  LoadOutcome o;
  o.signal = signal;
  o.results_lost = results_lost;
  if (*error != '\0') o.error = Error(error);
  return o;
}

TEST(LoadExitStatus, FailureThenSignalThenLostResults) {
  struct Case {
    const char* name;
    LoadOutcome outcome;
    int want;
  } cases[] = {
      {"clean end", Outcome(0, false, ""), 0},
      {"results lost", Outcome(0, true, ""), 1},
      {"stopped by SIGINT", Outcome(SIGINT, false, ""), 128 + SIGINT},
      {"stopped by SIGTERM with results lost", Outcome(SIGTERM, true, ""), 128 + SIGTERM},
      {"nothing to replay", Outcome(0, false, "Nothing to replay"), 1},
      // A rejected write ends the test with its fatal line, whatever
      // stopped it.
      {"rejected write after SIGHUP", Outcome(SIGHUP, true, "Error:  x"), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadExitStatus(c.outcome), c.want) << c.name;
}

}  // namespace
}  // namespace velmic::commands
