/*
 * Fills in an App with the program's texts, its global debug switch and its command table, and
 * calls none of the handlers. Small helpers build the common kinds of flag, and flags needing more
 * are set up field by field. Each handler is moved into the entry of its command, so the returned
 * App holds everything needed to dispatch.
 */
#include "cli/velmic_app.h"

#include <limits>
#include <utility>

namespace velmic::cli {

namespace {

// Leaves accept_int unset; a flag that limits its range, like duration below, adds the check to
// the result.
Flag IntFlag(std::vector<std::string> names, int64_t def, std::string usage) {
  Flag f;
  f.names = std::move(names);
  f.kind = FlagKind::kInt;
  f.int_default = def;
  f.usage = std::move(usage);
  return f;
}

Flag TextFlag(std::vector<std::string> names, std::string usage) {
  Flag f;
  f.names = std::move(names);
  f.kind = FlagKind::kText;
  f.usage = std::move(usage);
  return f;
}

// Starts from a text flag and then changes the kind, so names and usage are filled in at one
// place. ListFlag works the same way.
Flag SwitchFlag(std::vector<std::string> names, std::string usage) {
  Flag f = TextFlag(std::move(names), std::move(usage));
  f.kind = FlagKind::kSwitch;
  return f;
}

Flag ListFlag(std::vector<std::string> names, std::string usage) {
  Flag f = TextFlag(std::move(names), std::move(usage));
  f.kind = FlagKind::kList;
  return f;
}

}  // namespace

App VelmicApp(Handlers handlers) {
  App app;
  app.name = "velmic";
  app.help_name = "velmic";
  app.version = version;
  app.usage = "work with HTTP Archive (.har) files";
  app.usage_text = "velmic <command> [arguments] <.har file>";
  app.args_usage = "[args and such]";
  app.author_name = "The velmic authors";
  app.author_email = "velmic@users.noreply.localhost";
  app.copyright = "Copyright (c) 2026 The velmic authors";
  Flag debug;
  debug.names = {"debug"};
  debug.kind = FlagKind::kSwitch;
  debug.usage = "Show debug output";
  app.flags = {debug};

  // The default stands twice, as the value and inside the usage text, and both have to be changed
  // together. The same holds for duration.
  Flag workers = IntFlag({"workers", "w"}, 10, "Number of workers (default 10)");
  Flag duration = IntFlag({"duration", "d"}, 60, "Test duration in seconds (default 60)");
  // A duration whose nanosecond count would not fit int64 is refused like a
  // malformed number rather than wrapped round.
  duration.accept_int = [](int64_t secs) {
    // The division rounds down to 9223372036 seconds. One second more would be 9223372037000000000
    // ns, above the int64 maximum of 9223372036854775807.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
    // The range is the same on both sides, so zero and negative durations pass this check; it
    // guards just the multiplication by kNanosPerSecond.
    return secs >= -kMax && secs <= kMax;
  };
  // Copied into both load and report, so the command that writes results and the one that reads
  // them back share the same names and default URL.
  Flag influx;
  influx.names = {"influxurl", "u"};
  influx.kind = FlagKind::kText;
  influx.text_default = kDefaultInfluxURL;
  // Built from the constant, so the help text cannot drift from the real default.
  influx.usage = std::string("InfluxDB URL (default ") + kDefaultInfluxURL + ")";

  Flag strict;
  strict.names = {"strict"};
  strict.kind = FlagKind::kSwitch;
  strict.usage = "Check every field against the HAR 1.2 format, list each violation (exit status 1)";

  // The entries are filled by position: name, aliases, short usage, description, arguments, flags,
  // handler. Swapping two neighbouring texts would still compile. The aliases are distinct across
  // the table; report has none, and "r" already belongs to run. The one-letter option names are
  // separate from these, so "d" is dump as a command and duration as an option of load. Line
  // breaks inside report's description are followed by three spaces to indent the continuation
  // lines.
  app.commands = {
      {"fetch",
       {"f"},
       "Fetch URLs in .har",
       "fetch all URLs found in HAR file, saving all objects in an output directory",
       "<.har file> <output dir>",
       {},
       std::move(handlers.fetch)},
      {"curl",
       {"c"},
       "Convert .har to curl",
       "convert all .har file entries to curl commands",
       "<.har file>",
       {},
       std::move(handlers.curl)},
      {"run",
       {"r"},
       "Run .har file",
       "execute all requests in .har file",
       "<.har file>",
       {},
       std::move(handlers.run)},
      {"validate",
       {"v"},
       "Validate .har file",
       "validates the format of a .har file",
       "<.har file>",
       {strict},
       std::move(handlers.validate)},
      {"dump",
       {"d"},
       "Dump .har file",
       "print all HTTP requests in .har file",
       "<.har file>",
       {},
       std::move(handlers.dump)},
      {"load",
       {"l"},
       "Load test .har file",
       "runs all requests in sequence, concurrently",
       "<.har file>",
       {workers, duration, influx},
       std::move(handlers.load)},
      {"report",
       {},
       "Report a load test's results",
       "reads the results of a load test back from InfluxDB and shows, per URL and\n"
       "   in all, requests, failures, status codes, latency percentiles and rates.\n"
       "   Without --from it reports the latest test: going back from the newest\n"
       "   point, every point up to the first silence of more than 5 seconds.\n"
       "   Latency runs from each request's start to its end; percentiles are exact\n"
       "   up to 2,048 requests a row and within 0.4% beyond.\n"
       "   Exit status: 0; 1 when the results cannot be read; 99 when a --fail-if\n"
       "   condition holds.",
       "",
       {influx, TextFlag({"from"}, "Start of the window: an RFC 3339 time or a span back from "
                                   "now such as 15m (default: the latest test)"),
        TextFlag({"to"}, "End of the window, in the same forms (default: now)"),
        SwitchFlag({"json"}, "Print the figures as one JSON document"),
        TextFlag({"html"}, "Also write a page with charts to this file"),
        ListFlag({"fail-if"}, "Fail (status 99) when this holds: 'p99>250ms', "
                              "'failures>1%', 'p90@URL>100ms', 'max@*>2s'; repeatable")},
       std::move(handlers.report)},
  };
  return app;
}

}  // namespace velmic::cli
