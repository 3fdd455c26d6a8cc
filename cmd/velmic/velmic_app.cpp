#include "velmic/velmic_app.h"

#include <fcntl.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "cli/reader.h"
#include "commands/curl.h"
#include "commands/dump.h"
#include "commands/fetch.h"
#include "commands/load.h"
#include "commands/report.h"
#include "commands/run.h"
#include "commands/validate.h"
#include "influxdb/client.h"
#include "log/log.h"
#include "net/retarget.h"
#include "net/url.h"

namespace velmic::cli {

namespace {

std::string HarName(const Context& ctx) { return ctx.args.empty() ? "" : ctx.args[0]; }

// Opens the archive or ends the process; the reason of the failure is not
// shown.
int OpenOrDie(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) log::Fatal("Cannot open file: ", name);
  return fd;
}

// The exit status of a command that ran but logged a failure: an archive
// that could not be read to its end, a request that failed, an archive of
// another version.
constexpr int kFailedStatus = 1;

// The handler of the commands that take only the archive: logs `what` and
// the archive's name, opens it and gives `body` the reader.  `body` returns
// the command's error: empty when nothing failed.
template <typename Body>
Action FileCommand(const char* what, Body body) {
  return [what, body](const Context& ctx) {
    const std::string name = HarName(ctx);
    log::Info(what, name);
    UniqueFd file(OpenOrDie(name));
    auto reader = newReader(file.fd(), name);
    const Error err = body(*reader, ctx);
    return err ? kFailedStatus : 0;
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

int LoadHandler(const Context& ctx) {
  std::optional<commands::ReplayOptions> options = ReadReplayOptions(ctx);
  if (!options) return kUsageErrorStatus;
  if (ctx.global.Switch("debug")) {
    log::Info("Setting debug log level");
    log::SetLevel(log::Level::kDebug);
  }
  const std::string name = HarName(ctx);
  if (name.empty()) log::Fatal("Must supply a .har file");
  log::Info("load test .har file: ", name);
  UniqueFd file(OpenOrDie(name));
  auto reader = newReader(file.fd(), name);

  const int64_t workers = ctx.command.Int("workers");
  // The option's own check keeps seconds * 1e9 within int64.
  const std::chrono::nanoseconds duration(ctx.command.Int("duration") * kNanosPerSecond);
  const std::string url_text = ctx.command.Text("influxurl");
  net::URL url;
  if (!url_text.empty()) {
    Result<net::URL> parsed = net::Parse(url_text);
    if (!parsed.ok()) log::Fatal("Invalid InfluxDB URL: ", influxdb::HidePassword(url_text));
    url = parsed.value;
  }
  return commands::LoadExitStatus(
      commands::LoadTest(*reader, workers, duration, url, ctx.out, *options));
}

int ReportHandler(const Context& ctx) {
  if (ctx.global.Switch("debug")) log::SetLevel(log::Level::kDebug);
  commands::ReportOptions o;
  const std::string url_text = ctx.command.Text("influxurl");
  Result<net::URL> parsed = net::Parse(url_text);
  if (!parsed.ok() || (parsed.value.Scheme != "http" && parsed.value.Scheme != "https")) {
    log::Error("Invalid InfluxDB URL: ", influxdb::HidePassword(url_text));
    return commands::kReportFailed;
  }
  o.influx = parsed.value;
  o.from = ctx.command.Text("from");
  o.to = ctx.command.Text("to");
  o.json = ctx.command.Switch("json");
  o.html = ctx.command.Text("html");
  for (const std::string& text : ctx.command.List("fail-if")) {
    Result<report::Threshold> t = report::ParseThreshold(text);
    if (!t.ok()) {
      ctx.err << "Incorrect Usage: " << t.error.message() << "\n";
      return kUsageErrorStatus;
    }
    o.thresholds.push_back(std::move(t.value));
  }
  return commands::Report(o, ctx.out, ctx.err);
}

// load and report both read the InfluxDB URL.
Flag InfluxFlag() {
  return {.names = {"influxurl", "u"},
          .kind = FlagKind::kText,
          .usage = std::string("InfluxDB URL (default ") + kDefaultInfluxURL + ")",
          .text_default = kDefaultInfluxURL};
}

// The command table, in help-screen order.
std::vector<Command> Commands() {
  return {
      {.name = "fetch",
       .aliases = {"f"},
       .usage = "Fetch URLs in .har",
       .description = "fetch all URLs found in HAR file, saving all objects in an output directory",
       .args_usage = "<.har file> <output dir>",
       // Only the archive is read; the "<output dir>" word is accepted and
       // not used, Fetch chooses its own directory.
       .flags = ReplayFlags(),
       .action = ReplayCommand("fetch .har file: ",
                               [](Reader& r, const Context& ctx,
                                  const commands::ReplayOptions& o) {
                                 return commands::Fetch(r, ctx.out, o);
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
                               return commands::ValidateStrict(r, ctx.out).first
                                          ? Error()
                                          : Error("the archive breaks the HAR 1.2 format");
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
       .flags = WithReplayFlags({{.names = {"workers", "w"},
                  .kind = FlagKind::kInt,
                  .usage = "Number of workers (default 10)",
                  .int_default = 10},
                 {.names = {"duration", "d"},
                  .kind = FlagKind::kInt,
                  .usage = "Test duration in seconds (default 60)",
                  .int_default = 60,
                  // A duration whose nanosecond count would not fit int64 is
                  // refused like a malformed number rather than wrapped round.
                  .accept_int =
                      [](int64_t secs) {
                        constexpr int64_t kMax =
                            std::numeric_limits<int64_t>::max() / kNanosPerSecond;
                        return secs >= -kMax && secs <= kMax;
                      }},
                 InfluxFlag()}),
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
       .flags = {InfluxFlag(),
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
                 {.names = {"fail-if"},
                  .kind = FlagKind::kList,
                  .usage = "Fail (status 99) when this holds: 'p99>250ms', 'failures>1%', "
                           "'p90@URL>100ms', 'max@*>2s'; repeatable"}},
       .action = ReportHandler},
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
          .flags = {{.names = {"debug"}, .kind = FlagKind::kSwitch, .usage = "Show debug output"}},
          .commands = Commands()};
}

}  // namespace velmic::cli
