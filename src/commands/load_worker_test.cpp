#include "commands/load_worker.h"

#include <gtest/gtest.h>

#include <string>

namespace velmic::commands {
namespace {

// Only the tool's own shortages are kept out of the measurements; every
// failure on the way to or from the server is measured.
TEST(NotStartedCause, TellsTheToolsShortagesFromTheServersFailures) {
  struct Case {
    const char* name;
    std::string error;
    std::string want;
  } cases[] = {
      {"no descriptor",
       "Get \"http://127.0.0.1:80/\": dial tcp 127.0.0.1:80: socket: too many open files",
       "socket: too many open files"},
      {"no buffer space",
       "Post \"http://h.localhost/\": dial tcp 127.0.0.1:80: socket: no buffer space available",
       "socket: no buffer space available"},
      {"no libcurl handle", "Get \"http://127.0.0.1/\": cannot create a libcurl handle",
       "cannot create a libcurl handle"},
      {"no memory", "Get \"http://127.0.0.1/\": out of memory", "out of memory"},
      {"refused", "Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused",
       ""},
      {"time-out", "Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: i/o timeout", ""},
      {"reset", "Get \"http://127.0.0.1/\": read: connection reset by peer", ""},
      {"the words in the URL", "Get \"http://127.0.0.1/out%20of%20memory:%20socket:%20x\": EOF",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NotStartedCause(c.error), c.want) << c.name;
}

}  // namespace
}  // namespace velmic::commands
