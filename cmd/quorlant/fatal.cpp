#include "quorlant/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/log.h"
#include "util/strings.h"

namespace quorlant::cmd {

void exitNow(int status) {
  // Output already printed (progress, summaries) must not be lost in a
  // stdio buffer when the process ends without running its exit handlers.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = util::VSprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %s\n", msg.c_str());
  exitNow(1);
}

void logFatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = util::VSprintf(fmt, ap);
  va_end(ap);
  util::Log(msg);
  exitNow(1);
}

}  // namespace quorlant::cmd
