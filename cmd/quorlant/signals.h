// The serve context: cancelled by the first SIGINT or SIGTERM. While it is
// installed, further SIGINT and SIGTERM signals are absorbed, so a second
// Ctrl-C during the shutdown does not kill the process; Restore brings the
// default handling back.
//
// One instance per process. Install and Restore are called from the main
// thread; the context may be read from any thread.
#pragma once

#include <memory>
#include <thread>

#include "util/context.h"

namespace quorlant::cmd {

class signalContext {
 public:
  // Installs the handlers; the returned context derives from `parent`.
  static std::unique_ptr<signalContext> Install(const util::Context& parent);
  ~signalContext();  // Restore()
  signalContext(const signalContext&) = delete;
  signalContext& operator=(const signalContext&) = delete;

  const util::Context& ctx() const { return ctx_; }
  // Default handling of SIGINT and SIGTERM again; ends the helper thread.
  void Restore();

 private:
  signalContext() = default;
  util::Context ctx_;
  int readFd_ = -1;
  std::thread relay_;
  bool restored_ = false;
};

}  // namespace quorlant::cmd
