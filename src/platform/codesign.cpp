/*
 * Signs a program file ad hoc by spawning codesign with silenced standard streams and waiting for
 * its exit status. On non-Apple systems the same call returns kUnsupported without touching the
 * file.
 */
#include "platform/codesign.h"

#if defined(__APPLE__)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace quorlant::platform {

#if defined(__APPLE__)

CodeSignOutcome AdHocCodeSign(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const char* argv[] = {"codesign", "-s", "-", path.c_str(), nullptr};
  pid_t pid = 0;
  int rc =
      posix_spawnp(&pid, "codesign", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return CodeSignOutcome::kFailed;
  int status = 0;
  // The wait is retried when a signal interrupts it; any other wait failure is kFailed.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return CodeSignOutcome::kFailed;
  }
  // A child killed by a signal or exiting nonzero is kFailed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? CodeSignOutcome::kSigned
                                                       : CodeSignOutcome::kFailed;
}

#else

CodeSignOutcome AdHocCodeSign(const std::string&) { return CodeSignOutcome::kUnsupported; }

#endif

}  // namespace quorlant::platform
