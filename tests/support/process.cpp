/*
 * Starts programs for tests in two ways that share their fork and exec steps. RunProcess feeds
 * stdin, collects both outputs through pipes or pseudo-terminals and returns once the child is
 * reaped. ChildProcess leaves the program running with its output going to files, to be polled,
 * waited for or stopped. Both build an ExecPlan before fork and hand it to ExecChild in the child.
 * Directories from MakeTempDir are kept in one mutex-guarded list that an exit handler empties.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"

extern char** environ;

namespace velmic::testing {

namespace {

// O_CLOEXEC is set in the same call that creates the pipe, so a child forked by another thread at
// that moment cannot carry an end through exec. A stray write end would hold back end of file.
bool MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Death by a signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Everything the child needs, prepared before fork: between fork and exec
// only async-signal-safe calls are allowed (other test threads may hold the
// allocator's lock).
struct ExecPlan {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Null-terminated pointer lists for execve, pointing into args and env. Growing those vectors
  // afterwards, or copying the plan, would leave the pointers aimed at the old strings.
  std::vector<char*> argv_ptrs;
  std::vector<char*> env_ptrs;
  std::string cwd;
};

// Does in the parent the PATH lookup that execve does not do, using the child's environment rather
// than the test's. An empty PATH component means the current directory. A name found nowhere is
// returned unchanged, so that execve fails and the failure is reported from there.
std::string SearchPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path_var = e.substr(5);
  }
  std::stringstream ss(path_var);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

ExecPlan MakePlan(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ExecPlan plan;
  // Compares whole names: "PATH=/x" yields "PATH", so unsetting PATH leaves a variable such as
  // PATH_EXTRA alone.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = name_of(entry);
    bool drop = false;
    for (const std::string& u : opts.unset_env) drop = drop || u == name;
    // An inherited variable that opts.env sets again is dropped, so the child sees one value. A
    // name in both lists ends up set, because opts.env is appended afterwards.
    for (const std::string& o : opts.env) drop = drop || name_of(o) == name;
    if (!drop) plan.env.push_back(entry);
  }
  for (const std::string& o : opts.env) plan.env.push_back(o);
  plan.args = argv;
  plan.path = argv.empty() ? "" : SearchPath(argv[0], plan.env);
  plan.cwd = opts.cwd;
  // Taken only now that both vectors are complete, since a later push_back could move the strings.
  for (std::string& a : plan.args) plan.argv_ptrs.push_back(a.data());
  plan.argv_ptrs.push_back(nullptr);
  for (std::string& e : plan.env) plan.env_ptrs.push_back(e.data());
  plan.env_ptrs.push_back(nullptr);
  return plan;
}

// In the child: puts `fd` at `target` (or /dev/null when fd < 0), changes
// directory, restores default signal handling and executes.  Never returns.
// On failure a byte is written to `status_fd` (when >= 0) before exiting 127.
[[noreturn]] void ExecChild(const ExecPlan& plan, int in_fd, int out_fd, int err_fd,
                            int status_fd = -1) {
  // The status byte lets ChildProcess::Start tell a failed setup from a program that itself exits
  // with 127. _exit skips the exit handlers; running RemoveTempDirs in the child would delete the
  // directories of the test process.
  auto fail = [status_fd](const char* msg, size_t len) {
    if (status_fd >= 0) (void)!::write(status_fd, "x", 1);
    (void)!::write(2, msg, len);
    ::_exit(127);
  };
  int fds[3] = {in_fd, out_fd, err_fd};
  // Move the descriptors above 2 first, so dup2 below cannot clobber one that
  // already sits at a low number.
  for (int& fd : fds) {
    // Picks the lowest free number from 3 up. The copy closes on exec, while the dup2 results at 0
    // to 2 do not carry that flag and stay open for the program.
    if (fd >= 0 && fd <= 2) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = fds[target];
    // ChildProcess::Start passes -1 for stdin, so its programs read end of file at once.
    if (fd < 0) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0 || ::dup2(fd, target) < 0) {
      static const char kMsg[] = "process runner: cannot set up descriptors\n";
      fail(kMsg, sizeof kMsg - 1);
    }
  }
  // Ignored signals stay ignored across exec; the test process may ignore
  // SIGPIPE, the program under test must not inherit that.
  ::signal(SIGPIPE, SIG_DFL);
  // The signal mask also survives exec. If the forking thread had SIGTERM blocked, the program
  // would otherwise start that way and not react to Stop's first signal.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) {
    static const char kMsg[] = "process runner: cannot change directory\n";
    fail(kMsg, sizeof kMsg - 1);
  }
  ::execve(plan.path.c_str(), plan.argv_ptrs.data(), plan.env_ptrs.data());
  // Reached only when execve fails. RunProcess searches stderr for this text, so the two strings
  // must stay in step.
  static const char kMsg[] = "process runner: cannot execute program\n";
  fail(kMsg, sizeof kMsg - 1);
  ::_exit(127);
}

// With SIGPIPE ignored, writing to a child that has closed its stdin fails with EPIPE instead of
// killing the test process. The setting is process-wide and is made once.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Opens a pseudo-terminal pair with output processing off (no "\n" to
// "\r\n"), so what the child writes reads back unchanged.
bool OpenPty(UniqueFd& master, UniqueFd& slave) {
  // O_NOCTTY, here and on the other side, keeps the terminal from becoming the controlling
  // terminal of the test process.
  master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.fd() < 0) return false;
  if (::grantpt(master.fd()) != 0 || ::unlockpt(master.fd()) != 0) return false;
  char name[128];
  if (::ptsname_r(master.fd(), name, sizeof name) != 0) return false;
  slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.fd() < 0) return false;
  termios t;
  if (::tcgetattr(slave.fd(), &t) != 0) return false;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return ::tcsetattr(slave.fd(), TCSANOW, &t) == 0;
}

// Guards temp_dirs. The list is reached through a pointer and never deleted, so no static
// destructor can destroy it before RemoveTempDirs runs.
std::mutex temp_mu;
std::vector<std::string>* temp_dirs = nullptr;

// Owners such as Nginx may have deleted their directory already; remove_all does not treat a
// missing path as an error.
void RemoveTempDirs() {
  std::lock_guard<std::mutex> lock(temp_mu);
  if (!temp_dirs) return;
  for (const std::string& d : *temp_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  temp_dirs->clear();
}

// Gives "" quietly for a file that cannot be opened, whereas ReadFile adds a gtest failure.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Serves stdin and both outputs from one poll loop, because a child blocked on a full output pipe
// would never get round to reading its input. The loop lasts until the descriptors are closed, so
// a grandchild that keeps an output open prolongs it up to the timeout. Setup failures add a gtest
// failure and return the default result.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "RunProcess: empty argv";
    return result;
  }
  IgnoreSigpipeOnce();
  ExecPlan plan = MakePlan(argv, opts);

  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  bool ok = MakePipe(in_r, in_w) &&
            (opts.stdout_is_pty ? OpenPty(out_r, out_w) : MakePipe(out_r, out_w));
  ok = ok && (opts.stderr_is_pty ? OpenPty(err_r, err_w) : MakePipe(err_r, err_w));
  if (!ok) {
    ADD_FAILURE() << "RunProcess: cannot create pipes: " << std::strerror(errno);
    return result;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "RunProcess: fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    if (opts.stderr_is_pty || opts.stdout_is_pty) {
      // A session of its own with the terminal as controlling terminal, the
      // way a shell would run the program.
      ::setsid();
      ::ioctl(opts.stderr_is_pty ? err_w.fd() : out_w.fd(), TIOCSCTTY, 0);
    }
    ExecChild(plan, in_r.fd(), out_w.fd(), err_w.fd());
  }
  // The parent gives up its copies of the child's ends. While it held out_w or err_w, the matching
  // read end would never report end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ::fcntl(in_w.fd(), F_SETFL, O_NONBLOCK);
  // Counts the bytes the child has taken so far. The pipe is non-blocking, so a large input goes
  // out in pieces while output is still being drained.
  size_t stdin_pos = 0;
  // With nothing to send, closing now gives the child end of file straight away.
  if (opts.stdin_data.empty()) in_w.reset();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool timed_out = false;
  char buf[65536];
  while (out_r.fd() >= 0 || err_r.fd() >= 0 || in_w.fd() >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    // Closed descriptors are left out, so positions shift: with stdout closed, stderr takes slot 0
    // and stdin slot 1. An index of -1 marks one that is not polled this round.
    if (out_r.fd() >= 0) fds[out_i = n++] = {out_r.fd(), POLLIN, 0};
    if (err_r.fd() >= 0) fds[err_i = n++] = {err_r.fd(), POLLIN, 0};
    if (in_w.fd() >= 0) fds[in_i = n++] = {in_w.fd(), POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "RunProcess: poll: " << std::strerror(errno);
      break;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
      // Tests for any event, not just POLLIN: a hang-up may arrive alone, and only the read that
      // follows closes the descriptor. Otherwise poll would keep returning at once.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.fd(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of output; a pseudo-terminal reports EIO once the last
        // holder of its other side has gone.
        fd.reset();
      }
    };
    drain(out_i, out_r, result.out);
    drain(err_i, err_r, result.err);
    // If the child has closed its stdin, the write fails with EPIPE and the pipe is dropped. Input
    // left unread is not reported as a failure.
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t put = ::write(in_w.fd(), opts.stdin_data.data() + stdin_pos,
                            opts.stdin_data.size() - stdin_pos);
      if (put > 0) stdin_pos += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || stdin_pos == opts.stdin_data.size()) {
        in_w.reset();
      }
    }
  }

  // The kill must come before waitpid, which would otherwise block on a child that hangs.
  if (timed_out) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "RunProcess: " << argv[0] << " still running after " << opts.timeout_seconds
                  << " s; killed";
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = DecodeStatus(wstatus);
  // A program may exit with 127 by itself, so the message from ExecChild is required as well.
  if (result.status == 127 &&
      result.err.find("process runner: cannot execute program") != std::string::npos) {
    ADD_FAILURE() << "RunProcess: cannot execute " << plan.path;
  }
  return result;
}

std::string VelmicBinary() { return VELMIC_BINARY; }

ProcessResult RunVelmic(const std::vector<std::string>& args, const ProcessOptions& opts) {
  std::vector<std::string> argv{VelmicBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, opts);
}

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmic-test-XXXXXX";
  // mkdtemp replaces the X's inside `pattern`, which afterwards holds the real path. An empty
  // TMPDIR counts as unset.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "MakeTempDir: " << pattern << ": " << std::strerror(errno);
    return "";
  }
  std::lock_guard<std::mutex> lock(temp_mu);
  // The exit handler is registered together with the creation of the list, hence only once.
  if (!temp_dirs) {
    temp_dirs = new std::vector<std::string>();  // lives until exit, used by atexit
    std::atexit(RemoveTempDirs);
  }
  temp_dirs->push_back(pattern);
  return pattern;
}

std::string WriteFile(const std::string& dir, const std::string& name, std::string_view content) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closed before the check, so an error while flushing the last bytes is noticed too.
  out.close();
  if (!out) ADD_FAILURE() << "WriteFile: cannot write " << path;
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "ReadFile: cannot open " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- ChildProcess ------------------------------------------------------------

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                         const ProcessOptions& opts) {
  Result<ChildProcess> r;
  if (argv.empty()) {
    r.error = Error("ChildProcess::Start: empty argv");
    return r;
  }
  ExecPlan plan = MakePlan(argv, opts);
  std::string dir = MakeTempDir();
  if (dir.empty()) {
    r.error = Error("ChildProcess::Start: no temporary directory");
    return r;
  }
  // Output goes to files rather than pipes, so the child cannot stall on a full pipe while nobody
  // reads, and the text can be read again and again.
  UniqueFd out(::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd err(::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The child writes 'x' here only when exec fails; a successful exec closes
  // it (close-on-exec), so reading it tells whether the program started.
  UniqueFd status_r, status_w;
  if (out.fd() < 0 || err.fd() < 0 || !MakePipe(status_r, status_w)) {
    r.error = Error(std::string("ChildProcess::Start: ") + std::strerror(errno));
    return r;
  }
  // Parent and child both call setpgid, so the group exists whichever of them runs first.
  pid_t pid = ::fork();
  if (pid < 0) {
    r.error = Error(std::string("ChildProcess::Start: fork: ") + std::strerror(errno));
    return r;
  }
  if (pid == 0) {
    // Own process group, so Stop reaches the program's children too.
    ::setpgid(0, 0);
    ExecChild(plan, -1, out.fd(), err.fd(), status_w.fd());
  }
  ::setpgid(pid, pid);
  // While the parent kept its own write end, the read below would never see end of file after a
  // successful exec.
  status_w.reset();
  char c;
  ssize_t got;
  // Blocks until exec has succeeded (0 bytes) or setup has failed (1 byte).
  while ((got = ::read(status_r.fd(), &c, 1)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    // Reaps the failed child so that no zombie remains.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.error = Error("ChildProcess::Start: cannot execute " + plan.path);
    return r;
  }
  // Set only once exec is confirmed, so an error result owns no process.
  r.value.pid_ = pid;
  r.value.dir_ = dir;
  return r;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), dir_(std::move(other.dir_)) {
  // The source gives up the process; otherwise its destructor would stop a program that now
  // belongs to this object.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped and reaped before pid_ is overwritten and its number
    // lost. The self-assignment test keeps an object from stopping its own program.
    Stop();
    pid_ = other.pid_;
    status_ = other.status_;
    dir_ = std::move(other.dir_);
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Stop(); }

std::string ChildProcess::ReadStdout() const {
  return dir_.empty() ? "" : ReadWholeFile(dir_ + "/stdout");
}

std::string ChildProcess::ReadStderr() const {
  return dir_.empty() ? "" : ReadWholeFile(dir_ + "/stderr");
}

// Checks the output before the clock, so a timeout of 0 still gets one look. The whole file is
// read each round, so text that arrives in several writes is found.
bool ChildProcess::WaitForOutput(std::string_view text, bool from_stderr, int timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (true) {
    std::string got = from_stderr ? ReadStderr() : ReadStdout();
    if (got.find(text) != std::string::npos) return true;
    if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return false;
    int wstatus;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      // Ended: keep the status for Wait/Stop, but look once more at the output.
      status_ = DecodeStatus(wstatus);
      pid_ = -1;
      got = from_stderr ? ReadStderr() : ReadStdout();
      return got.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns -1 while the program is still running; a timeout of 0 is therefore a plain poll, as both
// servers use it during startup. Once the child is reaped, pid_ is -1 and later calls return the
// stored status.
int ChildProcess::Wait(int timeout_seconds) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (true) {
    int wstatus;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(wstatus);
      pid_ = -1;
      return status_;
    }
    // An error other than EINTR means there is no child left to wait for, so waiting longer would
    // be pointless.
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::Stop() {
  // Also keeps the signals below from going astray: negating a pid_ of -1 would address process 1.
  // A second Stop just returns the stored status.
  if (pid_ <= 0) return status_;
  ::kill(-pid_, SIGTERM);
  // The program gets five seconds to end on SIGTERM. Once Wait has reaped it, no further signal
  // may be sent, because its number can be reused.
  if (Wait(5) != -1) return status_;
  ::kill(-pid_, SIGKILL);
  int wstatus = 0;
  // Waits without a limit, which SIGKILL makes reasonable since it cannot be caught or ignored.
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  status_ = DecodeStatus(wstatus);
  pid_ = -1;
  return status_;
}

}  // namespace velmic::testing
