// Running programs from tests: the built velmic binary for end-to-end tests,
// and helper programs (servers) in the background.
//
// Not for production code: failures to start a program are reported as
// gtest failures, and the helpers assume a POSIX system.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmic::testing {

struct ProcessOptions {
  std::vector<std::string> env;        // "NAME=value" added, or overriding
  std::vector<std::string> unset_env;  // names removed from the environment
  std::string cwd;                     // working directory; "" = the current one
  std::string stdin_data;              // fed to standard input, which is then closed
  // Standard error on a pseudo-terminal instead of a pipe, so the program
  // sees a terminal there (isatty(2) is true).  Output processing of the
  // terminal is turned off, so the bytes read back are exactly those written.
  bool stderr_is_pty = false;
  // The same for standard output (a pseudo-terminal of its own).
  bool stdout_is_pty = false;
  // After this long the child is killed (SIGKILL), the test fails, and the
  // status is 128+9.
  int timeout_seconds = 60;
};

struct ProcessResult {
  int status = -1;  // exit code, or 128+signal number when killed by a signal
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs argv[0] (searched in PATH when it has no '/') with the given arguments
// and waits for it to end, reading standard output and standard error
// concurrently so that large outputs cannot deadlock.  A program that cannot
// be started gives status 127 and a gtest failure.  Thread-safe.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// RunProcess of the built velmic binary (VELMIC_BINARY) with `args`.
ProcessResult RunVelmic(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// The path of the built velmic binary.
std::string VelmicBinary();

// Creates a fresh directory under $TMPDIR (or /tmp) and returns its path.  It
// and everything in it is removed when the test process exits normally.
std::string MakeTempDir();

// Writes `content` to dir/name (replacing it) and returns the path.  A failure
// is a gtest failure.
std::string WriteFile(const std::string& dir, const std::string& name, std::string_view content);

// Reads a whole file; "" with a gtest failure when it cannot be read.
std::string ReadFile(const std::string& path);

// A program running in the background, such as a server a test talks to.  Its
// standard input is /dev/null; its standard output and standard error go to
// files that can be read at any time.  Stopped when destroyed.
class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH when it has no '/').  opts.stdin_data,
  // opts.stderr_is_pty and opts.timeout_seconds are ignored.  Fails when the
  // program cannot be executed.
  static Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                    const ProcessOptions& opts = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // What the program has written so far.
  std::string ReadStdout() const;
  std::string ReadStderr() const;

  // Waits until standard output or standard error (whichever `from_stderr`
  // says) contains `text`, or the program ends, or `timeout_seconds` pass.
  // Returns whether the text appeared.
  bool WaitForOutput(std::string_view text, bool from_stderr = false, int timeout_seconds = 10);

  // Waits up to `timeout_seconds` for the program to end by itself.  Returns
  // its status (exit code or 128+signal), or -1 when it is still running.
  int Wait(int timeout_seconds);

  // Sends SIGTERM, waits up to 5 seconds, then SIGKILL.  Returns the status
  // (exit code or 128+signal); -1 when nothing was running.
  int Stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;  // holds the output files
};

}  // namespace velmic::testing
