#include "velmic/velmic_app.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "cli/docs.h"
#include "cli/reader.h"
#include "commands/curl.h"
#include "commands/dump.h"
#include "commands/fetch.h"
#include "commands/instances.h"
#include "commands/load.h"
#include "commands/load_schedule.h"
#include "commands/run_id.h"
#include "commands/report.h"
#include "commands/run.h"
#include "commands/validate.h"
#include "influxdb/client.h"
#include "log/log.h"
#include "http/retarget.h"
#include "wire/tls_client.h"
#include "wire/transports.h"
#include "http/url.h"
#include "report/time_text.h"

namespace velmic::cli {

namespace {

// Words after the first are ignored here. With no word the name is empty: LoadHandler refuses that
// itself, while FileCommand lets open() fail on it.
std::string HarName(const Context& ctx) { return ctx.args.empty() ? "" : ctx.args[0]; }

// The exit status of a command that ran but logged a failure: an archive
// that could not be opened or read to its end, a request that failed, an
// archive of another version; unless the error asks for a status of its own
// (validate's unreadable archive).
constexpr int kFailedStatus = 1;

// Opens the archive; when it cannot be, the log's fatal line (the reason is
// not shown) and an invalid descriptor: the command ends with kFailedStatus.
UniqueFd OpenArchive(const std::string& name) {
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) log::FatalLine("Cannot open file: ", name);
  return fd;
}

int StatusOf(const Error& err) {
  if (!err) return 0;
  return err.status() != 0 ? err.status() : kFailedStatus;
}

// The log threshold from the global switches: --quiet keeps warnings and
// errors only, and wins over --debug (whose own note is an info line).
// Returns whether the log is quiet.
bool QuietLog(const Context& ctx) {
  if (!ctx.global.Switch("quiet")) return false;
  log::SetLevel(log::Level::kWarning);
  return true;
}

// The handler of the commands that take only the archive: logs `what` and
// the archive's name, opens it and gives `body` the reader.  `body` returns
// the command's error: empty when nothing failed.  The body has logged it
// already; here it only becomes the exit status.
template <typename Body>
Action FileCommand(const char* what, Body body) {
  return [what, body](const Context& ctx) {
    QuietLog(ctx);
    const std::string name = HarName(ctx);
    log::Info(what, name);
    UniqueFd file = OpenArchive(name);
    if (!file.valid()) return kFailedStatus;
    auto reader = newReader(file.fd(), name);
    return StatusOf(body(*reader, ctx));
  };
}

// --target, --include and --exclude: which entries run, fetch, load and
// curl send, and where to.
std::vector<Flag> ReplayFlags() {
  return {{.names = {"target"},
           .kind = FlagKind::kList,
           .usage = "Send the requests for origin FROM to origin TO instead: FROM=TO, or TO "
                    "alone for every http and https request (origins as scheme://host[:port]); "
                    "repeatable, the first match wins"},
          {.names = {"include"},
           .kind = FlagKind::kList,
           .usage = "Replay only the entries whose URL matches this pattern (* any run of "
                    "characters, ? one); repeatable"},
          {.names = {"exclude"},
           .kind = FlagKind::kList,
           .usage = "Leave out the entries whose URL matches this pattern; repeatable"}};
}

// `own`, then ReplayFlags.
std::vector<Flag> WithReplayFlags(std::vector<Flag> own) {
  for (Flag& f : ReplayFlags()) own.push_back(std::move(f));
  return own;
}

// The options of ReplayFlags as given, or, for a --target value that is not
// one, nullopt after a line naming it on standard error.
std::optional<commands::ReplayOptions> ReadReplayOptions(const Context& ctx) {
  commands::ReplayOptions o;
  for (const std::string& text : ctx.command.List("target")) {
    Result<net::Retarget> rule = net::ParseRetarget(text);
    if (!rule.ok()) {
      ctx.err << "velmic: --target: " << rule.error.message() << "\n";
      return std::nullopt;
    }
    o.targets.push_back(std::move(rule.value));
  }
  o.include = ctx.command.List("include");
  o.exclude = ctx.command.List("exclude");
  return o;
}

// FileCommand for the commands that replay entries: the options of
// ReplayFlags are checked first (a bad one is a usage error, before the
// archive is opened) and handed to `body` beside the reader.
template <typename Body>
Action ReplayCommand(const char* what, Body body) {
  return [what, body](const Context& ctx) {
    std::optional<commands::ReplayOptions> options = ReadReplayOptions(ctx);
    if (!options) return kUsageErrorStatus;
    return FileCommand(what, [&](Reader& r, const Context& c) { return body(r, c, *options); })(
        ctx);
  };
}

// The --fail-if conditions of load and report, in `out`; false after a line
// naming the bad one on standard error.
bool ReadThresholds(const Context& ctx, std::vector<report::Threshold>& out) {
  for (const std::string& text : ctx.command.List("fail-if")) {
    Result<report::Threshold> t = report::ParseThreshold(text);
    if (!t.ok()) {
      ctx.err << "Incorrect Usage: " << t.error.message() << "\n";
      return false;
    }
    out.push_back(std::move(t.value));
  }
  return true;
}

// The --expect-status list of load and report, in `out`; false after a
// line naming it on standard error.
bool ReadExpectedStatuses(const Context& ctx, report::StatusSet& out) {
  Result<report::StatusSet> set = report::ParseStatusSet(ctx.command.Text("expect-status"));
  if (!set.ok()) {
    ctx.err << "Incorrect Usage: --expect-status: " << set.error.message() << "\n";
    return false;
  }
  out = std::move(set.value);
  return true;
}

int LoadHandler(const Context& ctx) {
  std::optional<commands::ReplayOptions> options = ReadReplayOptions(ctx);
  if (!options) return kUsageErrorStatus;
  commands::LoadSummaryOptions summary;
  summary.summary = ctx.command.Text("summary");
  summary.junit = ctx.command.Text("junit");
  if (!ReadExpectedStatuses(ctx, summary.expected) || !ReadThresholds(ctx, summary.thresholds)) {
    return kUsageErrorStatus;
  }
  Result<commands::InstanceChoice> instances = commands::ResolveInstances(
      {.instances = ctx.command.Text("instances"),
       .instance = ctx.command.Text("instance"),
       .run_id = ctx.command.Text("run-id")},
      [](const char* name) { return std::getenv(name); });
  if (!instances.ok()) {
    ctx.err << "Incorrect Usage: " << instances.error.message() << "\n";
    return kUsageErrorStatus;
  }
  commands::LoadStart start;
  if (const std::string at = ctx.command.Text("start-at"); !at.empty()) {
    int64_t ns = 0;
    (void)report::ParseRfc3339(at, &ns);  // checked as the option was read
    start.at = ns;
  }
  if (!QuietLog(ctx) && ctx.global.Switch("debug")) {
    log::Info("Setting debug log level");
    log::SetLevel(log::Level::kDebug);
  }
  const std::string name = HarName(ctx);
  if (name.empty()) {
    log::FatalLine("Must supply a .har file");
    return kFailedStatus;
  }
  log::Info("load test .har file: ", name);
  UniqueFd file = OpenArchive(name);
  if (!file.valid()) return kFailedStatus;
  auto reader = newReader(file.fd(), name);

  int64_t workers = ctx.command.Int("workers");
  std::chrono::nanoseconds duration = ctx.command.Duration("duration");
  commands::LoadModel model;
  for (const std::string& text : ctx.command.List("stage")) {
    model.stages.push_back(commands::ParseStage(text).value);  // checked as the option was read
  }
  if (!model.stages.empty()) {
    if (!ctx.command.Given("duration")) duration = commands::StagesLength(model.stages);
    if (ctx.command.Text("rate").empty()) {
      // The closed model's stages count workers: the peak is how many.
      double peak = 0;
      for (const commands::Stage& s : model.stages) peak = std::max(peak, s.target);
      workers = static_cast<int64_t>(std::ceil(peak));
    }
  }
  const std::string url_text = ctx.command.Text("influxurl");
  net::URL url;
  if (!url_text.empty()) {
    Result<net::URL> parsed = net::Parse(url_text);
    if (!parsed.ok()) {
      log::FatalLine("Invalid InfluxDB URL: ", influxdb::HidePassword(url_text));
      return kFailedStatus;
    }
    url = parsed.value;
  }
  net::SetLoadTestTlsGroups(ctx.command.Text("tls-groups"));
  // The test's failure (its error) is logged already, as a fatal line; here
  // it only becomes the exit status, beside the signal, the conditions and
  // lost results.
  const commands::LoadIdentity identity{.run_id = instances.value.run_id,
                                        .archive = name,
                                        .instance = instances.value.instance,
                                        .instances = instances.value.count};
  if (const std::string think = ctx.command.Text("think"); !think.empty()) {
    model.think = commands::ParseThink(think).value;  // checked as the option was read
  }
  if (ctx.command.Text("connections") == "per-pass") {
    model.connections = commands::ConnectionUse::kPerPass;
  }
  if (const std::string rate = ctx.command.Text("rate"); !rate.empty()) {
    model.rate = std::strtod(rate.c_str(), nullptr);  // checked as the option was read
    model.poisson = ctx.command.Text("arrivals") == "poisson";
  }
  return commands::LoadExitStatus(commands::LoadTest(*reader, workers, duration, url, ctx.out,
                                                     *options, ctx.command.Text("influx-token"),
                                                     summary, identity, start, model));
}

int ReportHandler(const Context& ctx) {
  if (!QuietLog(ctx) && ctx.global.Switch("debug")) log::SetLevel(log::Level::kDebug);
  commands::ReportOptions o;
  const std::string url_text = ctx.command.Text("influxurl");
  Result<net::URL> parsed = net::Parse(url_text);
  if (!parsed.ok() || (parsed.value.Scheme != "http" && parsed.value.Scheme != "https")) {
    log::Error("Invalid InfluxDB URL: ", influxdb::HidePassword(url_text));
    return commands::kReportFailed;
  }
  o.influx = parsed.value;
  o.token = ctx.command.Text("influx-token");
  o.from = ctx.command.Text("from");
  o.to = ctx.command.Text("to");
  o.json = ctx.command.Switch("json");
  o.html = ctx.command.Text("html");
  o.run = ctx.command.Text("run");
  o.list_runs = ctx.command.Switch("list-runs");
  o.compare = ctx.command.Text("compare");
  o.junit = ctx.command.Text("junit");
  o.by = ctx.command.Text("by");
  o.expect_instances = ctx.command.Int("expect-instances");
  if (!ReadExpectedStatuses(ctx, o.expected) || !ReadThresholds(ctx, o.thresholds)) {
    return kUsageErrorStatus;
  }
  return StatusOf(commands::Report(o, ctx.out, ctx.err));
}

// Prints the completion script of the shell named by the argument.
int CompletionHandler(const Context& ctx) {
  if (ctx.args.empty()) {
    ctx.err << "velmic: completion needs a shell: bash, zsh or fish\n";
    return kUsageErrorStatus;
  }
  if (Error e = WriteCompletion(VelmicApp(), ctx.args[0], ctx.out)) {
    ctx.err << "velmic: " << e.message() << "\n";
    return kUsageErrorStatus;
  }
  return 0;
}

// load and report both read the InfluxDB URL.
Flag InfluxFlag() {
  // The default is written into the usage text, and the help printer adds its own "(default:
  // ...)", so the screens show it twice. The tests hold both copies literally.
  return {.names = {"influxurl", "u"},
          .kind = FlagKind::kText,
          .usage = std::string("InfluxDB URL (default ") + kDefaultInfluxURL + ")",
          .text_default = kDefaultInfluxURL};
}

// load and report both take InfluxDB 2.x's and 3.x's credentials, also from
// the variable InfluxDB's own tools read them from.
Flag InfluxTokenFlag() {
  return {.names = {"influx-token"},
          .kind = FlagKind::kText,
          .usage = "InfluxDB API token (2.x, 3.x), sent as \"Authorization: Token\" instead of "
                   "the URL's user and password",
          .env = "INFLUX_TOKEN"};
}

// load and report both judge the test by --fail-if conditions, counting
// as errors the statuses --expect-status leaves out.
Flag FailIfFlag() {
  return {.names = {"fail-if"},
          .kind = FlagKind::kList,
          .usage = "Fail (status 99) when this holds: 'p99>250ms', 'failures>1%', "
                   "'p90@URL>100ms', 'max@*>2s'; repeatable"};
}
Flag JunitFlag() {
  return {.names = {"junit"},
          .kind = FlagKind::kText,
          .usage = "Also write the --fail-if conditions to this file as a JUnit XML test suite"};
}
Flag ExpectStatusFlag() {
  return {.names = {"expect-status"},
          .kind = FlagKind::kText,
          .usage = "The statuses that are not errors: codes and ranges such as 200-299,304",
          .text_default = report::kDefaultExpectedStatuses};
}

// A command whose options may also come from the environment: each option
// `name` as VELMIC_NAME, upper case, "-" as "_" (VELMIC_FAIL_IF), unless it
// names a variable of its own.
std::vector<Flag> FromEnvironment(std::vector<Flag> flags) {
  for (Flag& f : flags) {
    if (!f.env.empty()) continue;
    f.env = "VELMIC_";
    for (char c : f.names[0]) {
      f.env += c == '-' ? '_' : AsciiUpper(c);
    }
  }
  return flags;
}

// `flags` with `flag` after the one named `after`.
std::vector<Flag> InsertAfter(std::vector<Flag> flags, const std::string& after, Flag flag) {
  auto at = std::find_if(flags.begin(), flags.end(),
                         [&](const Flag& f) { return f.names[0] == after; });
  flags.insert(at == flags.end() ? at : at + 1, std::move(flag));
  return flags;
}

// The command table, in help-screen order.
std::vector<Command> Commands() {
  return {
      {.name = "fetch",
       .aliases = {"f"},
       .usage = "Fetch URLs in .har",
       .description = "fetch all URLs found in HAR file, saving all objects in an output directory",
       .args_usage = "<.har file> <output dir>",
       // Without an "<output dir>" word Fetch makes a dated directory of
       // its own.
       .flags = ReplayFlags(),
       .action = ReplayCommand("fetch .har file: ",
                               [](Reader& r, const Context& ctx,
                                  const commands::ReplayOptions& o) {
                                 return commands::Fetch(r, ctx.out, o,
                                                        ctx.args.size() > 1 ? ctx.args[1] : "");
                               })},
      {.name = "curl",
       .aliases = {"c"},
       .usage = "Convert .har to curl",
       .description = "convert all .har file entries to curl commands",
       .args_usage = "<.har file>",
       .flags = ReplayFlags(),
       // The lines written as they are made, then a newline.
       .action = ReplayCommand("curl .har file: ",
                               [](Reader& r, const Context& ctx,
                                  const commands::ReplayOptions& o) {
                                 Error err = commands::WriteCurl(r, ctx.out, o);
                                 ctx.out << "\n";
                                 return err;
                               })},
      {.name = "run",
       .aliases = {"r"},
       .usage = "Run .har file",
       .description = "execute all requests in .har file",
       .args_usage = "<.har file>",
       .flags = ReplayFlags(),
       .action = ReplayCommand("run .har file: ",
                               [](Reader& r, const Context& ctx,
                                  const commands::ReplayOptions& o) {
                                 return commands::Run(r, ctx.out, o);
                               })},
      {.name = "validate",
       .aliases = {"v"},
       .usage = "Validate .har file",
       .description = "validates the format of a .har file",
       .args_usage = "<.har file>",
       .flags = {{.names = {"strict"},
                  .kind = FlagKind::kSwitch,
                  .usage = "Check every field against the HAR 1.2 format, list each violation "
                           "(exit status 1)"}},
       // --strict: the whole format; any violation is a failure (status 1).
       .action = FileCommand("validate .har file: ",
                             [](Reader& r, const Context& ctx) {
                               if (!ctx.command.Switch("strict")) {
                                 return commands::Validate(r, ctx.out).second;
                               }
                               auto [valid, err] = commands::ValidateStrict(r, ctx.out);
                               if (err || valid) return err;
                               return Error("the archive breaks the HAR 1.2 format");
                             })},
      {.name = "dump",
       .aliases = {"d"},
       .usage = "Dump .har file",
       .description = "print all HTTP requests in .har file",
       .args_usage = "<.har file>",
       .action =
           FileCommand("dump .har file: ",
                       [](Reader& r, const Context& ctx) { return commands::Dump(r, ctx.out); })},
      {.name = "load",
       .aliases = {"l"},
       .usage = "Load test .har file",
       .description = "runs all requests in sequence, concurrently",
       .args_usage = "<.har file>",
       // 0 workers or a duration of 0 sets the test up (InfluxDB, the
       // archive's requests) and ends it without sending.
       .flags = FromEnvironment(WithReplayFlags(
           {{.names = {"workers", "w"},
             .kind = FlagKind::kInt,
             .usage = "Number of workers (default 10)",
             .int_default = 10,
             .accept_int = [](int64_t n) { return n < 0 ? "must not be negative" : ""; }},
            {.names = {"duration", "d"},
             .kind = FlagKind::kDuration,
             .usage = "Test duration in seconds (default 60)",
             .duration_default = std::chrono::seconds(60)},
            InfluxFlag(), InfluxTokenFlag(),
            {.names = {"summary"},
             .kind = FlagKind::kText,
             .usage = "Also write the figures to this file, as report --json prints them"},
            FailIfFlag(), ExpectStatusFlag(), JunitFlag(),
            {.names = {"run-id"},
             .kind = FlagKind::kText,
             .usage = "Run id, the tag \"run\" of every point recorded (default: the start "
                      "time in UTC and six random hex digits)",
             .accept_text = commands::RunIDProblem},
            {.names = {"tls-groups"},
             .kind = FlagKind::kText,
             .usage = "Key-exchange groups to offer over https, the preferred first: OpenSSL's "
                      "names, colon-separated",
             .text_default = net::kBrowserTlsGroups,
             .accept_text = [](const std::string& groups) {
               return net::CheckTlsGroups(groups).message();
             }},
            {.names = {"connections"},
             .kind = FlagKind::kText,
             .usage = "fresh: a new connection (and TLS handshake) for every request; per-pass: "
                      "each pass keeps one connection per origin for its requests and reads "
                      "their bodies to the end",
             .text_default = "fresh",
             .accept_text = [](const std::string& use) -> std::string {
               return use == "fresh" || use == "per-pass" ? "" : "must be fresh or per-pass";
             }},
            {.names = {"instances"},
             .kind = FlagKind::kText,
             .usage = "Run the test as this many instances, each started with its own "
                      "--instance and the same --run-id; -w is their total (default "
                      "$SLURM_NTASKS)"},
            {.names = {"instance"},
             .kind = FlagKind::kText,
             .usage = "This instance's index, 0 to --instances - 1 (default "
                      "$JOB_COMPLETION_INDEX, else $SLURM_PROCID)"},
            {.names = {"start-at"},
             .kind = FlagKind::kText,
             .usage = "Set up, then start at this RFC 3339 time "
                      "(2027-01-03T04:10:00.250Z) and run for the duration from it; more "
                      "than 1 s late, send nothing and fail",
             .accept_text = commands::StartAtProblem},
            {.names = {"rate"},
             .kind = FlagKind::kText,
             .usage = "Start this many passes of the archive per second in all (fractions "
                      "allowed), each with a fresh cookie jar; -w then caps the passes in "
                      "flight, and an arrival that finds that many is missed",
             .accept_text = commands::RateProblem},
            {.names = {"arrivals"},
             .kind = FlagKind::kText,
             .usage = "How --rate's passes arrive: even (evenly spaced) or poisson (at random)",
             .text_default = "even",
             .accept_text = [](const std::string& a) -> std::string {
               return a == "even" || a == "poisson" ? "" : "must be even or poisson";
             }},
            {.names = {"stage"},
             .kind = FlagKind::kList,
             .usage = "Ramp over DUR to TARGET, linearly from the stage before (from 0 for the "
                      "first; 0s:T jumps): workers, or passes/s with --rate; repeatable, and -d "
                      "is their sum unless given",
             .accept_text = commands::StageProblem},
            {.names = {"think"},
             .kind = FlagKind::kText,
             .usage = "Pause before each entry of a pass but the first: recorded[:SPEED] (the "
                      "archive's gaps of 500 ms or more, divided by SPEED), DUR, or MIN-MAX "
                      "(uniform); a pass stays sequential, and pauses are not latency",
             .accept_text = commands::ThinkProblem}})),
       .action = LoadHandler},
      {.name = "report",
       .usage = "Report a load test's results",
       .description =
           "reads the results of a load test back from InfluxDB and shows, per URL and\n"
           "   in all, requests, failures, status codes, latency percentiles and rates.\n"
           "   Without --from it reports the latest test: going back from the newest\n"
           "   point, every point up to the first silence of more than 5 seconds.\n"
           "   Latency runs from each request's start to its end; percentiles are exact\n"
           "   up to 2,048 requests a row and within 0.4% beyond.\n"
           "   Exit status: 0; 1 when the results cannot be read; 99 when a --fail-if\n"
           "   condition holds.",
       .flags = InsertAfter(FromEnvironment({InfluxFlag(), InfluxTokenFlag(),
                 {.names = {"from"},
                  .kind = FlagKind::kText,
                  .usage = "Start of the window: an RFC 3339 time or a span back from now such "
                           "as 15m (default: the latest test)"},
                 {.names = {"to"},
                  .kind = FlagKind::kText,
                  .usage = "End of the window, in the same forms (default: now)"},
                 {.names = {"json"},
                  .kind = FlagKind::kSwitch,
                  .usage = "Print the figures as one JSON document"},
                 {.names = {"html"},
                  .kind = FlagKind::kText,
                  .usage = "Also write a page with charts to this file"},
                 {.names = {"run"},
                  .kind = FlagKind::kText,
                  .usage = "The run to report, by its id (default: the newest run)"},
                 {.names = {"list-runs"},
                  .kind = FlagKind::kSwitch,
                  .usage = "List the runs recorded in the window and exit"},
                 {.names = {"compare"},
                  .kind = FlagKind::kText,
                  .usage = "Compare with this baseline run, by its id or latest-before (the "
                           "newest run that started before)"},
                 {.names = {"by"},
                  .kind = FlagKind::kText,
                  .usage = "Also show the run by instance: a row per instance, how close "
                           "together they started and ended",
                  .accept_text = [](const std::string& v) {
                    return v == "instance" ? "" : "must be instance";
                  }},
                 FailIfFlag(), ExpectStatusFlag(), JunitFlag()}),
                            "by",
                            // No variable of its own: its name would widen the
                            // column of every other.
                            {.names = {"expect-instances"},
                             .kind = FlagKind::kInt,
                             .usage = "Fail (status 1) unless this many instances of the run "
                                      "ran and ended, naming any that did not; 0 for no such check",
                             .accept_int =
                                 [](int64_t n) { return n < 0 ? "must not be negative" : ""; }}),
       .action = ReportHandler},
      {.name = "completion",
       .usage = "Print a shell completion script",
       .description = "prints the completion script of bash, zsh or fish for velmic, as in\n"
                      "   source <(velmic completion bash)",
       .args_usage = "bash|zsh|fish",
       .action = CompletionHandler,
       .arg_words = CompletionShells()},
  };
}

}  // namespace

App VelmicApp() {
  return {.name = "velmic",
          .help_name = "velmic",
          .version = version,
          .usage = "work with HTTP Archive (.har) files",
          .usage_text = "velmic <command> [arguments] <.har file>",
          .args_usage = "[args and such]",
          .author_name = "The velmic authors",
          .author_email = "velmic@users.noreply.localhost",
          .copyright = "Copyright (c) 2026 The velmic authors",
          .flags = {{.names = {"debug"}, .kind = FlagKind::kSwitch, .usage = "Show debug output"},
                    {.names = {"quiet", "q"},
                     .kind = FlagKind::kSwitch,
                     .usage = "Show only warnings, errors and results"}},
          .commands = Commands(),
          .exit_statuses = {
              {"0", "The command ran and nothing failed; a help screen; the version."},
              {"1", "The command logged a failure: the archive could not be opened or read to "
                    "its end, a request failed, results of the load test were lost, the "
                    "report's results could not be read or its page written."},
              {"2", "A usage error: an unknown option, a value missing or malformed, two names "
                    "of one option, a bad value from the environment."},
              {"3", "A help topic or command word that names no command."},
              {"99", "report: a --fail-if condition holds."},
              {"128+N", "load: stopped by signal N (SIGINT, SIGTERM or SIGHUP)."},
              {"254", "validate: the archive could not be read as JSON."},
          }};
}

}  // namespace velmic::cli
