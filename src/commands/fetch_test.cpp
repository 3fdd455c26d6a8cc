// Fetch's result against its log: an error comes back exactly when one was
// logged, so the front end can give the exit status from the result alone.
#include "commands/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "log/log.h"
#include "support/har_builder.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/socket.h"

namespace velmic::commands {
namespace {

using testing::HttpServer;
using testing::J;
using testing::MakeTempDir;
using testing::ReadFile;
using testing::RecordedRequest;
using testing::Response;

std::string Har(const std::vector<std::string>& urls) {
  std::string out = R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"request":{"method":"GET","url":)" + J(urls[i]) +
           R"(,"httpVersion":"HTTP/1.1","headers":[],"cookies":[]}})";
  }
  return out + "]}}";
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Runs Fetch in `cwd` with the log going to a file; returns the error and
// what was logged.
struct Outcome {
  Error error;
  std::string log;
};
Outcome FetchIn(const std::string& cwd, const std::string& har) {
  std::string log_path = MakeTempDir() + "/log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(log_fd, 0);
  log::Setup setup = log::DefaultSetup();
  setup.terminal = false;
  setup.fd = log_fd;
  log::ResetForTest(setup);

  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(::chdir(cwd.c_str()), 0) << cwd;
  MemoryReader reader(har);
  std::ostringstream out;
  Outcome outcome{Fetch(reader, out), ""};
  EXPECT_EQ(::fchdir(back), 0);
  ::close(back);

  log::ResetForTest(log::DefaultSetup());
  ::close(log_fd);
  outcome.log = ReadFile(log_path);
  return outcome;
}

TEST(FetchResult, ErrorExactlyWhenAFailureWasLogged) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/cut") return Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    return Response::Text(200, "ok");
  });
  const testing::RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  struct Case {
    const char* name;
    std::string cwd;  // "" for a fresh directory
    std::string har;
    bool fails;
  } cases[] = {
      {"every entry saved", "", Har({server.url("/a"), server.url("/b")}), false},
      {"no entries", "", Har({}), false},
      {"only a skipped WebSocket entry", "", Har({"ws://" + server.host_port() + "/s"}), false},
      {"archive cut short", "", R"({"log":{"entries":[{"request":)", true},
      {"archive with a value of the wrong type", "",
       R"({"log":{"version":"1.2","entries":[{"request":{"method":"GET","url":)" + J(server.url("/t")) +
           R"(,"headers":[],"cookies":[]},"time":"slow"}]}})",
       true},
      {"connection refused", "", Har({server.url("/a"), dead}), true},
      {"body cut short", "", Har({server.url("/cut")}), true},
      {"file name of a directory", "", Har({server.url("/x/..")}), true},
      {"directory cannot be made", "/proc", Har({server.url("/a")}), true},
  };
  for (const auto& c : cases) {
    Outcome got = FetchIn(c.cwd.empty() ? MakeTempDir() : c.cwd, c.har);
    size_t errors = Count(got.log, "level=error");
    EXPECT_EQ(static_cast<bool>(got.error), c.fails) << c.name << "\n" << got.log;
    EXPECT_EQ(errors > 0, c.fails) << c.name << "\n" << got.log;
  }
}

}  // namespace
}  // namespace velmic::commands
