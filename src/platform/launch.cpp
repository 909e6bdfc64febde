/*
 * Finds a program the way a shell does and starts it with posix_spawn, detached from the server.
 * StartDetached resolves the program through LookPath over PATH and builds argv with the resolved
 * path as argv[0]. It then sets up file actions and attributes before the spawn and hands each
 * child to a detached thread that reaps it. OpenWithDefaultApp only builds a LaunchSpec; nothing
 * runs until that spec is passed to StartDetached.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Passed to posix_spawn, so the child inherits the server's whole environment.
extern char** environ;

namespace quorlant::platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable regular file counts; access checks execute
  // permission for the real user.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

util::Result<std::string> LookPath(const std::string& name, const std::string& path_list) {
  if (name.empty()) return util::Error::New("executable file not found in $PATH");
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return util::Error::Format("%s: not executable", name.c_str());
  }
  size_t start = 0;
  // Using <= lets a trailing colon yield one last empty entry: "/a::/b:" is searched as "/a", ".",
  // "/b", "."; an empty list searches only ".".
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return util::Error::New("executable file not found in $PATH");
}

util::Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path ? path : "");
}

util::Result<int> StartDetached(const LaunchSpec& spec) {
  auto program = LookPath(spec.program);
  if (!program.ok()) return program.error();

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(*program);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // The pointers stay valid because argv_text is not changed again before the spawn.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; fd++) {
    // Opened in the child, so the server's own standard streams are never shared with it.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the terminal or editor stays when the server is
  // stopped with Ctrl-C in its own terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  // Clears any signals blocked in the calling thread, so the child does not start with them
  // masked.
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) {
    return util::Error::Format("starting %s: %s", program->c_str(), std::strerror(rc));
  }
  std::thread([pid] {
    int status = 0;
    // waitpid is retried after an interruption, so the wait ends only with the child's end or
    // another error.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

LaunchSpec OpenWithDefaultApp(const std::string& target) {
  return LaunchSpec{.program = "xdg-open", .args = {target}, .dir = ""};
}

}  // namespace quorlant::platform
