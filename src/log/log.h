// The process-wide diagnostic log, written to standard error.
//
// Thread-safe: a line is formatted by the calling thread and written with a
// single write(2) under the log's lock, so lines of concurrent threads never
// interleave.
//
// Two ways of building a message:
//  - plain calls (Debug, Info, Warning, Error, FatalLine, Fatal): the operands in
//    their default text form, one after the other, with one blank between two
//    adjacent operands only when neither of them is text (std::string,
//    std::string_view, const char*).  So Info("run .har file: ", name) gives
//    the text directly followed by the name, and Info(3, err) gives "3 " and
//    the error's message.
//  - formatted calls (Infof, Errorf): printf-style.
// Default text forms: text as it is; integers in decimal; bool as true/false;
// floating point in the shortest form that reads back, with an exponent
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6,
// and "+Inf", "-Inf", "NaN"; velmic::Error as its message (empty when there
// is no error).
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace velmic::log {

enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug };

// Lines less severe than the threshold are dropped.  The threshold is kInfo
// from the start of the process.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Writes one line at `level` with an already built message, unless the level
// is below the threshold.  On a terminal the message's controls are shown as
// \xHH (TerminalEscaper's rule), and its padding counts what is shown.  Does
// not end the process, whatever the level (the fatal calls below do that).
// When the write fails, "Failed to write to log, " and the error are written
// to standard error and the program goes on.
void Write(Level level, std::string_view message);

// The status line: one line kept below the log lines on a terminal (stderr),
// redrawn by each call and kept in place under every log line written after
// it.  `text` must fit the terminal's width (TerminalColumns) and hold no
// line break.  An empty text takes the line off the screen.  Does nothing
// when standard error is not a terminal, so pipes and files never see it,
// and while info lines are dropped (the status line is information too).
void SetStatus(std::string_view text);

// The width of the terminal on standard error; 80 when it cannot be told.
size_t TerminalColumns();

// Whether standard error is a terminal (the log writes its terminal format
// and can show a status line).
bool OnTerminal();

// Writes `text` to standard error as it is, in order with the log lines and
// below none of them: a status line shown is taken off first.
void WriteRaw(std::string_view text);

// Ends the process with `status` at once, after flushing standard output
// (std::cout and C stdio) so that nothing already printed is lost.  No
// clean-up, no static destructors; other threads are cut off.
[[noreturn]] void Exit(int status);

namespace internal {

template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

void AppendOperand(std::string& out, std::string_view v);
void AppendOperand(std::string& out, bool v);
void AppendOperand(std::string& out, long long v);
void AppendOperand(std::string& out, unsigned long long v);
void AppendOperand(std::string& out, double v);
void AppendOperand(std::string& out, float v);
void AppendOperand(std::string& out, const ::velmic::Error& v);

template <typename T>
void AppendAny(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    AppendOperand(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    AppendOperand(out, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendOperand(out, static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendOperand(out, static_cast<unsigned long long>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    AppendOperand(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendOperand(out, static_cast<double>(v));
  } else {
    AppendOperand(out, v);
  }
}

template <typename... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  (
      [&] {
        bool text = kIsText<A>;
        if (!first && !text && !prev_text) out += ' ';
        AppendAny(out, args);
        prev_text = text;
        first = false;
      }(),
      ...);
  return out;
}

std::string Vsprintf(const char* format, va_list ap);

}  // namespace internal

template <typename... A>
void Debug(const A&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, internal::Sprint(args...));
}
template <typename... A>
void Info(const A&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, internal::Sprint(args...));
}
template <typename... A>
void Warning(const A&... args) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, internal::Sprint(args...));
}
template <typename... A>
void Error(const A&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, internal::Sprint(args...));
}
// The line Fatal writes, without ending the process: for a command body
// that hands its failure back to the front end, which ends the process with
// the failure's status once the body has returned.
template <typename... A>
void FatalLine(const A&... args) {
  Write(Level::kFatal, internal::Sprint(args...));
}
template <typename... A>
[[noreturn]] void Fatal(const A&... args) {
  FatalLine(args...);
  Exit(1);
}

void Infof(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- For tests ---------------------------------------------------------------

// What the log notes once at start.  Tests replace it to get deterministic
// lines; `now` gives the wall clock for the key=value format and the elapsed
// seconds for the terminal format.
struct Setup {
  bool terminal = false;  // whether standard error is a terminal
  // Whether the terminal format colours the level names: not when NO_COLOR
  // is set to anything but "" or TERM is "dumb".
  bool colour = true;
  std::chrono::system_clock::time_point start;
  std::function<std::chrono::system_clock::time_point()> now;
  int fd = 2;       // where lines go
  int fail_fd = 2;  // where the note about a failed write goes
};
// Replaces the setup and sets the threshold back to kInfo.  Not to be called
// while other threads log.
void ResetForTest(Setup setup);

// The setup a process starts with: the real terminal test of descriptor 2,
// the process start time and the system clock.
Setup DefaultSetup();

// Formats one line exactly as it would be written.
std::string FormatLine(const Setup& setup, Level level, std::string_view message,
                       std::chrono::system_clock::time_point at);

}  // namespace velmic::log
