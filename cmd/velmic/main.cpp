// The velmic front end: the handlers that open the archive and call the
// command bodies, and the program entry.  The application description and
// the command table are in cli/velmic_app.h.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cli/app.h"
#include "cli/reader.h"
#include "cli/terminal_out.h"
#include "cli/velmic_app.h"
#include "commands/curl.h"
#include "commands/dump.h"
#include "commands/fetch.h"
#include "commands/load.h"
#include "commands/report.h"
#include "commands/run.h"
#include "commands/validate.h"
#include "influxdb/client.h"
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

// The exit status of a command that ran but logged a failure: an archive
// that could not be read to its end, a request that failed, an archive of
// another version.
constexpr int kFailedStatus = 1;

// The handler of the commands that take only the archive.  `body` returns
// the command's error: empty when nothing failed.
template <typename Body>
cli::Action FileCommand(const char* what, Body body) {
  return [what, body](const cli::Context& ctx) {
    const std::string name = HarName(ctx);
    log::Info(what, name);
    UniqueFd file(OpenOrDie(name));
    auto reader = cli::newReader(file.fd(), name);
    const Error err = body(*reader, ctx.out);
    return err ? kFailedStatus : 0;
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
    if (!parsed.ok()) log::Fatal("Invalid InfluxDB URL: ", influxdb::HidePassword(url_text));
    url = parsed.value;
  }
  return commands::LoadExitStatus(commands::LoadTest(*reader, workers, duration, url, ctx.out));
}

// Memory set aside at start and given back when an allocation fails, so that
// the error line can still be formatted and written.  Large enough to be
// mapped on its own, so freeing it returns address space too.
constexpr size_t kReserveBytes = 1 << 20;
std::atomic<void*> memory_reserve{nullptr};
thread_local bool in_out_of_memory = false;

// The new-handler: an allocation failed.  Ends the process with the log's
// fatal line (status 1) instead of an abort; what standard output already
// holds is flushed.  Never returns, so operator new never throws.
void OutOfMemory() {
  if (in_out_of_memory) {
    // Even the reserve did not suffice: no allocation at all from here on.
    static constexpr char kLine[] = "velmic: out of memory\n";
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::_Exit(1);
  }
  in_out_of_memory = true;
  void* reserve = memory_reserve.exchange(nullptr);
  if (reserve == nullptr) {
    // Another thread is writing the line and ending the process.
    for (;;) ::pause();
  }
  std::free(reserve);
  log::Fatal("out of memory");
}

void PrepareForOutOfMemory() {
  void* reserve = std::malloc(kReserveBytes);
  // Touched, so that it is really there when it is needed.
  if (reserve) std::memset(reserve, 0, kReserveBytes);
  memory_reserve.store(reserve);
  std::set_new_handler(OutOfMemory);
}

int ReportHandler(const cli::Context& ctx) {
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
      return cli::kUsageErrorStatus;
    }
    o.thresholds.push_back(std::move(t.value));
  }
  return commands::Report(o, ctx.out, ctx.err);
}

}  // namespace

cli::Handlers MakeHandlers() {
  cli::Handlers h;
  // Only the archive is read; the "<output dir>" word is accepted and not
  // used, Fetch chooses its own directory.
  h.fetch = FileCommand("fetch .har file: ",
                        [](Reader& r, std::ostream& out) { return commands::Fetch(r, out); });
  // The text ToCurl would return, written as it is made, then a newline.
  h.curl = FileCommand("curl .har file: ", [](Reader& r, std::ostream& out) {
    Error err = commands::WriteCurl(r, out);
    out << "\n";
    return err;
  });
  h.run = FileCommand("run .har file: ",
                      [](Reader& r, std::ostream& out) { return commands::Run(r, out); });
  h.validate = FileCommand("validate .har file: ", [](Reader& r, std::ostream& out) {
    return commands::Validate(r, out).second;
  });
  // --strict: the whole format; any violation is a failure (status 1).
  h.validate = [plain = std::move(h.validate),
                strict = FileCommand("validate .har file: ", [](Reader& r, std::ostream& out) {
                  return commands::ValidateStrict(r, out).first
                             ? Error()
                             : Error("the archive breaks the HAR 1.2 format");
                })](const cli::Context& ctx) {
    return ctx.command.Switch("strict") ? strict(ctx) : plain(ctx);
  };
  h.dump = FileCommand("dump .har file: ",
                       [](Reader& r, std::ostream& out) { return commands::Dump(r, out); });
  h.load = LoadHandler;
  h.report = ReportHandler;
  return h;
}

}  // namespace velmic

int main(int argc, char** argv) {
  velmic::PrepareForOutOfMemory();
  // Standard output carries whole listings; a large buffer, flushed once at
  // the end (or by the log's fatal exit), keeps them from costing a write(2)
  // per line.
  std::ios::sync_with_stdio(false);
  static char out_buffer[1 << 16];
  std::cout.rdbuf()->pubsetbuf(out_buffer, sizeof out_buffer);
  // On a terminal, archive bytes are shown escaped rather than obeyed; a
  // file or a pipe gets them as they are.
  if (::isatty(STDOUT_FILENO) == 1) {
    static velmic::cli::TerminalSafeBuf terminal_out(std::cout.rdbuf());
    std::cout.rdbuf(&terminal_out);
  }

  velmic::log::SetLevel(velmic::log::Level::kInfo);
  const velmic::cli::App app = velmic::cli::VelmicApp(velmic::MakeHandlers());
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  try {
    status = velmic::cli::RunApp(app, args, std::cout, std::cerr);
  } catch (const std::bad_alloc&) {
    // Not from operator new (the new-handler never returns), but a library
    // may still throw it.
    velmic::log::Fatal("out of memory");
  }

  std::cout.flush();
  std::fflush(stdout);
  // The load test leaves its workers and writer threads running on purpose:
  // the process ends when the handler returns.  Returning from main would run
  // static destructors (libcurl's, the log's, iostreams') while those threads
  // still use them, so the process ends here without them.
  std::_Exit(status);
}
