/*
 * Routes process-log and warning lines to replaceable sinks, falling back to standard error. Logf
 * formats and hands the text to Log, while Warnf formats, prefixes "warning: " and uses the
 * warning sink. Both sinks are read and called under one mutex, which the setters also take to
 * swap them. LogCapture installs sinks that append to a heap State and puts the previous sinks
 * back when it is destroyed.
 */
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "util/strings.h"
#include "util/time.h"

namespace quorlant::util {

namespace {
// Guards both sinks and serializes every call into them. A sink runs while this non-recursive
// mutex is held, so a sink must not call Log, Warnf or a setter itself.
std::mutex g_mu;
LogSink g_log_sink;
LogSink g_warn_sink;

void DefaultLog(std::string_view line) {
  std::string ts = Time::Now().FormatRFC3339Millis();
  std::fprintf(stderr, "%s %.*s\n", ts.c_str(), static_cast<int>(line.size()), line.data());
}

void DefaultWarn(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}
}  // namespace

void Log(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_log_sink) g_log_sink(line);
  else DefaultLog(line);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  Log(s);
}

void Warnf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = "warning: " + VSprintf(fmt, ap);
  va_end(ap);
  // Formatting is done before the lock, so only the sink call is serialized.
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_warn_sink) g_warn_sink(s);
  else DefaultWarn(s);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  LogSink prev = std::move(g_log_sink);
  g_log_sink = std::move(sink);
  return prev;
}

LogSink SetWarnSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  LogSink prev = std::move(g_warn_sink);
  g_warn_sink = std::move(sink);
  return prev;
}

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};

LogCapture::LogCapture() : state_(new State) {
  State* st = state_;
  prev_log_ = SetLogSink([st](std::string_view l) {
    std::lock_guard<std::mutex> lock(st->mu);
    st->lines.emplace_back(l);
  });
  prev_warn_ = SetWarnSink([st](std::string_view l) {
    std::lock_guard<std::mutex> lock(st->mu);
    st->warnings.emplace_back(l);
  });
}

// The sinks are restored before state_ is freed, so no later line can reach a lambda that holds a
// freed pointer. Nested captures must be destroyed in reverse order.
LogCapture::~LogCapture() {
  SetLogSink(std::move(prev_log_));
  SetWarnSink(std::move(prev_warn_));
  delete state_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lines;
}

std::vector<std::string> LogCapture::Warnings() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->warnings;
}

bool LogCapture::Contains(std::string_view needle) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const auto& l : state_->lines)
    if (l.find(needle) != std::string::npos) return true;
  for (const auto& l : state_->warnings)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace quorlant::util
