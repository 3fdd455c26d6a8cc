// Placeholder implementation; replaced by the full log.
#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace velmic::log {

namespace {
std::mutex mu;
Level threshold = Level::kInfo;
const char* kNames[] = {"panic", "fatal", "error", "warning", "info", "debug"};
}  // namespace

void SetLevel(Level level) {
  std::lock_guard<std::mutex> lock(mu);
  threshold = level;
}
Level GetLevel() {
  std::lock_guard<std::mutex> lock(mu);
  return threshold;
}
bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

void Write(Level level, std::string_view message) {
  std::string line = "level=" + std::string(kNames[static_cast<int>(level)]) + " msg=\"" +
                     std::string(message) + "\" \n";
  std::lock_guard<std::mutex> lock(mu);
  (void)!::write(2, line.data(), line.size());
}

void Exit(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(status);
}

namespace internal {
void AppendOperand(std::string& out, std::string_view v) { out += v; }
void AppendOperand(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendOperand(std::string& out, long long v) { out += std::to_string(v); }
void AppendOperand(std::string& out, unsigned long long v) { out += std::to_string(v); }
void AppendOperand(std::string& out, double v) { out += std::to_string(v); }
void AppendOperand(std::string& out, const ::velmic::Error& v) { out += v.message(); }
std::string Vsprintf(const char* format, va_list ap) {
  char buf[4096];
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(n, sizeof buf - 1));
}
}  // namespace internal

void Infof(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string m = internal::Vsprintf(format, ap);
  va_end(ap);
  if (Enabled(Level::kInfo)) Write(Level::kInfo, m);
}
void Errorf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string m = internal::Vsprintf(format, ap);
  va_end(ap);
  if (Enabled(Level::kError)) Write(Level::kError, m);
}

void ResetForTest(Setup) {}
std::string FormatLine(const Setup&, Level, std::string_view, std::chrono::system_clock::time_point) {
  return "";
}

}  // namespace velmic::log
