// ToolProcess: one run of an agent's command-line tool as a child process.
//
// Started from an argument vector with posix_spawn (no shell reads the
// prompt or the arguments), in a process group of its own so that a kill
// also reaches whatever the tool started. The prompt is written to its
// standard input from a thread of its own and standard input is then closed;
// standard output and standard error are pipes the caller reads. While the
// caller's context is live nothing happens; once it is cancelled or its
// deadline passes the whole group is killed with SIGKILL.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::insight {

class ToolProcess {
 public:
  // Starts `program` (a path) with `args`, the process's environment plus
  // `extraEnv` entries appended last, and `input` on standard input.
  // Errors: "create stdout pipe: ...", "create stderr pipe: ...", and
  // "start <name>: ..." with `name` the tool's short name.
  static util::Result<std::unique_ptr<ToolProcess>> Start(const util::Context& ctx,
                                                          const std::string& name,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& extraEnv,
                                                          std::string input);
  // Kills and reaps the child when Wait was not called.
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  int StdoutFd() const { return out_; }
  int StderrFd() const { return err_; }
  // Waits for the end; ok for exit status 0, else "exit status N" or
  // "signal: <name>". Closes the caller's ends of the pipes.
  util::Error Wait();

 private:
  ToolProcess() = default;
  void watch(util::Context ctx);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
  std::thread writer_;
  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
};

}  // namespace quorlant::insight
