// RequestWatcher: one thread per server that looks after running requests.
//
// A request that runs longer than a moment has its socket watched for a
// client that hangs up; the request's context is then cancelled, so that
// store reads and event streams stop working for nobody. Time limits armed
// for a request fire on the same thread. The thread sleeps without a
// timeout while no request needs a look.
//
// Thread safety: Begin, Arm and End may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/poller.h"
#include "server/http.h"
#include "util/context.h"
#include "util/result.h"

namespace quorlant::server {

// One running request as the watcher sees it.
struct RequestState {
  uint64_t id = 0;  // unique per server, never 0
  int fd = -1;      // the connection's socket
  util::Context ctx;
  Clock::time_point started;

  // Guarded by the watcher's lock.
  bool monitored = false;  // watched for a hang-up (once it ran a moment)
  bool watched = false;    // registered with the poller
  std::optional<Clock::time_point> timer;
  std::function<void()> on_timer;

  // Guarded by mu: decides between a time-limit answer and the handler's.
  std::mutex mu;
  bool fired = false;     // the time-limit answer went out
  bool disarmed = false;  // the handler's answer won
  bool ended = false;     // the handler returned
};

class RequestWatcher {
 public:
  // Starts the watcher's thread. Errors are the poller's.
  static util::Result<std::unique_ptr<RequestWatcher>> Open();
  // Stops the thread and waits for it.
  ~RequestWatcher();
  RequestWatcher(const RequestWatcher&) = delete;
  RequestWatcher& operator=(const RequestWatcher&) = delete;

  // A request started.
  void Begin(const std::shared_ptr<RequestState>& st);
  // Runs `fire` on the watcher's thread once `deadline` passes, unless the
  // request ends first.
  void Arm(const std::shared_ptr<RequestState>& st, Clock::time_point deadline,
           std::function<void()> fire);
  // The request ended: no more look at its socket, its timer is dropped.
  void End(const std::shared_ptr<RequestState>& st);

 private:
  explicit RequestWatcher(std::unique_ptr<platform::Poller> poller);
  void WakeIfIdleLocked();
  void Run();

  std::unique_ptr<platform::Poller> poller_;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<RequestState>> active_;
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quorlant::server
