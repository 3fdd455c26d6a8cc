// The velmic program entry: the memory kept for the out-of-memory line, the
// buffered standard output, and the application of velmic_app.h run over the
// arguments.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/terminal_out.h"
#include "log/log.h"
#include "velmic/velmic_app.h"

namespace velmic {

namespace {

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
  // Left untouched: what an allocation runs out of is address space (the
  // memory limit), which freeing the mapping gives back; filling it would
  // only cost every start 256 page faults.
  memory_reserve.store(std::malloc(kReserveBytes));
  std::set_new_handler(OutOfMemory);
}

}  // namespace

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
  const velmic::cli::App app = velmic::cli::VelmicApp();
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
  // Ended without static destructors: the load test leaves threads running
  // that still use them (commands/load.h says which and why).
  std::_Exit(status);
}
