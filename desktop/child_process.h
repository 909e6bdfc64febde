// Child processes of the desktop application: a plain spawn (the login-shell
// probe, the system opener) and a followed child (the backend), whose output
// lines and termination arrive as events and which is stopped with SIGTERM
// before SIGKILL, so that it can stop its own children first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::desktop {

struct SpawnOptions {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // after argv[0], which is `program`
  // "NAME=VALUE" entries, or nothing to inherit this process's environment.
  std::optional<std::vector<std::string>> env;
  // Descriptors for the child's standard streams; -1 is the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child gets SIGTERM when this process ends, however it ends. The
  // kernel ties this to the spawning thread, so only long-lived threads (the
  // main thread) should spawn such children.
  bool die_with_parent = false;
};

// Starts the program; returns its process ID once it has been executed.
// Errors name the program and the reason ("starting %s: No such file ...").
// The caller reaps the child.
util::Result<pid_t> SpawnProcess(const SpawnOptions& options);

// What happens to a followed child, in order: output lines as they come
// (each with its line break; a last line without one at the end), then one
// kTerminated, after which the stream ends.
struct ChildEvent {
  enum class Kind { kStdout, kStderr, kError, kTerminated };
  Kind kind;
  std::string text;           // the line, or the error message
  std::optional<int> code;    // kTerminated: the exit status, when it exited
  std::optional<int> signal;  // kTerminated: the signal that ended it
};

// The events of one child. Thread-safe.
class ChildEvents {
 public:
  // Blocks for the next event; nothing once the stream has ended.
  std::optional<ChildEvent> Next();

  void Push(ChildEvent event);  // ignored after Close
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChildEvent> queue_;
  bool closed_ = false;
};

// A running child whose standard output and error are read into events.
// The handle may outlive the process; Stop after the end does nothing.
class FollowedChild {
 public:
  struct Started {
    std::shared_ptr<FollowedChild> child;
    std::shared_ptr<ChildEvents> events;
  };
  // Starts the program with its output on pipes (standard input on the null
  // device) and threads that follow it.
  static util::Result<Started> Start(SpawnOptions options);

  pid_t pid() const;
  // Whether the process has ended (and been reaped).
  bool Ended() const;

  // Sends SIGTERM, waits up to `grace` for the end, then sends SIGKILL and
  // waits for the end. A process that already ended is left alone. Errors
  // come from kill(2).
  util::Error Stop(std::chrono::milliseconds grace);

  struct State;
  explicit FollowedChild(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorlant::desktop
