// The command line end to end: screens, usage errors, exit statuses, which
// stream gets what, the handlers' log lines and the input reader, through the
// built binary.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <regex>
#include <string>
#include <vector>

#include "cli/terminal_out.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/socket.h"

namespace velmic::testing {
namespace {

using Words = std::vector<std::string>;
using velmic::testing::HttpServer;
using velmic::testing::RecordedRequest;
using velmic::testing::Response;

// The smallest archive these tests use as valid input: with no entries there is no request to send
// or list, which leaves only the behaviour around the archive to check.
const char kEmptyHar[] =
    R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[]}})";

// The warning from its level on, without the time part, which changes from run to run. The blank
// before the line feed belongs to the log format and must stay for the search to match.
const char kBomWarning[] =
    "level=warning msg=\"BOM detected. Skipping first 3 bytes of file. Consider removing the BOM "
    "from this file. See https://www.rfc-editor.org/rfc/rfc7159#section-8.1 for details.\" \n";

// The log lines of `err` with the time part removed, after checking its form.
std::vector<std::string> LogLines(const std::string& err) {
  // Anchored at the start and including the blank after the closing quote, so that what remains
  // begins with "level=". The raw string needs the delimiter "re" because the pattern itself
  // contains a parenthesis followed by a quote, which would end a plain one. Static, so the
  // pattern is compiled once.
  static const std::regex kTime(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    // The line keeps its line feed, so expected lines end in one too and a last line without it
    // compares as different. When there is no line feed, npos as the length takes the rest of the
    // text.
    std::string line = err.substr(start, nl == std::string::npos ? nl : nl - start + 1);
    // The npos case is handled apart because npos + 1 wraps to 0, and the loop would start again
    // from the beginning.
    start = nl == std::string::npos ? err.size() : nl + 1;
    std::smatch m;
    if (std::regex_search(line, m, kTime)) {
      lines.push_back(line.substr(static_cast<size_t>(m.length(0))));
    } else {
      // Records the failure without ending the test. The malformed line is left out of the result,
      // so the caller's own comparison still runs on the others.
      ADD_FAILURE() << "not a log line: " << line;
    }
  }
  return lines;
}

TEST(CommandLine, ApplicationHelpForms) {
  // The run without arguments gives the reference text. Its start and end are checked here, and
  // the other forms below are compared with it whole.
  ProcessResult base = RunVelmic({});
  ASSERT_EQ(base.status, 0);
  EXPECT_EQ(base.err, "");
  // rfind with position 0 can match only at the very start, so the result 0 means that the output
  // begins with this text.
  EXPECT_EQ(base.out.rfind("NAME:\n   velmic - work with HTTP Archive (.har) files\n\n", 0), 0u)
      << base.out;
  const std::string tail = "COPYRIGHT:\n   Copyright (c) 2026 The velmic authors\n   \n";
  // Has to stop the test when the output is too short: the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(base.out.size(), tail.size());
  EXPECT_EQ(base.out.substr(base.out.size() - tail.size()), tail);

  // A lone --debug still shows the help and logs nothing, -h wins over -v when both are given, and
  // a long option is also accepted with a single dash.
  for (const Words& args : std::vector<Words>{
           {"-h"}, {"--help"}, {"help"}, {"h"}, {"--debug"}, {"-h", "-v"}, {"-debug", "help"}}) {
    ProcessResult r = RunVelmic(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, base.out) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(CommandLine, ScreensAndUsageErrors) {
  struct Case {
    const char* name;
    Words args;
    int status;  // 0 for a screen, 2 for a usage error
    std::string out_prefix;
    std::string err;  // the line naming a usage error's problem
    std::vector<std::string> env = {};
  };
  const std::string usage = "Incorrect Usage.\n\n";
  const std::string load_help = "NAME:\n   velmic load - Load test .har file\n";
  const std::vector<Case> cases = {
      {"-v", {"-v"}, 0, "velmic version 0.1.0-dev\n", ""},
      {"--version", {"--version"}, 0, "velmic version 0.1.0-dev\n", ""},
      {"empty word",
       {""},
       0,
       "NAME:\n   velmic - work with HTTP Archive (.har) files\n\nUSAGE:\n"
       "   velmic command [command options] [args and such]\n",
       ""},
      {"help l", {"help", "l"}, 0, load_help, ""},
      {"help after the file", {"load", "x.har", "--help"}, 0, load_help, ""},
      {"debug after load",
       {"load", "--debug", "x.har"},
       2,
       usage + load_help,
       "velmic: unknown option --debug\n"},
      {"two forms",
       {"load", "-w", "5", "--workers", "6", "x.har"},
       2,
       "Cannot use two forms of the same flag: w workers\n\n" + load_help,
       "velmic: Cannot use two forms of the same flag: w workers\n"},
      {"bad integer",
       {"load", "--workers=abc", "x.har"},
       2,
       usage + load_help,
       "velmic: --workers: not an integer (got abc)\n"},
      {"bad integer as the next word",
       {"load", "-w", "abc", "x.har"},
       2,
       usage + load_help,
       "velmic: -w: not an integer (got abc)\n"},
      {"unknown TLS group",
       {"load", "--tls-groups", "X25519:P-999", "x.har"},
       2,
       usage + load_help,
       "velmic: --tls-groups: unknown group P-999 (got X25519:P-999)\n"},
      {"trailing option without value",
       {"load", "-u"},
       2,
       usage + load_help,
       "velmic: -u: needs a value\n"},
      {"duration beyond int64 nanoseconds",
       {"load", "-d", "9223372037", "x.har"},
       2,
       usage + load_help,
       "velmic: -d: too long (got 9223372037)\n"},
      {"negative workers",
       {"load", "-w", "-3", "x.har"},
       2,
       usage + load_help,
       "velmic: -w: must not be negative (got -3)\n"},
      {"negative duration",
       {"load", "-d", "-5", "x.har"},
       2,
       usage + load_help,
       "velmic: -d: must not be negative (got -5)\n"},
      {"duration that is no span",
       {"load", "-d", "10 s", "x.har"},
       2,
       usage + load_help,
       "velmic: -d: not a duration: seconds, or a span such as 1m30s or 500ms (got 10 s)\n"},
      {"bad value from the environment",
       {"load", "x.har"},
       2,
       usage + load_help,
       "velmic: VELMIC_DURATION: must not be negative (got -1s)\n",
       {"VELMIC_DURATION=-1s"}},
      {"option of another command",
       {"run", "-w", "1", "x.har"},
       2,
       usage,
       "velmic: unknown option -w\n"},
      {"global undefined option",
       {"--bogus"},
       2,
       usage + "NAME:\n   velmic - ",
       "velmic: unknown option --bogus\n"},
      {"global two forms",
       {"-h", "--help"},
       2,
       "Cannot use two forms of the same flag: h help\n",
       "velmic: Cannot use two forms of the same flag: h help\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.env = c.env;
    ProcessResult r = RunVelmic(c.args, opts);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << c.name << ":\n" << r.out;
    // Nothing ran: not even the handler's first log line.
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_EQ(RunVelmic({"-v"}).out, "velmic version 0.1.0-dev\n");
}

// The environment gives load's options where the command line does not: the
// load test's own line shows what it was given.
TEST(CommandLine, LoadOptionsFromTheEnvironment) {
  HttpServer influx;  // answers the database check; nothing is written
  influx.SetResponse(Response::Text(200, R"({"results":[{"statement_id":0}]})"));
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "a.har", kEmptyHar);
  struct Case {
    const char* name;
    Words args;
    std::vector<std::string> env;
    std::string starting;  // the line that starts the test
  };
  const std::string url = "VELMIC_INFLUXURL=http://" + influx.host_port() + "/db";
  const std::vector<Case> cases = {
      {"from the environment", {"load", har}, {url, "VELMIC_WORKERS=0", "VELMIC_DURATION=0s"},
       "Starting load test with 0 workers. Duration 0s."},
      {"the command line wins", {"load", "-w", "0", "-d", "500ms", har},
       {url, "VELMIC_WORKERS=7", "VELMIC_DURATION=1h"},
       "Starting load test with 0 workers. Duration 500ms."},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.env = c.env;
    ProcessResult r = RunVelmic(c.args, opts);
    EXPECT_EQ(r.status, 0) << c.name << ":\n" << r.err;
    EXPECT_NE(r.err.find("msg=\"" + c.starting + "\""), std::string::npos) << c.name << ":\n"
                                                                            << r.err;
    EXPECT_NE(r.err.find(influx.host_port() + "/db"), std::string::npos) << c.name;
  }
}

// The terminal format's colours: none where NO_COLOR is set to anything but
// "" or TERM is dumb.  --quiet keeps only warnings and errors, whatever the
// format.
TEST(CommandLine, ColourAndQuiet) {
  std::string dir = MakeTempDir();
  std::string bom = WriteFile(dir, "bom.har", std::string("\xEF\xBB\xBF") + kEmptyHar);
  struct Case {
    const char* name;
    Words args;
    std::vector<std::string> env;
    bool terminal;
    std::string err;  // with the elapsed seconds as [0000]
  };
  auto line = [](const char* head, std::string m) {
    if (m.size() < 44) m.resize(44, ' ');
    return std::string(head) + "[0000] " + m + " \n";
  };
  const std::string opened = "validate .har file: " + bom;
  const std::string warned =
      "BOM detected. Skipping first 3 bytes of file. Consider removing the BOM from this file. "
      "See https://www.rfc-editor.org/rfc/rfc7159#section-8.1 for details.";
  const std::vector<Case> cases = {
      {"colours", {"validate", bom}, {"TERM=xterm"}, true,
       line("\x1b[34mINFO\x1b[0m", opened) + line("\x1b[33mWARN\x1b[0m", warned)},
      {"NO_COLOR", {"validate", bom}, {"TERM=xterm", "NO_COLOR=1"}, true,
       line("INFO", opened) + line("WARN", warned)},
      {"NO_COLOR of any value", {"validate", bom}, {"TERM=xterm", "NO_COLOR=0"}, true,
       line("INFO", opened) + line("WARN", warned)},
      {"NO_COLOR empty is not set", {"validate", bom}, {"TERM=xterm", "NO_COLOR="}, true,
       line("\x1b[34mINFO\x1b[0m", opened) + line("\x1b[33mWARN\x1b[0m", warned)},
      {"TERM=dumb", {"validate", bom}, {"TERM=dumb"}, true,
       line("INFO", opened) + line("WARN", warned)},
      {"quiet", {"--quiet", "validate", bom}, {"TERM=xterm"}, true,
       line("\x1b[33mWARN\x1b[0m", warned)},
      {"quiet, short", {"-q", "validate", bom}, {"TERM=xterm"}, false, "level=warning msg="},
      {"quiet wins over debug", {"-q", "--debug", "load"}, {}, false,
       "level=fatal msg=\"Must supply a .har file\" \n"},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.env = c.env;
    opts.unset_env = {"NO_COLOR"};
    if (c.terminal) opts.stderr_is_pty = true;
    ProcessResult r = RunVelmic(c.args, opts);
    if (c.terminal) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else {
      // Without a terminal: the lines' time part differs from run to run.
      std::vector<std::string> lines = LogLines(r.err);
      ASSERT_EQ(lines.size(), 1u) << c.name << ":\n" << r.err;
      EXPECT_EQ(lines[0].rfind(c.err, 0), 0u) << c.name << ":\n" << r.err;
    }
  }
  // What the command prints is no log line: quiet keeps it.
  ProcessResult r = RunVelmic({"-q", "validate", bom});
  EXPECT_EQ(r.out, "Valid HAR file! \xF0\x9F\x98\x8A\n");
}

// A quiet load test on a terminal: no status line and no info lines, but
// the warning that nothing is recorded and the table of what was measured.
TEST(CommandLine, QuietLoadKeepsWarningsAndResults) {
  HttpServer server;
  std::string dir = MakeTempDir();
  const std::string har = WriteFile(
      dir, "a.har",
      R"({"log":{"version":"1.2","entries":[{"request":{"method":"GET","url":")" +
          server.url("/a") + R"(","headers":[]}}]}})");
  const RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/velmic";
  ProcessOptions opts;
  opts.stderr_is_pty = true;
  opts.env = {"TERM=xterm"};
  ProcessResult r = RunVelmic({"-q", "load", "-w", "1", "-d", "1500ms", "-u", dead, har}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(" left | "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\x1b[K"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("INFO"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nPath "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "\nTimeout of 1.5s elapsed. Terminating load test.\n");
}

// A command that ran ends with status 1 when it logged a failure (and went
// on), with 0 when nothing failed; a response of any status is no failure.
TEST(CommandLine, CommandsThatRanExitOneAfterAFailure) {
  HttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    return Response::Text(r.target == "/missing" ? 404 : 200, "body");
  });
  const RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  auto archive = [](const std::vector<std::string>& urls) {
    std::string out = R"({"log":{"version":"1.2","entries":[)";
    for (size_t i = 0; i < urls.size(); ++i) {
      out += std::string(i ? "," : "") + R"({"request":{"method":"GET","url":")" + urls[i] +
             R"(","headers":[]}})";
    }
    return out + "]}}";
  };
  const std::string fine = archive({server.url("/a"), server.url("/missing")});
  const std::string one_refused = archive({server.url("/a"), refused, server.url("/b")});
  // Cut inside the second entry: nothing is listed.
  const std::string cut = fine.substr(0, fine.find(server.url("/missing")));
  // A number where the second URL belongs: reading stops there, the first
  // entry is kept and listed.
  std::string stopped = fine;
  stopped.replace(stopped.find("\"" + server.url("/missing") + "\""),
                  server.url("/missing").size() + 2, "5");
  struct Case {
    const char* name;
    const char* command;
    std::string archive;
    int status;
    bool lists_first;  // the first entry's URL is on standard output
  };
  const std::vector<Case> cases = {
      {"dump of a whole archive", "dump", fine, 0, true},
      {"dump of a cut archive", "dump", cut, 1, false},
      {"dump of an archive read part of the way", "dump", stopped, 1, true},
      {"curl of a whole archive", "curl", fine, 0, true},
      {"curl of a cut archive", "curl", cut, 1, false},
      {"curl of an archive read part of the way", "curl", stopped, 1, true},
      {"run with a 404", "run", fine, 0, true},
      {"run with a refused connection", "run", one_refused, 1, true},
      {"run of a cut archive", "run", cut, 1, false},
      {"run of an archive read part of the way", "run", stopped, 1, true},
      {"fetch with a 404", "fetch", fine, 0, true},
      {"fetch with a refused connection", "fetch", one_refused, 1, true},
      {"validate of a cut archive keeps its own status", "validate", cut, 254, false},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.cwd = MakeTempDir();  // fetch makes its directory here
    opts.unset_env = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
    std::string har = WriteFile(opts.cwd, "a.har", c.archive);
    ProcessResult r = RunVelmic({c.command, har}, opts);
    EXPECT_EQ(r.status, c.status) << c.name << ":\n" << r.err;
    const bool logged_error = r.err.find("level=error") != std::string::npos;
    EXPECT_EQ(logged_error, c.status != 0) << c.name << ":\n" << r.err;
    // What was read is still listed, and sent.
    EXPECT_EQ(r.out.find(server.url("/a")) != std::string::npos, c.lists_first)
        << c.name << ":\n" << r.out;
  }
}

// An unknown first word is treated as a help topic, so "foo" and "help foo" end alike. Words after
// the topic do not appear in the message. The rows have one, two and three words, so the word
// count in a failure message identifies the row.
TEST(CommandLine, UnknownTopicsExitThree) {
  for (const Words& args : std::vector<Words>{{"foo"}, {"help", "foo"}, {"h", "foo", "x"}}) {
    ProcessResult r = RunVelmic(args);
    EXPECT_EQ(r.status, 3) << args.size();
    EXPECT_EQ(r.out, "") << args.size();
    EXPECT_EQ(r.err, "No help topic for 'foo'\n") << args.size();
  }
}

// These command lines parse, so unlike usage errors they reach a handler: the output goes to the
// log on standard error, the status is 1 and standard output stays empty.
TEST(CommandLine, HandlerFailuresAreFatal) {
  struct Case {
    const char* name;
    Words args;
    std::vector<std::string> lines;
  };
  // Each row lists all the log lines in order. load without a file stops before it logs a path,
  // while run logs the empty path and fails only on opening it. The debug line comes before
  // anything from the handler. The one-letter words l, v, c and d select the same handlers as the
  // full names.
  const std::vector<Case> cases = {
      {"load without file", {"load"}, {"level=fatal msg=\"Must supply a .har file\" \n"}},
      {"load with debug first",
       {"--debug", "l"},
       {"level=info msg=\"Setting debug log level\" \n",
        "level=fatal msg=\"Must supply a .har file\" \n"}},
      {"load with missing file",
       {"load", "/nonexistent/x.har"},
       {"level=info msg=\"load test .har file: /nonexistent/x.har\" \n",
        "level=fatal msg=\"Cannot open file: /nonexistent/x.har\" \n"}},
      {"run without file",
       {"run"},
       {"level=info msg=\"run .har file: \" \n", "level=fatal msg=\"Cannot open file: \" \n"}},
      {"validate alias",
       {"v", "/nonexistent/x.har"},
       {"level=info msg=\"validate .har file: /nonexistent/x.har\" \n",
        "level=fatal msg=\"Cannot open file: /nonexistent/x.har\" \n"}},
      {"fetch reads the first word only",
       {"fetch", "/nonexistent/x.har", "out"},
       {"level=info msg=\"fetch .har file: /nonexistent/x.har\" \n",
        "level=fatal msg=\"Cannot open file: /nonexistent/x.har\" \n"}},
      {"curl",
       {"c", "/nonexistent/c.har"},
       {"level=info msg=\"curl .har file: /nonexistent/c.har\" \n",
        "level=fatal msg=\"Cannot open file: /nonexistent/c.har\" \n"}},
      {"dump",
       {"d", "/nonexistent/d.har"},
       {"level=info msg=\"dump .har file: /nonexistent/d.har\" \n",
        "level=fatal msg=\"Cannot open file: /nonexistent/d.har\" \n"}},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunVelmic(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Comparing whole lists also catches an extra line, a missing one or a changed order.
    EXPECT_EQ(LogLines(r.err), c.lines) << c.name << ":\n" << r.err;
  }
}

// libcurl is loaded only by the commands that reach servers: the others work
// where it cannot be loaded, and those fail cleanly, naming the reason.
TEST(CommandLine, OnlyTheNetworkCommandsLoadLibcurl) {
  // The dynamic loader searches LD_LIBRARY_PATH before the system directories, so it finds this
  // text file under the library's name and fails to load it. A binary linked against libcurl
  // directly would then not start at all, and validate below would fail.
  std::string dir = MakeTempDir();
  WriteFile(dir, "libcurl.so.4", "not a library");
  std::string har = WriteFile(
      dir, "a.har",
      R"({"log":{"version":"1.2","entries":[{"request":{"method":"GET","url":"http://127.0.0.1:9/"}}]}})");
  ProcessOptions opts;
  opts.env = {"LD_LIBRARY_PATH=" + dir};
  opts.cwd = dir;  // fetch makes its directory here
  ProcessResult v = RunVelmic({"validate", har}, opts);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "Valid HAR file! \xF0\x9F\x98\x8A\n");
  // Finding the entry's host in the output shows that these commands did their work, not only that
  // they ended with 0.
  for (const char* command : {"dump", "curl"}) {
    ProcessResult r = RunVelmic({command, har}, opts);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_NE(r.out.find("127.0.0.1:9"), std::string::npos) << command;
  }
  // Both stop at loading the library, so the address in the archive is not contacted.
  for (const char* command : {"run", "fetch"}) {
    ProcessResult r = RunVelmic({command, har}, opts);
    EXPECT_EQ(r.status, 1) << command;
    // Other log lines may come before the fatal one, so only the last is examined. The assertion
    // on an empty list is needed because back() on an empty vector is undefined.
    std::vector<std::string> lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << command;
    // Compared only up to the library's path and the colon, since the reason after it is worded by
    // the system's loader.
    EXPECT_EQ(lines.back().rfind("level=fatal msg=\"Cannot load libcurl: " + dir + "/libcurl.so.4: ", 0),
              0u)
        << command << ": " << lines.back();
  }
}

TEST(CommandLine, InvalidInfluxURLIsFatalWithoutThePassword) {
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "a.har", kEmptyHar);
  // The bracket of the IPv6 host is not closed, so the URL does not parse. The password has to be
  // hidden all the same, in text that could not be split into its parts.
  ProcessResult r = RunVelmic({"load", "-u", "http://user:secret@[::1/db", har});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = LogLines(r.err);
  // Must end the test on a mismatch, because the next line reads lines[1]. The first line is the
  // handler's usual message and the second is the fatal one.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[1], "level=fatal msg=\"Invalid InfluxDB URL: http://user:xxxxx@[::1/db\" \n");
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

// The InfluxDB password never shows, whatever the form of the URL: in the
// user info with "/", "?" or "#" in it, without a scheme, or as InfluxDB's
// own "p" query parameter; in the fatal line, the connecting line, the
// warning with the failed request, and the line naming where results go.
TEST(CommandLine, InfluxDBPasswordIsHiddenInEveryForm) {
  HttpServer influx;  // answers the database check; nothing is written
  influx.SetResponse(Response::Text(200, R"({"results":[{"statement_id":0}]})"));
  const std::string live = influx.host_port();
  const RefusingPort refusing;
  const std::string dead = "127.0.0.1:" + std::to_string(refusing.port());
  std::string dir = MakeTempDir();
  std::string har = WriteFile(dir, "a.har", kEmptyHar);
  struct Case {
    const char* name;
    std::string url;
    std::string secret;               // never in any output
    std::vector<std::string> shown;   // each a whole log message
  };
  const std::vector<Case> cases = {
      {"slash in the password", "http://admin:pa/ss@" + dead + "/db", "pa/ss",
       {"Invalid InfluxDB URL: http://admin:xxxxx@" + dead + "/db"}},
      {"question mark in the password", "http://admin:pa?ss@" + dead + "/db", "pa?ss",
       {"Invalid InfluxDB URL: http://admin:xxxxx@" + dead + "/db"}},
      {"hash in the password", "http://admin:pa#ss@" + dead + "/db", "pa#ss",
       {"Invalid InfluxDB URL: http://admin:xxxxx@" + dead + "/db"}},
      {"no scheme", "admin:s3cret@" + dead + "/db", "s3cret",
       {"Connecting to InfluxDB: admin:xxxxx@" + dead + "/db"}},
      {"p parameter, server down", "http://" + dead + "/db?u=admin&p=s3cret", "s3cret",
       {"Connecting to InfluxDB: http://" + dead + "/db?u=admin&p=xxxxx",
        R"(Could not connect to InfluxDB: Post \"http://)" + dead +
            R"(/query?db=db&p=xxxxx&q=CREATE+DATABASE+%22db%22&u=admin\": )"}},
      {"p parameter, server up", "http://" + live + "/db?p=s3cret&u=admin", "s3cret",
       {"Connecting to InfluxDB: http://" + live + "/db?p=xxxxx&u=admin",
        "Recording results to InfluxDB: http://" + live + "/db?p=xxxxx&u=admin"}},
      {"escaped p parameter", "http://" + dead + "/db?%70=s3cret", "s3cret",
       {"Connecting to InfluxDB: http://" + dead + "/db?%70=xxxxx"}},
      {"user info and p parameter in a URL that does not parse",
       "http://admin:pa/ss@" + dead + "/db?u=admin&p=s3cret", "s3cret",
       {"Invalid InfluxDB URL: http://admin:xxxxx@" + dead + "/db?u=admin&p=xxxxx"}},
      {"user info, server up", "http://admin:s3cret@" + live + "/db", "s3cret",
       {"Connecting to InfluxDB: http://admin:xxxxx@" + live + "/db",
        "Recording results to InfluxDB: http://admin:xxxxx@" + live + "/db"}},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunVelmic({"load", "-d", "1", "-u", c.url, har});
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << c.name << ":\n" << r.err;
    EXPECT_EQ(r.out.find(c.secret), std::string::npos) << c.name << ":\n" << r.out;
    for (const std::string& msg : c.shown) {
      // A log message ends in a quote, or goes on after the cause.
      const bool open_end = msg.back() == ' ';
      EXPECT_NE(r.err.find("msg=\"" + msg + (open_end ? "" : "\"")), std::string::npos)
          << c.name << ": " << msg << "\n" << r.err;
    }
  }
}

TEST(CommandLine, TerminalLogFormat) {
  ProcessOptions opts;
  opts.stderr_is_pty = true;
  opts.env = {"TERM=xterm"};
  opts.unset_env = {"NO_COLOR"};
  ProcessResult r = RunVelmic({"run", "/nonexistent/x.har"}, opts);
  EXPECT_EQ(r.status, 1);
  auto line = [](const char* head, std::string m) {
    m.resize(44, ' ');
    return std::string(head) + "[0000] " + m + " \n";
  };
  EXPECT_EQ(r.err, line("\x1b[34mINFO\x1b[0m", "run .har file: /nonexistent/x.har") +
                       line("\x1b[31mFATA\x1b[0m", "Cannot open file: /nonexistent/x.har"));
}

// On a terminal, what velmic prints never carries the archive's control
// bytes raw: ESC, an OSC 52 clipboard write, CR and a C1 CSI are shown as
// \xHH, UTF-8 text stays.  Through a pipe every byte is as before.
TEST(TerminalOutput, ArchiveControlsAreEscapedOnATerminalOnly) {
  const std::string hostile =
      R"(http://127.0.0.1:9/a\u001b[2J\u001b]52;c;aGVsbG8=\u0007b\rc\u009b31m-caf\u00e9)";
  // The creator's name and a header value carry controls too, so that parts of the output other
  // than the URL are tested.
  const std::string har = R"({"log":{"version":"1.2","creator":{"name":"x\u001b]0;title\u0007",)"
                          R"("version":"1"},"entries":[{"request":{"method":"GET","url":")" +
                          hostile + R"(","headers":[{"name":"X-A","value":"v\u001b[31m\r"}]}}]}})";
  // The clipboard sequence as it looks once the JSON escapes are decoded; this is what a pipe
  // should receive.
  const std::string raw_osc = "\x1b]52;c;aGVsbG8=\x07";
  std::string dir = MakeTempDir();
  std::string path = WriteFile(dir, "hostile.har", har);
  for (const char* command : {"dump", "curl", "run", "fetch"}) {
    ProcessOptions piped;
    piped.cwd = MakeTempDir();  // fetch makes its directory here
    // Copied from the piped options, so the two runs share their directory and differ only in
    // where standard output goes.
    ProcessOptions terminal = piped;
    terminal.stdout_is_pty = true;
    ProcessResult to_pipe = RunVelmic({command, path}, piped);
    ProcessResult to_terminal = RunVelmic({command, path}, terminal);
    EXPECT_EQ(to_pipe.status, to_terminal.status) << command;
    // curl lines write control bytes in the shell's $'\xHH' form wherever
    // they go; the other listings keep them raw in a pipe.
    if (std::string(command) != "curl") {
      // Shows that the control bytes really reach the output. Without it, the terminal check below
      // would also pass if the program simply dropped them.
      ASSERT_NE(to_pipe.out.find(raw_osc), std::string::npos) << command << ": " << to_pipe.out;
      // The literal is split after \x9b because a hexadecimal escape takes in all the hex digits
      // that follow, and the 3 and the 1 would become part of it.
      EXPECT_NE(to_pipe.out.find("b\rc\xc2\x9b" "31m"), std::string::npos) << command;
    }

    // Searches the whole terminal output for ESC, BEL and CR, not only the URL.
    EXPECT_EQ(to_terminal.out.find_first_of("\x1b\x07\r"), std::string::npos)
        << command << ": " << to_terminal.out;
    if (std::string(command) != "curl") {
      // The C1 character is escaped byte by byte, as \xc2\x9b, while the two bytes of the accented
      // letter pass unchanged. In \x0dc the escape is \x0d and the c is the archive's next letter.
      EXPECT_NE(
          to_terminal.out.find("a\\x1b[2J\\x1b]52;c;aGVsbG8=\\x07b\\x0dc\\xc2\\x9b31m-caf\xc3\xa9"),
          std::string::npos)
          << command << ": " << to_terminal.out;
    }
    // Nothing else differs.
    cli::TerminalEscaper escaper;
    // Runs the piped output through the escaper by itself; the terminal output must equal the
    // result exactly. Finish comes after the last Append, when no more text will follow.
    std::string escaped;
    escaper.Append(escaped, to_pipe.out);
    escaper.Finish(escaped);
    EXPECT_EQ(to_terminal.out, escaped) << command;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, Clang through __has_feature. The inner test is
// nested because a preprocessor without __has_feature could not parse its call, even behind a
// defined() on the same line.
#define VELMIC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMIC_SANITIZED 1
#endif
#endif

// An archive whose version string never ends, read under a limit on the
// address space: the reader runs out of memory.  That ends with the log's
// fatal line and status 1, never an abort.
TEST(OutOfMemory, EndlessStringEndsWithAnErrorLine) {
#ifdef VELMIC_SANITIZED
  // Leaves the test at once. The real body is in the other branch, so it is not even compiled in a
  // sanitizer build.
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#else
  ::signal(SIGPIPE, SIG_IGN);  // the writer learns of the reader's end by EPIPE
  const std::string dir = MakeTempDir();
  // A named pipe lets the archive be endless without filling the disk: the reader takes what the
  // writer thread supplies and does not see an end of file while that thread keeps its end open.
  const std::string fifo = dir + "/endless.har";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* command : {"validate", "dump", "curl", "run", "fetch"}) {
    // Shared by the two threads, hence atomic, and new for each command so that a writer does not
    // start with the flag already set.
    std::atomic<bool> done{false};
    // Feeds `{"log":{"version":"aaaa...` until the reader goes away.
    std::thread writer([&] {
      int fd = -1;
      // Opening a pipe for writing with O_NONBLOCK fails at once while nobody reads it, so the
      // loop can try again each millisecond and notice `done`. A blocking open would hang, and the
      // join with it, if the program ended before it opened the file.
      while (!done && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        ::usleep(1000);
      }
      // Still negative when `done` was set before a reader came. Otherwise O_NONBLOCK is cleared
      // next: with the flag on, a full pipe would make write fail and end the feed early, whereas
      // now it waits for the reader.
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      std::string chunk = R"({"log":{"version":")";
      // Pads the opening of the JSON with the letter a to 65536 bytes. Later chunks are all that
      // letter, so the string goes on without a closing quote.
      chunk.resize(1 << 16, 'a');
      while (!done && ::write(fd, chunk.data(), chunk.size()) > 0) chunk.assign(1 << 16, 'a');
      ::close(fd);
    });
    ProcessOptions opts;
    opts.cwd = dir;
    // Bounds the test if the reader neither runs out of memory nor ends by itself.
    opts.timeout_seconds = 30;
    // prlimit sets the limit and then runs velmic under it, so the test's own process is not
    // restricted. 192 << 20 is 201326592 bytes, or 192 MiB of address space.
    ProcessResult r = RunProcess(
        {"prlimit", "--as=" + std::to_string(192 << 20), VelmicBinary(), command, fifo}, opts);
    // Has to be set before the join: if the program did not open the pipe, the writer would
    // otherwise go on trying and join would not return.
    done = true;
    writer.join();
    EXPECT_EQ(r.status, 1) << command << ":\n" << r.err;
    std::vector<std::string> lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << command;
    // Only the last line is compared, since the commands may log the file name first.
    EXPECT_EQ(lines.back(), "level=fatal msg=\"out of memory\" \n") << command << ":\n" << r.err;
    EXPECT_EQ(r.out, "") << command;
  }
#endif
}

TEST(InputReader, ByteOrderMarkIsSkippedWithOneWarning) {
  std::string dir = MakeTempDir();
  struct Case {
    const char* name;
    std::string content;
    bool warned;
  };
  // Only the three bytes EF BB BF at the very start count as a mark. Shorter beginnings, a
  // different third byte and a mark after a blank are left to the parser. The mark alone still
  // warns, though nothing follows it. The std::string wrappers are needed because two character
  // arrays cannot be joined with +.
  const std::vector<Case> cases = {
      {"mark then archive", std::string("\xEF\xBB\xBF") + kEmptyHar, true},
      {"mark alone", "\xEF\xBB\xBF", true},
      {"two bytes of a mark", "\xEF\xBB", false},
      {"one byte", "\xEF", false},
      {"other bytes", std::string("\xEF\xBB\xBE") + kEmptyHar, false},
      {"mark later in the file", std::string(" \xEF\xBB\xBF") + kEmptyHar, false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    std::string path = WriteFile(dir, "f.har", c.content);
    // The status is not compared: several of these contents are not valid archives, and only the
    // warning matters here.
    ProcessResult r = RunVelmic({"validate", path});
    size_t at = r.err.find(kBomWarning);
    EXPECT_EQ(at != std::string::npos, c.warned) << c.name << ":\n" << r.err;
    if (c.warned) {
      // Searching from one past the first match finds a second warning wherever it stands.
      EXPECT_EQ(r.err.find(kBomWarning, at + 1), std::string::npos) << c.name;
    } else {
      // Looks for the bare word, so that a warning in other words would be noticed too.
      EXPECT_EQ(r.err.find("BOM"), std::string::npos) << c.name;
    }
  }
}

// The archive's opening brace directly follows the mark, so skipping one byte too few or too many
// would make it invalid.
TEST(InputReader, ArchiveAfterTheMarkReadsWhole) {
  std::string dir = MakeTempDir();
  std::string path = WriteFile(dir, "bom.har", std::string("\xEF\xBB\xBF") + kEmptyHar);
  ProcessResult r = RunVelmic({"validate", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Valid HAR file!"), std::string::npos) << r.out;
}

// Without entries the curl text is empty, so the output is just the line feed that the handler
// adds.
TEST(Handlers, CurlPrintsTheTextAndANewline) {
  std::string dir = MakeTempDir();
  std::string path = WriteFile(dir, "empty.har", kEmptyHar);
  ProcessResult r = RunVelmic({"curl", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
  // The list has a single element, so any further log line fails the test as well.
  EXPECT_EQ(LogLines(r.err),
            std::vector<std::string>{"level=info msg=\"curl .har file: " + path + "\" \n"});
}

// A second word names fetch's directory: made as the dated one is, and never
// one that exists already.
TEST(Handlers, FetchWritesIntoTheDirectoryGiven) {
  HttpServer server;
  server.SetResponse(Response::Text(200, "body"));
  const std::string har = R"({"log":{"version":"1.2","entries":[{"request":{"method":"GET","url":")" +
                          server.url("/obj.txt") + R"(","headers":[]}}]}})";
  struct Case {
    const char* name;
    std::string dir;      // the word given
    bool exists;          // made before the run
    std::string failure;  // the error line's message; "" = fetched
  };
  const std::vector<Case> cases = {
      {"new directory", "out", false, ""},
      {"new directory under one that exists", "sub/out", false, ""},
      {"existing directory", "out", true, "mkdir out: file exists"},
      {"missing parent", "none/out", false, "mkdir none/out: no such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.cwd = MakeTempDir();
    opts.unset_env = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
    WriteFile(opts.cwd, "a.har", har);
    ::mkdir((opts.cwd + "/sub").c_str(), 0777);
    if (c.exists) ::mkdir((opts.cwd + "/" + c.dir).c_str(), 0777);
    ProcessResult r = RunVelmic({"fetch", "a.har", c.dir}, opts);
    struct stat st;
    const bool saved = ::stat((opts.cwd + "/" + c.dir + "/obj.txt").c_str(), &st) == 0;
    // No dated directory either way.
    const bool dated = RunProcess({"sh", "-c", "ls -d '" + opts.cwd + "'/velmic-fetch-*"}).status == 0;
    EXPECT_FALSE(dated) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ":\n" << r.err;
      EXPECT_TRUE(saved) << c.name;
    } else {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_FALSE(saved) << c.name;
      std::vector<std::string> lines = LogLines(r.err);
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines.back(), "level=error msg=\"" + c.failure + "\" \n") << c.name;
    }
  }
}

}  // namespace
}  // namespace velmic::testing
