/*
 * Appends a line break, then writes to standard error until every byte is out, retrying on EINTR
 * and returning silently on any other failure.
 */
#include "log_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorlant::desktop {

void LogLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace quorlant::desktop
