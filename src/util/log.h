// The process log and console warnings.
//
// Logf writes one line to the process log: standard error until a
// long-running command points it at debug.log with SetLogSink. Warnf writes
// "warning: <text>" to standard error, the console channel for the user.
// Both are thread-safe; the sink is called under a mutex, one line at a time,
// without the trailing newline.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlant::util {

using LogSink = std::function<void(std::string_view line)>;

void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(std::string_view line);
void Warnf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Replaces the process log sink and returns the previous one. A null sink
// restores the default (standard error, prefixed with the time).
LogSink SetLogSink(LogSink sink);
// Replaces the warning sink (default: standard error). Returns the previous one.
LogSink SetWarnSink(LogSink sink);

// Captures every log and warning line for the lifetime of the object (tests).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;     // process-log lines
  std::vector<std::string> Warnings() const;  // warning lines, "warning: " included
  bool Contains(std::string_view needle) const;  // in either channel

 private:
  struct State;
  State* state_;
  LogSink prev_log_, prev_warn_;
};

}  // namespace quorlant::util
