#include "platform/process.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quorlant::platform {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Drops the sub-microsecond part: the recorded times carry microseconds.
util::Time TruncateToMicros(int64_t unix_nanos) {
  return util::Time::FromUnixNanos(unix_nanos - unix_nanos % 1000);
}

int64_t ToNanos(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// Boot time in Unix nanoseconds: the wall clock minus the time since boot
// (suspended time included).
util::Result<int64_t> BootNanos() {
  timespec real{}, boot{};
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return util::Error::Format("reading boot time: %s", std::strerror(errno));
  }
  return ToNanos(real) - ToNanos(boot);
}

}  // namespace

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0;
}

util::Result<util::Time> SystemBootTime() {
  auto boot = BootNanos();
  if (!boot.ok()) return boot.error();
  return TruncateToMicros(*boot);
}

util::Result<util::Time> ProcessStartTime(int pid) {
  if (pid <= 0) return util::Error::Format("process %d not found", pid);
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT || errno == ESRCH) return util::Error::Format("process %d not found", pid);
    return util::Error::Format("reading /proc/%d/stat: %s", pid, std::strerror(errno));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string stat = buf.str();

  // The command name (field 2) is in parentheses and may itself hold
  // blanks and parentheses, so the fields are counted from the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return util::Error::Format("parsing /proc/%d/stat", pid);
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the name: state is field 3, start time (clock ticks after boot) field 22.
  for (int i = 3; i <= 22; i++) {
    if (!(fields >> field)) return util::Error::Format("parsing /proc/%d/stat", pid);
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (errno != 0 || end == field.c_str() || *end != '\0') {
    return util::Error::Format("parsing /proc/%d/stat", pid);
  }
  if (ticks == 0) return util::Error::Format("process %d: zero start time", pid);

  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return util::Error::Format("parsing /proc/%d/stat", pid);
  auto boot = BootNanos();
  if (!boot.ok()) return boot.error();
  const int64_t since_boot = static_cast<int64_t>(ticks / hz) * kNanosPerSecond +
                             static_cast<int64_t>(ticks % hz) * kNanosPerSecond / hz;
  return TruncateToMicros(*boot + since_boot);
}

}  // namespace quorlant::platform
