#include "log/log.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/io.h"
#include "base/quote.h"
#include "base/terminal_text.h"

namespace velmic::log {

namespace {

constexpr const char* kNames[] = {"panic", "fatal", "error", "warning", "info", "debug"};
constexpr const char* kShortNames[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU"};
constexpr int kColours[] = {31, 31, 31, 33, 34, 37};
constexpr size_t kMessageWidth = 44;

struct State {
  std::mutex mu;
  Setup setup;  // guarded by mu
  // Written under mu so a change is ordered with the lines around it; read
  // without it so that a dropped debug line costs no lock.
  std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
  // The status line shown below the log on a terminal; "" when none.
  std::string status;  // guarded by mu
};

State& GetState() {
  static State* state = [] {
    auto* s = new State();  // never destroyed: threads may log during exit
    s->setup = DefaultSetup();
    return s;
  }();
  return *state;
}

// The start time and the terminal test are taken when the program starts, not
// at the first line.
[[maybe_unused]] const bool kNotedAtStart = (GetState(), true);

bool ValueNeedsQuoting(std::string_view v) {
  for (char c : v) {
    bool bare = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    if (!bare) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (ValueNeedsQuoting(v)) {
    AppendQuoted(out, v);
  } else {
    out += v;
  }
}

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point at) {
  auto secs = std::chrono::floor<std::chrono::seconds>(at);
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  out += buf;
}

// Back to the start of the line and erase it.
constexpr const char* kClearLine = "\r\x1b[K";

}  // namespace

Setup DefaultSetup() {
  Setup s;
  termios t;
  s.terminal = ::tcgetattr(2, &t) == 0;
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  s.colour = !(no_colour != nullptr && *no_colour != '\0') &&
             !(term != nullptr && std::strcmp(term, "dumb") == 0);
  s.start = std::chrono::system_clock::now();
  s.now = [] { return std::chrono::system_clock::now(); };
  s.fd = 2;
  s.fail_fd = 2;
  return s;
}

void SetLevel(Level level) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  st.threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() {
  return static_cast<Level>(GetState().threshold.load(std::memory_order_relaxed));
}

bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

std::string FormatLine(const Setup& setup, Level level, std::string_view message,
                       std::chrono::system_clock::time_point at) {
  const int idx = static_cast<int>(level);
  std::string line;
  line.reserve(message.size() + 64);
  if (setup.terminal) {
    long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - setup.start).count();
    char head[64];
    if (setup.colour) {
      std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", kColours[idx],
                    kShortNames[idx], elapsed);
    } else {
      std::snprintf(head, sizeof head, "%s[%04lld] ", kShortNames[idx], elapsed);
    }
    line += head;
    // Messages carry text from outside (a server's error, a URL): a terminal
    // shows its controls, never obeys them.  The other format quotes.
    const std::string shown = TerminalText(message);
    line += shown;
    size_t width = RuneCount(shown);
    if (width < kMessageWidth) line.append(kMessageWidth - width, ' ');
    line += " \n";
    return line;
  }
  line += "time=";
  std::string when;
  AppendRfc3339(when, at);
  AppendValue(line, when);
  line += " level=";
  AppendValue(line, kNames[idx]);
  line += ' ';
  if (!message.empty()) {
    line += "msg=";
    AppendValue(line, message);
    line += ' ';
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  State& st = GetState();
  std::unique_lock<std::mutex> lock(st.mu);
  // The clock is read under the lock so that lines appear in time order.
  std::string line = FormatLine(st.setup, level, message, st.setup.now());
  if (!st.status.empty()) {
    // The status line is taken off, the log line takes its place, and the
    // status comes back below it: one write, so the screen never shows a
    // half-drawn state.
    line.insert(0, kClearLine);
    line += st.status;
  }
  int err = WriteAll(st.setup.fd, line);
  if (err != 0) {
    std::string note = "Failed to write to log, write /dev/stderr: " + ErrnoText(err) + "\n";
    (void)WriteAll(st.setup.fail_fd, note);
  }
}

void SetStatus(std::string_view text) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.setup.terminal) return;
  if (!text.empty() && !Enabled(Level::kInfo)) return;
  if (text.empty() && st.status.empty()) return;
  st.status.assign(text);
  std::string out(kClearLine);
  out += st.status;
  (void)WriteAll(st.setup.fd, out);
}

bool OnTerminal() {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.setup.terminal;
}

void WriteRaw(std::string_view text) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  std::string out;
  if (!st.status.empty()) {
    out = kClearLine;
    st.status.clear();
  }
  out += text;
  (void)WriteAll(st.setup.fd, out);
}

size_t TerminalColumns() {
  struct winsize ws {};
  if (::ioctl(GetState().setup.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void Exit(int status) {
  {
    // A status line would outlive the process on the screen.  try_lock: the
    // process may be ending from a thread that holds the lock no longer, or
    // from one that another blocked; it must end either way.
    State& st = GetState();
    std::unique_lock<std::mutex> lock(st.mu, std::try_to_lock);
    if (lock.owns_lock() && !st.status.empty()) {
      (void)WriteAll(st.setup.fd, kClearLine);
      st.status.clear();
    }
  }
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(status);
}

void ResetForTest(Setup setup) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.mu);
  if (!setup.now) setup.now = [] { return std::chrono::system_clock::now(); };
  st.setup = std::move(setup);
  st.threshold.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
}

namespace internal {

void AppendOperand(std::string& out, std::string_view v) { out += v; }
void AppendOperand(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendOperand(std::string& out, long long v) { out += std::to_string(v); }
void AppendOperand(std::string& out, unsigned long long v) { out += std::to_string(v); }
void AppendOperand(std::string& out, double v) { AppendFloat(out, v); }
void AppendOperand(std::string& out, float v) { AppendFloat(out, v); }
void AppendOperand(std::string& out, const ::velmic::Error& v) { out += v.message(); }

std::string Vsprintf(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace internal

void Infof(const char* format, ...) {
  if (!Enabled(Level::kInfo)) return;
  va_list ap;
  va_start(ap, format);
  std::string m = internal::Vsprintf(format, ap);
  va_end(ap);
  Write(Level::kInfo, m);
}

void Errorf(const char* format, ...) {
  if (!Enabled(Level::kError)) return;
  va_list ap;
  va_start(ap, format);
  std::string m = internal::Vsprintf(format, ap);
  va_end(ap);
  Write(Level::kError, m);
}

}  // namespace velmic::log
