/*
 * Starts the opener with the address as its only argument and returns once it has started, while a
 * detached thread reaps it with waitpid, retrying on EINTR.
 */
#include "system_opener.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "child_process.h"

namespace quorlant::desktop {

util::Error OpenWithSystem(const std::string& url, const std::string& opener) {
  SpawnOptions options;
  options.program = opener;
  options.args = {url};
  util::Result<pid_t> pid = SpawnProcess(options);
  if (!pid.ok()) return pid.error();
  std::thread([pid = *pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quorlant::desktop
