// The velmic application's screens and dispatch, through the very command
// table the binary runs (the handlers replaced by recorders).
#include "velmic/velmic_app.h"

#include <gtest/gtest.h>

#include "cli/docs.h"

#include <sstream>
#include <string>
#include <vector>

namespace velmic::cli {
namespace {

using Words = std::vector<std::string>;

// Expected text of a whole screen, compared as one string, so the lines holding just three spaces
// and the column padding count too. It is what PrintAppHelp must print, and what RunApp must send
// to standard output for no words, -h, help or --debug alone, and after the first line of a global
// usage error. The version is spelled out here instead of taken from kVersion, so a new version
// means editing this text, the PrintVersion check and the -v and --version rows.
const char kAppHelp[] =
    "NAME:\n"
    "   velmic - work with HTTP Archive (.har) files\n"
    "\n"
    "USAGE:\n"
    "   velmic <command> [arguments] <.har file>\n"
    "   \n"
    "VERSION:\n"
    "   0.1.0-dev\n"
    "   \n"
    "AUTHOR(S):\n"
    "   The velmic authors <velmic@users.noreply.localhost>\n"
    "   \n"
    "COMMANDS:\n"
    "     fetch, f     Fetch URLs in .har\n"
    "     curl, c      Convert .har to curl\n"
    "     run, r       Run .har file\n"
    "     validate, v  Validate .har file\n"
    "     dump, d      Dump .har file\n"
    "     load, l      Load test .har file\n"
    "     report       Report a load test's results\n"
    "     completion   Print a shell completion script\n"
    "     help, h      Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --debug        Show debug output\n"
    "   --quiet, -q    Show only warnings, errors and results\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n"
    "   \n"
    "COPYRIGHT:\n"
    "   Copyright (c) 2026 The velmic authors\n"
    "   \n";

const char kCommandListHelp[] =
    "NAME:\n"
    "   velmic - work with HTTP Archive (.har) files\n"
    "\n"
    "USAGE:\n"
    "   velmic command [command options] [args and such]\n"
    "\n"
    "COMMANDS:\n"
    "     fetch, f     Fetch URLs in .har\n"
    "     curl, c      Convert .har to curl\n"
    "     run, r       Run .har file\n"
    "     validate, v  Validate .har file\n"
    "     dump, d      Dump .har file\n"
    "     load, l      Load test .har file\n"
    "     report       Report a load test's results\n"
    "     completion   Print a shell completion script\n"
    "     help, h      Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --debug        Show debug output\n"
    "   --quiet, -q    Show only warnings, errors and results\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n"
    "   \n";

// Compared in the ByteForByte test against row 6 of the command list. The environment part is
// expected as well: the variables follow the option names in capitals with dashes turned to
// underscores, as --list-runs gives VELMIC_LIST_RUNS, except that the token is read from
// INFLUX_TOKEN without the prefix.
const char kReportHelp[] =
    "NAME:\n"
    "   velmic report - Report a load test's results\n"
    "\n"
    "USAGE:\n"
    "   velmic report [command options] [arguments...]\n"
    "\n"
    "DESCRIPTION:\n"
    "   reads the results of a load test back from InfluxDB and shows, per URL and\n"
    "   in all, requests, failures, status codes, latency percentiles and rates.\n"
    "   Without --from it reports the latest test: going back from the newest\n"
    "   point, every point up to the first silence of more than 5 seconds.\n"
    "   Latency runs from each request's start to its end; percentiles are exact\n"
    "   up to 2,048 requests a row and within 0.4% beyond.\n"
    "   Exit status: 0; 1 when the results cannot be read; 99 when a --fail-if\n"
    "   condition holds.\n"
    "\n"
    "OPTIONS:\n"
    "   --influxurl value, -u value  InfluxDB URL (default http://localhost:8086/velmic) (default: \"http://localhost:8086/velmic\")\n"
    "   --influx-token value         InfluxDB API token (2.x, 3.x), sent as \"Authorization: Token\" instead of the URL's user and password\n"
    "   --from value                 Start of the window: an RFC 3339 time or a span back from now such as 15m (default: the latest test)\n"
    "   --to value                   End of the window, in the same forms (default: now)\n"
    "   --json                       Print the figures as one JSON document\n"
    "   --html value                 Also write a page with charts to this file\n"
    "   --run value                  The run to report, by its id (default: the newest run)\n"
    "   --list-runs                  List the runs recorded in the window and exit\n"
    "   --compare value              Compare with this baseline run, by its id or latest-before (the newest run that started before)\n"
    "   --by value                   Also show the run by instance: a row per instance, how close together they started and ended\n"
    "   --expect-instances value     Fail (status 1) unless this many instances of the run ran and ended, naming any that did not; 0 for no such check (default: 0)\n"
    "   --fail-if value              Fail (status 99) when this holds: 'p99>250ms', 'failures>1%', 'p90@URL>100ms', 'max@*>2s'; repeatable\n"
    "   --expect-status value        The statuses that are not errors: codes and ranges such as 200-299,304 (default: \"200-399\")\n"
    "   --junit value                Also write the --fail-if conditions to this file as a JUnit XML test suite\n"
    "   \n"
    "\n"
    "ENVIRONMENT:\n"
    "   VELMIC_INFLUXURL      for --influxurl\n"
    "   INFLUX_TOKEN          for --influx-token\n"
    "   VELMIC_FROM           for --from\n"
    "   VELMIC_TO             for --to\n"
    "   VELMIC_JSON           for --json\n"
    "   VELMIC_HTML           for --html\n"
    "   VELMIC_RUN            for --run\n"
    "   VELMIC_LIST_RUNS      for --list-runs\n"
    "   VELMIC_COMPARE        for --compare\n"
    "   VELMIC_BY             for --by\n"
    "   VELMIC_FAIL_IF        for --fail-if\n"
    "   VELMIC_EXPECT_STATUS  for --expect-status\n"
    "   VELMIC_JUNIT          for --junit\n"
    "   The command line overrides them.\n";

// Besides the ByteForByte test, this is the tail of standard output for each usage error of load,
// in the table of screens and in LoadAccepts, so a new or reworded option of load breaks many rows
// until it is changed here. Where a default shows twice, as in "(default 10) (default: 10)", both
// are part of the expected text.
const char kLoadHelp[] =
    "NAME:\n"
    "   velmic load - Load test .har file\n"
    "\n"
    "USAGE:\n"
    "   velmic load [command options] <.har file>\n"
    "\n"
    "DESCRIPTION:\n"
    "   runs all requests in sequence, concurrently\n"
    "\n"
    "OPTIONS:\n"
    "   --workers value, -w value    Number of workers (default 10) (default: 10)\n"
    "   --duration value, -d value   Test duration in seconds (default 60) (default: 60)\n"
    "   --influxurl value, -u value  InfluxDB URL (default http://localhost:8086/velmic) (default: \"http://localhost:8086/velmic\")\n"
    "   --influx-token value         InfluxDB API token (2.x, 3.x), sent as \"Authorization: Token\" instead of the URL's user and password\n"
    "   --summary value              Also write the figures to this file, as report --json prints them\n"
    "   --fail-if value              Fail (status 99) when this holds: 'p99>250ms', 'failures>1%', 'p90@URL>100ms', 'max@*>2s'; repeatable\n"
    "   --expect-status value        The statuses that are not errors: codes and ranges such as 200-299,304 (default: \"200-399\")\n"
    "   --junit value                Also write the --fail-if conditions to this file as a JUnit XML test suite\n"
    "   --run-id value               Run id, the tag \"run\" of every point recorded (default: the start time in UTC and six random hex digits)\n"
    "   --tls-groups value           Key-exchange groups to offer over https, the preferred first: OpenSSL's names, colon-separated (default: \"X25519:P-256:P-384\")\n"
    "   --connections value          fresh: a new connection (and TLS handshake) for every request; per-pass: each pass keeps one connection per origin for its requests and reads their bodies to the end (default: \"fresh\")\n"
    "   --instances value            Run the test as this many instances, each started with its own --instance and the same --run-id; -w is their total (default $SLURM_NTASKS)\n"
    "   --instance value             This instance's index, 0 to --instances - 1 (default $JOB_COMPLETION_INDEX, else $SLURM_PROCID)\n"
    "   --start-at value             Set up, then start at this RFC 3339 time (2027-01-03T04:10:00.250Z) and run for the duration from it; more than 1 s late, send nothing and fail\n"
    "   --rate value                 Start this many passes of the archive per second in all (fractions allowed), each with a fresh cookie jar; -w then caps the passes in flight, and an arrival that finds that many is missed\n"
    "   --arrivals value             How --rate's passes arrive: even (evenly spaced) or poisson (at random) (default: \"even\")\n"
    "   --stage value                Ramp over DUR to TARGET, linearly from the stage before (from 0 for the first; 0s:T jumps): workers, or passes/s with --rate; repeatable, and -d is their sum unless given\n"
    "   --think value                Pause before each entry of a pass but the first: recorded[:SPEED] (the archive's gaps of 500 ms or more, divided by SPEED), DUR, or MIN-MAX (uniform); a pass stays sequential, and pauses are not latency\n"
    "   --target value               Send the requests for origin FROM to origin TO instead: FROM=TO, or TO alone for every http and https request (origins as scheme://host[:port]); repeatable, the first match wins\n"
    "   --include value              Replay only the entries whose URL matches this pattern (* any run of characters, ? one); repeatable\n"
    "   --exclude value              Leave out the entries whose URL matches this pattern; repeatable\n"
    "   \n"
    "\n"
    "ENVIRONMENT:\n"
    "   VELMIC_WORKERS        for --workers\n"
    "   VELMIC_DURATION       for --duration\n"
    "   VELMIC_INFLUXURL      for --influxurl\n"
    "   INFLUX_TOKEN          for --influx-token\n"
    "   VELMIC_SUMMARY        for --summary\n"
    "   VELMIC_FAIL_IF        for --fail-if\n"
    "   VELMIC_EXPECT_STATUS  for --expect-status\n"
    "   VELMIC_JUNIT          for --junit\n"
    "   VELMIC_RUN_ID         for --run-id\n"
    "   VELMIC_TLS_GROUPS     for --tls-groups\n"
    "   VELMIC_CONNECTIONS    for --connections\n"
    "   VELMIC_INSTANCES      for --instances\n"
    "   VELMIC_INSTANCE       for --instance\n"
    "   VELMIC_START_AT       for --start-at\n"
    "   VELMIC_RATE           for --rate\n"
    "   VELMIC_ARRIVALS       for --arrivals\n"
    "   VELMIC_STAGE          for --stage\n"
    "   VELMIC_THINK          for --think\n"
    "   VELMIC_TARGET         for --target\n"
    "   VELMIC_INCLUDE        for --include\n"
    "   VELMIC_EXCLUDE        for --exclude\n"
    "   The command line overrides them.\n";

// The options section of run, fetch and curl.
#define REPLAY_OPTIONS_SECTION                                                                    \
  "OPTIONS:\n"                                                                                     \
  "   --target value   Send the requests for origin FROM to origin TO instead: FROM=TO, or TO "   \
  "alone for every http and https request (origins as scheme://host[:port]); repeatable, the "    \
  "first match wins\n"                                                                            \
  "   --include value  Replay only the entries whose URL matches this pattern (* any run of "     \
  "characters, ? one); repeatable\n"                                                              \
  "   --exclude value  Leave out the entries whose URL matches this pattern; repeatable\n"        \
  "   \n"

// The macro expands to string literals, which the compiler joins to the ones before it. The
// section can serve run, fetch and curl because their option column is equally wide; load lists
// the same three options but pads them to its longer --influxurl heading, so it spells them out
// itself.
const char kRunHelp[] =
    "NAME:\n"
    "   velmic run - Run .har file\n"
    "\n"
    "USAGE:\n"
    "   velmic run [command options] <.har file>\n"
    "\n"
    "DESCRIPTION:\n"
    "   execute all requests in .har file\n"
    "\n" REPLAY_OPTIONS_SECTION;

// Usage names a second word, the output directory, which the dispatch test checks too: "fetch
// a.har out" must hand both words to the handler.
const char kFetchHelp[] =
    "NAME:\n"
    "   velmic fetch - Fetch URLs in .har\n"
    "\n"
    "USAGE:\n"
    "   velmic fetch [command options] <.har file> <output dir>\n"
    "\n"
    "DESCRIPTION:\n"
    "   fetch all URLs found in HAR file, saving all objects in an output directory\n"
    "\n" REPLAY_OPTIONS_SECTION;

// Same options section as run and fetch, so a change to the wording of --target, --include or
// --exclude has to be made in the macro and again in kLoadHelp.
const char kCurlHelp[] =
    "NAME:\n"
    "   velmic curl - Convert .har to curl\n"
    "\n"
    "USAGE:\n"
    "   velmic curl [command options] <.har file>\n"
    "\n"
    "DESCRIPTION:\n"
    "   convert all .har file entries to curl commands\n"
    "\n" REPLAY_OPTIONS_SECTION;

// With no options to list, the screen ends right after the usage line, without the OPTIONS part
// and its closing line of three spaces. Both "help help" and "help -h" must give it.
const char kHelpHelp[] =
    "NAME:\n"
    "   velmic help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   velmic help [command]\n";

// The completion command takes a shell name in place of a .har file and has no options section. It
// is row 7 of AllCommands.
const char kCompletionHelp[] =
    "NAME:\n"
    "   velmic completion - Print a shell completion script\n"
    "\n"
    "USAGE:\n"
    "   velmic completion bash|zsh|fish\n"
    "\n"
    "DESCRIPTION:\n"
    "   prints the completion script of bash, zsh or fish for velmic, as in\n"
    "   source <(velmic completion bash)\n";

// Records which handler ran and what it was given.
struct Recorder {
  // Empty means that no handler has run; the tests of screens and usage errors rely on this, so a
  // Recorder used for more than one run must be cleared in between.
  std::string command;
  // The positional words left after the options are taken out, in the order the handler receives
  // them, which is not always the order typed.
  Words args;
  bool debug = false;
  // Both stay 0 for a command without these options, such as validate or dump: the handler below
  // asks for them whichever command runs, and the dispatch test expects 0 there, not load's
  // defaults of 10 and 60 seconds.
  int64_t workers = 0, duration = 0;  // duration in nanoseconds
  std::string url;
  std::string run_id;
  // Repeatable options, a value per use, in command-line order.
  Words targets, includes, excludes;

  // The returned handler keeps a pointer to this Recorder, so the Recorder must stay in place and
  // outlive the App that holds the handler. The name is copied into the handler, which therefore
  // does not depend on the Command it came from. It reads the same options for any command and
  // returns 0, so a status other than 0 in a test comes from the front end.
  Action Make(const std::string& name) {
    return [this, name](const Context& ctx) {
      command = name;
      args = ctx.args;
      targets = ctx.command.List("target");
      includes = ctx.command.List("include");
      excludes = ctx.command.List("exclude");
      debug = ctx.global.Switch("debug");
      workers = ctx.command.Int("workers");
      duration = ctx.command.Duration("duration").count();
      url = ctx.command.Text("influxurl");
      run_id = ctx.command.Text("run-id");
      return 0;
    };
  }
  // Takes the application's own table and swaps just the actions. Option lists, defaults, aliases
  // and value checks stay as VelmicApp built them, which is what lets the tests exercise real
  // parsing without opening an archive or sending requests.
  App MakeApp() {
    App app = VelmicApp();
    // The loop needs a reference, since a copy of the row would leave the real handler in place.
    // The completion and help commands are not rows of this table, AllCommands adds them, so they
    // keep their own behaviour.
    for (Command& c : app.commands) c.action = Make(c.name);
    return app;
  }
};

// The two streams are kept apart because a usage error writes to both: the help screen goes to
// standard output and the one-line fault to standard error.
struct Outcome {
  int status;
  std::string out, err;
};

// `args` holds the words after the program name, so an empty list stands for a bare "velmic". The
// lookup of environment variables is left as the App has it; RunWithEnvironment is the one to use
// where a test depends on variables.
Outcome RunWords(const App& app, const Words& args) {
  std::ostringstream out, err;
  int status = RunApp(app, args, out, err);
  return {status, out.str(), err.str()};
}

// The same with `env` as the whole environment.
Outcome RunWithEnvironment(App app, const Words& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  // The closure owns a copy of `env`, and the pointers it hands out point into that copy, so they
  // stay valid while the closure lives. `app` is taken by value, so the replaced lookup does not
  // leak into the caller's App.
  app.getenv = [env](const char* name) -> const char* {
    for (const auto& [k, v] : env) {
      // Compares text, not addresses, as `k` is a std::string. If a name were listed twice, the
      // first entry would win.
      if (k == name) return v.c_str();
    }
    // Null stands for a variable that is not set, as with the standard getenv. A variable set to
    // the empty string gives a pointer to "" instead, and the environment test expects the program
    // to treat that as not set too.
    return nullptr;
  };
  return RunWords(app, args);
}


// Prints each screen straight from the application's table and compares it whole, without going
// through RunApp. The rows are picked by position, so inserting or moving a command shifts the
// numbers here and in the tests that replace app.commands[2] or app.commands[6].
TEST(HelpScreens, ByteForByte) {
  App app = VelmicApp();
  std::vector<Command> commands = AllCommands(app);
  // Seven rows from the application plus completion and help. This has to be an ASSERT: a shorter
  // list must end the test before commands[8] is read past its end.
  ASSERT_EQ(commands.size(), 9u);
  // Takes a generic callable because the printers differ in their arguments; each call wraps its
  // printer so that only the stream is left to pass.
  auto screen = [&](auto print) {
    std::ostringstream out;
    print(out);
    return out.str();
  };
  EXPECT_EQ(screen([&](std::ostream& o) { PrintAppHelp(app, o); }), kAppHelp);
  EXPECT_EQ(screen([&](std::ostream& o) { PrintCommandListHelp(app, o); }), kCommandListHelp);
  // Order of the list: 0 fetch, 1 curl, 2 run, 3 validate, 4 dump, 5 load, 6 report, 7 completion,
  // 8 help.
  EXPECT_EQ(screen([&](std::ostream& o) { PrintCommandHelp(app, commands[5], o); }), kLoadHelp);
  EXPECT_EQ(screen([&](std::ostream& o) { PrintCommandHelp(app, commands[2], o); }), kRunHelp);
  EXPECT_EQ(screen([&](std::ostream& o) { PrintCommandHelp(app, commands[0], o); }), kFetchHelp);
  EXPECT_EQ(screen([&](std::ostream& o) { PrintCommandHelp(app, commands[1], o); }), kCurlHelp);
  EXPECT_EQ(screen([&](std::ostream& o) { PrintCommandHelp(app, commands[8], o); }), kHelpHelp);
  EXPECT_EQ(screen([&](std::ostream& o) { PrintCommandHelp(app, commands[7], o); }),
            kCompletionHelp);
  EXPECT_EQ(screen([&](std::ostream& o) { PrintCommandHelp(app, commands[6], o); }), kReportHelp);
  EXPECT_EQ(screen([&](std::ostream& o) { PrintVersion(app, o); }), "velmic version 0.1.0-dev\n");
}

// Inputs that must end in the front end, before a handler is reached. The statuses are 0 for a
// screen that was asked for, 2 for a usage error and 3 for an unknown command, which prints
// nothing to standard output.
TEST(RunApp, ScreensAndUsageErrors) {
  Recorder rec;
  App app = rec.MakeApp();
  // Leads the help screen after a usage error other than an alias conflict. A conflict prints its
  // own sentence instead, followed by one newline before the application's help but by a blank
  // line before a command's help.
  const std::string incorrect = "Incorrect Usage.\n\n";
  struct Case {
    const char* name;
    Words args;
    int status;
    std::string out, err;
  };
  // Some rows fix which fault wins. Among global options "-h -help -zzz" reports the alias
  // conflict, while in a command "-w 1 -workers 2 -q" reports the unknown -q. In "load x.har -d"
  // the file moves behind the option, so -d takes x.har as its value and the message quotes it. A
  // time span must fit in 64-bit nanoseconds, at most 9223372036.85 seconds: 9223372037 is too
  // long, and so is 2562048h, which is 9223372800 seconds. Size is checked before sign, so
  // -9223372037 is too long rather than negative.
  const std::vector<Case> cases = {
      {"no words", {}, 0, kAppHelp, ""},
      {"-h", {"-h"}, 0, kAppHelp, ""},
      {"--help", {"--help"}, 0, kAppHelp, ""},
      {"help", {"help"}, 0, kAppHelp, ""},
      {"h", {"h"}, 0, kAppHelp, ""},
      {"--debug alone", {"--debug"}, 0, kAppHelp, ""},
      {"help before version", {"-h", "-v"}, 0, kAppHelp, ""},
      {"-v", {"-v"}, 0, "velmic version 0.1.0-dev\n", ""},
      {"--version", {"--version"}, 0, "velmic version 0.1.0-dev\n", ""},
      {"-version=false is no version", {"-version=false"}, 0, kAppHelp, ""},
      {"unknown command", {"foo"}, 3, "", "No help topic for 'foo'\n"},
      {"help unknown topic", {"help", "foo", "bar"}, 3, "", "No help topic for 'foo'\n"},
      {"commands are case-sensitive", {"Load"}, 3, "", "No help topic for 'Load'\n"},
      {"empty command word", {""}, 0, kCommandListHelp, ""},
      {"help with empty topic", {"help", ""}, 0, kCommandListHelp, ""},
      {"help l", {"help", "l"}, 0, kLoadHelp, ""},
      {"h run", {"h", "run"}, 0, kRunHelp, ""},
      {"help help", {"help", "help"}, 0, kHelpHelp, ""},
      {"help -h", {"help", "-h"}, 0, kHelpHelp, ""},
      {"global undefined option", {"-x"}, 2, incorrect + kAppHelp, "velmic: unknown option -x\n"},
      {"global option after a bad one not read",
       {"--nope", "-v"},
       2,
       incorrect + kAppHelp,
       "velmic: unknown option --nope\n"},
      {"global switch bad value",
       {"--debug=2", "load"},
       2,
       incorrect + kAppHelp,
       "velmic: --debug: not true or false (got 2)\n"},
      {"global alias conflict",
       {"-v", "--version"},
       2,
       std::string("Cannot use two forms of the same flag: v version\n") + kAppHelp,
       "velmic: Cannot use two forms of the same flag: v version\n"},
      {"global alias conflict wins over a later fault",
       {"-h", "-help", "-zzz"},
       2,
       std::string("Cannot use two forms of the same flag: h help\n") + kAppHelp,
       "velmic: Cannot use two forms of the same flag: h help\n"},
      {"command undefined option",
       {"load", "--debug", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: unknown option --debug\n"},
      {"malformed option", {"load", "---w", "x.har"}, 2, incorrect + kLoadHelp,
       "velmic: malformed option ---w\n"},
      {"command bad integer",
       {"load", "--workers=abc", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: --workers: not an integer (got abc)\n"},
      {"command missing value",
       {"load", "x.har", "-d"},
       2,
       incorrect + kLoadHelp,
       "velmic: -d: not a duration: seconds, or a span such as 1m30s or 500ms (got x.har)\n"},
      {"value missing at the end", {"load", "-u"}, 2, incorrect + kLoadHelp,
       "velmic: -u: needs a value\n"},
      {"negative workers",
       {"load", "-w", "-3", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: -w: must not be negative (got -3)\n"},
      {"negative workers, long name",
       {"load", "--workers=-1", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: --workers: must not be negative (got -1)\n"},
      {"negative duration",
       {"load", "-d", "-5", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: -d: must not be negative (got -5)\n"},
      {"negative span",
       {"load", "--duration", "-1m", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: --duration: must not be negative (got -1m)\n"},
      {"span with an unknown unit",
       {"load", "-d", "10x", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: -d: not a duration: seconds, or a span such as 1m30s or 500ms (got 10x)\n"},
      {"duration overflowing nanoseconds",
       {"l", "-d", "9223372037", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: -d: too long (got 9223372037)\n"},
      {"span overflowing nanoseconds",
       {"l", "-d", "2562048h", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: -d: too long (got 2562048h)\n"},
      {"negative duration overflowing",
       {"l", "-d=-9223372037", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: -d: too long (got -9223372037)\n"},
      {"command alias conflict",
       {"load", "-w", "5", "--workers", "6", "x.har"},
       2,
       "Cannot use two forms of the same flag: w workers\n\n" + std::string(kLoadHelp),
       "velmic: Cannot use two forms of the same flag: w workers\n"},
      {"command help conflict",
       {"run", "-h", "--help"},
       2,
       "Cannot use two forms of the same flag: h help\n\n" + std::string(kRunHelp),
       "velmic: Cannot use two forms of the same flag: h help\n"},
      {"usage error before alias conflict",
       {"load", "-w", "1", "-workers", "2", "-q"},
       2,
       incorrect + kLoadHelp,
       "velmic: unknown option -q\n"},
      {"unknown TLS group",
       {"load", "--tls-groups", "X25519:P-999:P-256", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: --tls-groups: unknown group P-999 (got X25519:P-999:P-256)\n"},
      {"TLS group list with an empty name",
       {"load", "--tls-groups=X25519::P-256", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: --tls-groups: an empty group name (got X25519::P-256)\n"},
      {"TLS group named twice",
       {"load", "--tls-groups", "P-256:X25519:prime256v1", "x.har"},
       2,
       incorrect + kLoadHelp,
       "velmic: --tls-groups: P-256 and prime256v1 are the same group (got "
       "P-256:X25519:prime256v1)\n"},
      {"command help after file", {"load", "x.har", "--help"}, 0, kLoadHelp, ""},
      {"command -h", {"run", "-h"}, 0, kRunHelp, ""},
      {"options of other commands are errors",
       {"run", "-w", "1", "x.har"},
       2,
       incorrect + kRunHelp,
       "velmic: unknown option -w\n"},
      {"global version after command word is the command's",
       {"v", "-v"},
       2,
       incorrect + "NAME:\n   velmic validate - Validate .har file\n\nUSAGE:\n   velmic validate "
                   "[command options] <.har file>\n\nDESCRIPTION:\n   validates the format of a .har "
                   "file\n\nOPTIONS:\n   --strict  Check every field against the HAR 1.2 format, list "
                   "each violation (exit status 1)\n   \n",
       "velmic: unknown option -v\n"},
  };
  for (const Case& c : cases) {
    // One Recorder serves the whole table, since the handlers in `app` point at it. Clearing it
    // keeps a row that wrongly runs a handler from failing the rows after it.
    rec.command.clear();
    Outcome o = RunWords(app, c.args);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    // Catches a front end that reports the right fault but still goes on to run the command.
    EXPECT_EQ(rec.command, "") << c.name << ": no handler runs";
  }
}

// A 64-bit constant, so products with it are computed in 64 bits. The largest used, 9223372036 *
// kSecond, is 9223372036000000000, just under the limit of 9223372036854775807; one second more
// would overflow.
constexpr int64_t kSecond = 1'000'000'000;

// Inputs that must reach a handler, checked by what the handler was given: the command's full name
// even when an alias was typed, the positional words, the global switch and load's values after
// defaults and unit conversion.
TEST(RunApp, DispatchesToHandlers) {
  Recorder rec;
  struct Case {
    const char* name;
    Words args;
    std::string command;
    Words positional;
    bool debug;
    int64_t workers, duration;
    std::string url;
  };
  const std::string def = kDefaultInfluxURL;
  // Words before the first option of a command go behind the words after it, so "load a.har -w 5
  // b.har" gives b.har, then a.har. Durations accept hexadecimal, 0x10 being 16 seconds, and
  // fractions, 1.5m being 90 seconds. With each unit once, 1h1m1s is 3661 seconds and 1ms1us1ns
  // adds 1001001 nanoseconds. An option given an empty value keeps it: -u "" yields an empty URL,
  // not the default. After "--" a word such as -x.har is a file.
  const std::vector<Case> cases = {
      {"validate alias", {"v", "capture.har"}, "validate", {"capture.har"}, false, 0, 0, ""},
      {"fetch keeps the extra word",
       {"fetch", "a.har", "out"},
       "fetch",
       {"a.har", "out"},
       false,
       0,
       0,
       ""},
      {"global debug before command",
       {"--debug", "load", "a.har"},
       "load",
       {"a.har"},
       true,
       10,
       60 * kSecond,
       def},
      {"debug on other commands accepted",
       {"-debug", "c", "a.har"},
       "curl",
       {"a.har"},
       true,
       0,
       0,
       ""},
      {"options before file", {"load", "-w", "5", "a.har"}, "load", {"a.har"}, false, 5,
       60 * kSecond, def},
      {"options after file",
       {"l", "a.har", "-w", "5", "-d=0x10"},
       "load",
       {"a.har"},
       false,
       5,
       16 * kSecond,
       def},
      {"file on both sides",
       {"load", "a.har", "-w", "5", "b.har"},
       "load",
       {"b.har", "a.har"},
       false,
       5,
       60 * kSecond,
       def},
      {"zero workers and duration pass",
       {"load", "-w", "0", "--duration", "0", "x"},
       "load",
       {"x"},
       false,
       0,
       0,
       def},
      {"largest duration that fits",
       {"load", "-d", "9223372036", "x"},
       "load",
       {"x"},
       false,
       10,
       9223372036 * kSecond,
       def},
      {"span in minutes and seconds", {"load", "-d", "1m30s", "x"}, "load", {"x"}, false, 10,
       90 * kSecond, def},
      {"span in milliseconds", {"load", "-d=500ms", "x"}, "load", {"x"}, false, 10,
       kSecond / 2, def},
      {"span in hours", {"load", "-d", "1h", "x"}, "load", {"x"}, false, 10, 3600 * kSecond, def},
      {"fraction of seconds", {"load", "-d", "1.5", "x"}, "load", {"x"}, false, 10,
       kSecond * 3 / 2, def},
      {"fraction with a unit", {"load", "-d", "1.5m", "x"}, "load", {"x"}, false, 10,
       90 * kSecond, def},
      {"every unit", {"load", "-d", "1h1m1s1ms1us1ns", "x"}, "load", {"x"}, false, 10,
       3661 * kSecond + 1'001'001, def},
      {"url alias", {"load", "-u", "", "x"}, "load", {"x"}, false, 10, 60 * kSecond, ""},
      {"url long name",
       {"load", "--influxurl=http://h:1/db", "x"},
       "load",
       {"x"},
       false,
       10,
       60 * kSecond,
       "http://h:1/db"},
      {"double dash keeps option-like file",
       {"dump", "--", "-x.har"},
       "dump",
       {"-x.har"},
       false,
       0,
       0,
       ""},
      {"no file", {"run"}, "run", {}, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Resets all fields by assigning to the same object, so its address holds for the handlers
    // that MakeApp creates next. MakeApp must come after the reset only in the sense that both act
    // on this `rec`, which outlives the temporary App.
    rec = Recorder();
    Outcome o = RunWords(rec.MakeApp(), c.args);
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(rec.command, c.command) << c.name;
    EXPECT_EQ(rec.args, c.positional) << c.name;
    EXPECT_EQ(rec.debug, c.debug) << c.name;
    EXPECT_EQ(rec.workers, c.workers) << c.name;
    EXPECT_EQ(rec.duration, c.duration) << c.name;
    EXPECT_EQ(rec.url, c.url) << c.name;
  }
}

// Runs load's front end (its body only recorded in `rec`) with `env` and
// checks the status and standard error; a usage error must show load's help
// and run nothing.  Whether the command ran.
bool LoadAccepts(Recorder& rec, const Words& args,
                 const std::vector<std::pair<std::string, std::string>>& env, int status,
                 const std::string& err, const char* name) {
  // Expects a fresh `rec`: nothing is reset here, and a command name left from an earlier run
  // would fail the check below that nothing ran.
  Outcome o = RunWithEnvironment(rec.MakeApp(), args, env);
  EXPECT_EQ(o.status, status) << name;
  EXPECT_EQ(o.err, err) << name;
  // Goes by the expected status, not the one returned, so when a row that should pass is refused
  // the caller still compares its fields and reports them. Standard output is not compared on this
  // path, where one row, "load -h", prints a help screen.
  if (status == 0) return true;
  EXPECT_EQ(o.out, std::string("Incorrect Usage.\n\n") + kLoadHelp) << name;
  EXPECT_EQ(rec.command, "") << name;
  return false;
}

// A run id given to load, on the command line or in VELMIC_RUN_ID, must be
// one a tag holds unescaped; anything else is a usage error naming it.
TEST(RunApp, RunIDIsCheckedWhereverItComesFrom) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The longest id allowed. The row for 129 bytes appends one more letter to it, so the two rows
  // sit on either side of the limit.
  const std::string longest(128, 'a');
  // Shared by the refused rows; what varies is the name in front, --run-id or VELMIC_RUN_ID, and
  // the value quoted after it.
  const std::string why = "a run id is 1 to 128 letters, digits, '.', '_', ':' or '-'";
  struct Case {
    const char* name;
    Words args;
    Env env;
    int status;
    std::string run_id, err;
  };
  // With no id given the handler must see an empty string, so the front end does not make one up.
  // An empty --run-id= on the command line is refused, unlike an empty environment variable, which
  // counts as not set. In the last row the C++ literal "a\\b" is three characters with a single
  // backslash, a byte outside the allowed set.
  const std::vector<Case> cases = {
      {"none: drawn by the test", {"load", "x"}, {}, 0, "", ""},
      {"every allowed byte", {"load", "--run-id", "aZ09._:-", "x"}, {}, 0, "aZ09._:-", ""},
      {"128 bytes", {"load", "--run-id", longest, "x"}, {}, 0, longest, ""},
      {"from the environment", {"load", "x"}, {{"VELMIC_RUN_ID", "ci-42"}}, 0, "ci-42", ""},
      {"the command line overrides", {"load", "--run-id=mine", "x"},
       {{"VELMIC_RUN_ID", "ci-42"}}, 0, "mine", ""},
      {"129 bytes", {"load", "--run-id", longest + "a", "x"}, {}, 2, "",
       "velmic: --run-id: " + why + " (got " + longest + "a)\n"},
      {"empty on the command line", {"load", "--run-id=", "x"}, {}, 2, "",
       "velmic: --run-id: " + why + " (got )\n"},
      {"a space would end the tag", {"load", "--run-id", "a b", "x"}, {}, 2, "",
       "velmic: --run-id: " + why + " (got a b)\n"},
      {"a comma would start another tag", {"load", "--run-id", "a,b=c", "x"}, {}, 2, "",
       "velmic: --run-id: " + why + " (got a,b=c)\n"},
      {"a bad variable names it", {"load", "x"}, {{"VELMIC_RUN_ID", "a\\b"}}, 2, "",
       "velmic: VELMIC_RUN_ID: " + why + " (got a\\b)\n"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    // A refused row has been checked in full by LoadAccepts, and no handler ran to record an id,
    // so there is nothing left to compare.
    if (!LoadAccepts(rec, c.args, c.env, c.status, c.err, c.name)) continue;
    EXPECT_EQ(rec.run_id, c.run_id) << c.name;
  }
}

// VELMIC_<OPTION> gives load's and report's options where the command line
// does not; a bad value is a usage error naming the variable.
TEST(RunApp, OptionsFromTheEnvironment) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Words args;
    Env env;
    int status;
    int64_t workers, duration;
    std::string url, err;
  };
  const std::string def = kDefaultInfluxURL;
  // Variables are consulted late: one for an option already on the command line is not even
  // checked, so VELMIC_WORKERS=many passes beside "-w 1", and neither a help screen nor another
  // command trips over a bad one. A duration takes the same forms as on the command line, 2m being
  // 120 seconds. In the rows with status 2 the numbers and the URL are fillers that are not
  // compared.
  const std::vector<Case> cases = {
      {"defaults from the environment",
       {"load", "x"},
       {{"VELMIC_WORKERS", "3"}, {"VELMIC_DURATION", "2m"}, {"VELMIC_INFLUXURL", "http://e/db"}},
       0, 3, 120 * kSecond, "http://e/db", ""},
      {"the command line overrides, by either name",
       {"load", "-w", "4", "--duration=5", "x"},
       {{"VELMIC_WORKERS", "3"}, {"VELMIC_DURATION", "2m"}},
       0, 4, 5 * kSecond, def, ""},
      {"an empty variable is not set", {"load", "x"}, {{"VELMIC_WORKERS", ""}}, 0, 10,
       60 * kSecond, def, ""},
      {"other commands do not read them", {"run", "x"}, {{"VELMIC_WORKERS", "x"}}, 0, 0, 0, "",
       ""},
      {"a bad value names the variable",
       {"load", "x"},
       {{"VELMIC_WORKERS", "-2"}},
       2, 0, 0, "", "velmic: VELMIC_WORKERS: must not be negative (got -2)\n"},
      {"a bad duration names the variable",
       {"load", "x"},
       {{"VELMIC_DURATION", "soon"}},
       2, 0, 0, "",
       "velmic: VELMIC_DURATION: not a duration: seconds, or a span such as 1m30s or 500ms "
       "(got soon)\n"},
      {"an unknown TLS group names the variable",
       {"load", "x"},
       {{"VELMIC_TLS_GROUPS", "X25519:nope"}},
       2, 0, 0, "", "velmic: VELMIC_TLS_GROUPS: unknown group nope (got X25519:nope)\n"},
      {"a bad value given over on the command line is not read",
       {"load", "-w", "1", "x"},
       {{"VELMIC_WORKERS", "many"}},
       0, 1, 60 * kSecond, def, ""},
      {"a help screen does not read them", {"load", "-h"}, {{"VELMIC_WORKERS", "many"}}, 0, 0, 0,
       "", ""},
  };
  for (const Case& c : cases) {
    Recorder rec;
    if (!LoadAccepts(rec, c.args, c.env, c.status, c.err, c.name)) continue;
    // For the help screen and for run the expected values are the Recorder's own zeros, not load's
    // defaults: a 10 here would mean that load's handler had run after all.
    EXPECT_EQ(rec.workers, c.workers) << c.name;
    EXPECT_EQ(rec.duration, c.duration) << c.name;
    EXPECT_EQ(rec.url, c.url) << c.name;
  }

  // report's, a switch and a list among them.
  App app = VelmicApp();
  bool json = false;
  std::vector<std::string> fail_if;
  std::string html;
  // Row 6 is report. Its handler is replaced by hand because the Recorder does not keep these
  // three options. It writes to the locals above by reference, so `app` must not be run after they
  // go out of scope.
  app.commands[6].action = [&](const Context& ctx) {
    json = ctx.command.Switch("json");
    fail_if = ctx.command.List("fail-if");
    html = ctx.command.Text("html");
    return 0;
  };
  // Covers three kinds of option at once: "true" turns a switch on, one variable gives a
  // repeatable option a single value, and for --html, set in both places, the command line's
  // a.html must win over b.html.
  Outcome o = RunWithEnvironment(app, {"report", "--html", "a.html"},
                                 {{"VELMIC_JSON", "true"},
                                  {"VELMIC_FAIL_IF", "p99>1s"},
                                  {"VELMIC_HTML", "b.html"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(json);
  EXPECT_EQ(fail_if, Words{"p99>1s"});
  EXPECT_EQ(html, "a.html");
}

// Runs the application unchanged, as completion is not among the rows a Recorder replaces and
// prints text without needing an archive.
TEST(RunApp, CompletionPrintsTheScriptOfTheShellNamed) {
  const App app = VelmicApp();
  for (const char* shell : {"bash", "zsh", "fish"}) {
    Outcome o = RunWords(app, {"completion", shell});
    EXPECT_EQ(o.status, 0) << shell;
    EXPECT_EQ(o.err, "") << shell;
    std::ostringstream want;
    // A true result means that WriteCompletion failed, and the test stops there instead of
    // comparing against an incomplete script.
    ASSERT_FALSE(WriteCompletion(app, shell, want)) << shell;
    // The expected text comes from WriteCompletion itself, so this checks that the command passes
    // the right shell and adds nothing around the script; it does not check the script's contents.
    EXPECT_EQ(o.out, want.str()) << shell;
  }
  struct Case {
    Words args;
    std::string err;
  };
  // These end with status 2 like other usage errors, but standard output stays empty. That matters
  // for a command whose output is meant to be sourced by a shell: a help screen there would be run
  // as commands.
  for (const Case& c : std::vector<Case>{
           {{"completion"}, "velmic: completion needs a shell: bash, zsh or fish\n"},
           {{"completion", "tcsh"}, "velmic: unknown shell tcsh: give bash, zsh or fish\n"}}) {
    Outcome o = RunWords(app, c.args);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.out, "") << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

// --target, --include and --exclude reach the handlers of the four
// commands that replay, every value in order, on either side of the file.
TEST(RunApp, ReplayOptionsReachTheirHandlers) {
  struct Case {
    Words args;
    std::string command;
    Words targets, includes, excludes;
  } cases[] = {
      {{"run", "--target", "http://a=http://b", "--target", "http://c", "x.har"},
       "run",
       {"http://a=http://b", "http://c"},
       {},
       {}},
      {{"f", "x.har", "--include", "*/api/*", "--exclude=*.png", "--include", "*.js"},
       "fetch",
       {},
       {"*/api/*", "*.js"},
       {"*.png"}},
      {{"c", "--exclude", "*", "x.har"}, "curl", {}, {}, {"*"}},
      {{"load", "-w", "2", "--target", "http://t", "--include", "i", "x.har"},
       "load",
       {"http://t"},
       {"i"},
       {}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    Outcome o = RunWords(rec.MakeApp(), c.args);
    EXPECT_EQ(o.status, 0) << c.command;
    EXPECT_EQ(rec.command, c.command);
    // Each row has the file as its one positional word, whether it stands before or after the
    // options; an option value mistaken for a file would show up here.
    EXPECT_EQ(rec.args, Words{"x.har"}) << c.command;
    EXPECT_EQ(rec.targets, c.targets) << c.command;
    EXPECT_EQ(rec.includes, c.includes) << c.command;
    EXPECT_EQ(rec.excludes, c.excludes) << c.command;
  }
}

TEST(RunApp, HandlerStatusIsReturned) {
  App app = VelmicApp();
  // Row 2 is run. The value 254 is none of the statuses the front end gives in these tests, 0, 2
  // and 3, so it can only have come from the handler and must pass through unchanged.
  app.commands[2].action = [](const Context&) { return 254; };
  EXPECT_EQ(RunWords(app, {"run", "x"}).status, 254);
}

}  // namespace
}  // namespace velmic::cli
