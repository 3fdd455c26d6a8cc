// The velmic front end: the handlers that open the archive and call the
// command bodies, and the program entry.  The application description and
// the command table are in cli/velmic_app.h.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cli/app.h"
#include "cli/reader.h"
#include "cli/velmic_app.h"
#include "commands/curl.h"
#include "commands/dump.h"
#include "commands/fetch.h"
#include "commands/load.h"
#include "commands/run.h"
#include "commands/validate.h"
#include "log/log.h"
#include "net/url.h"

namespace velmic {

namespace {

std::string HarName(const cli::Context& ctx) { return ctx.args.empty() ? "" : ctx.args[0]; }

// Opens the archive or ends the process; the reason of the failure is not
// shown.
int OpenOrDie(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) log::Fatal("Cannot open file: ", name);
  return fd;
}

// The URL text with the password of a "user:password@" part replaced, for
// texts that did not parse as a URL and so cannot be redacted as one.
std::string HidePassword(const std::string& text) {
  size_t scheme_end = text.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t auth_end = text.find_first_of("/?#", start);
  if (auth_end == std::string::npos) auth_end = text.size();
  size_t at = text.rfind('@', auth_end);
  if (at == std::string::npos || at < start) return text;
  size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "xxxxx" + text.substr(at);
}

// The handler of the commands that take only the archive.
template <typename Body>
cli::Action FileCommand(const char* what, Body body) {
  return [what, body](const cli::Context& ctx) {
    const std::string name = HarName(ctx);
    log::Info(what, name);
    UniqueFd file(OpenOrDie(name));
    auto reader = cli::newReader(file.fd(), name);
    body(*reader, ctx.out);
    return 0;
  };
}

int LoadHandler(const cli::Context& ctx) {
  if (ctx.global.Switch("debug")) {
    log::Info("Setting debug log level");
    log::SetLevel(log::Level::kDebug);
  }
  const std::string name = HarName(ctx);
  if (name.empty()) log::Fatal("Must supply a .har file");
  log::Info("load test .har file: ", name);
  UniqueFd file(OpenOrDie(name));
  auto reader = cli::newReader(file.fd(), name);

  const int64_t workers = ctx.command.Int("workers");
  // The option's own check keeps seconds * 1e9 within int64.
  const std::chrono::nanoseconds duration(ctx.command.Int("duration") * cli::kNanosPerSecond);
  const std::string url_text = ctx.command.Text("influxurl");
  net::URL url;
  if (!url_text.empty()) {
    Result<net::URL> parsed = net::Parse(url_text);
    if (!parsed.ok()) log::Fatal("Invalid InfluxDB URL: ", HidePassword(url_text));
    url = parsed.value;
  }
  return commands::LoadExitStatus(commands::LoadTest(*reader, workers, duration, url, ctx.out));
}

}  // namespace

cli::Handlers MakeHandlers() {
  cli::Handlers h;
  // Only the archive is read; the "<output dir>" word is accepted and not
  // used, Fetch chooses its own directory.
  h.fetch = FileCommand("fetch .har file: ",
                        [](Reader& r, std::ostream& out) { (void)commands::Fetch(r, out); });
  // The text ToCurl would return, written as it is made, then a newline.
  h.curl = FileCommand("curl .har file: ", [](Reader& r, std::ostream& out) {
    (void)commands::WriteCurl(r, out);
    out << "\n";
  });
  h.run = FileCommand("run .har file: ",
                      [](Reader& r, std::ostream& out) { (void)commands::Run(r, out); });
  h.validate = FileCommand("validate .har file: ",
                           [](Reader& r, std::ostream& out) { (void)commands::Validate(r, out); });
  h.dump =
      FileCommand("dump .har file: ", [](Reader& r, std::ostream& out) { commands::Dump(r, out); });
  h.load = LoadHandler;
  return h;
}

}  // namespace velmic

int main(int argc, char** argv) {
  // Standard output carries whole listings; a large buffer, flushed once at
  // the end (or by the log's fatal exit), keeps them from costing a write(2)
  // per line.
  std::ios::sync_with_stdio(false);
  static char out_buffer[1 << 16];
  std::cout.rdbuf()->pubsetbuf(out_buffer, sizeof out_buffer);

  velmic::log::SetLevel(velmic::log::Level::kInfo);
  const velmic::cli::App app = velmic::cli::VelmicApp(velmic::MakeHandlers());
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = velmic::cli::RunApp(app, args, std::cout, std::cerr);

  std::cout.flush();
  std::fflush(stdout);
  // The load test leaves its workers and writer threads running on purpose:
  // the process ends when the handler returns.  Returning from main would run
  // static destructors (libcurl's, the log's, iostreams') while those threads
  // still use them, so the process ends here without them.
  std::_Exit(status);
}
