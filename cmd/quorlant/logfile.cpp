/*
 * The process log's output: each message becomes one line prefixed with the local date and time,
 * written straight to a file descriptor. The log goes to standard error or to debug.log. debug.log
 * is emptied at start when it exceeds the size limit, then kept open for appending.
 */
#include "quorlant/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "platform/file_facts.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::cmd {

namespace {

// Writes all of `s` to fd, retrying short and interrupted writes.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other write error drops the rest of the line silently.
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// The descriptor is captured by value, and the timestamp is taken when each line is written, not
// when the sink is made.
util::LogSink sinkTo(int fd) {
  return [fd](std::string_view line) {
    std::string out = logTimestamp(std::time(nullptr));
    out += ' ';
    out.append(line);
    out += '\n';
    writeAll(fd, out);
  };
}

}  // namespace

std::string logTimestamp(std::time_t t) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 below.
  localtime_r(&t, &tm);
  return util::Sprintf("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void installConsoleLog() { util::SetLogSink(sinkTo(STDERR_FILENO)); }

void truncateLogFile(const std::string& path, int64_t limit) {
  util::Result<platform::FileFacts> facts = platform::LstatFile(path);
  // LstatFile does not follow links, so a link, a folder or a missing file is left alone. A file
  // of exactly `limit` bytes is kept.
  if (!facts.ok() || !facts->Regular || facts->Size <= limit) return;
  while (::truncate(path.c_str(), 0) != 0 && errno == EINTR) {
  }
}

void setupLogFile(const std::string& dataDir) {
  const std::string path = config::joinPath(dataDir, "debug.log");
  truncateLogFile(path, kMaxLogFileSize);
  // O_APPEND keeps each line at the end. O_CLOEXEC stops started child processes from inheriting
  // the descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // This warning still goes to the previous sink, since the sink is not yet replaced.
    util::Logf("warning: cannot open log file: open %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  // Held open for the life of the process.
  util::SetLogSink(sinkTo(fd));
}

}  // namespace quorlant::cmd
