// The backend ("sidecar") of the desktop application: starting it, following
// its console until the window can show the web UI, and stopping it.
//
// The window is reached through MainWindow so that all of this runs, and is
// tested, without a display.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "environment.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::desktop {

// The main window as the backend's follower needs it. Both calls may come
// from any thread.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Runs `script` in the page shown; failures are ignored.
  virtual void EvaluateScript(std::string script) = 0;
  // Loads `url`; an error when the address is not usable.
  virtual util::Error Navigate(std::string url) = 0;
};

// The application's one shared record of its backend. Lock order: child
// before port.
struct SidecarState {
  std::mutex child_mu;
  std::shared_ptr<FollowedChild> child;  // kept after the backend ends
  std::mutex port_mu;
  std::optional<uint16_t> port;  // the port the backend announced, while it runs

  std::optional<uint16_t> Port();
};

// The time limits of the start; shortened by tests.
struct StartLimits {
  std::chrono::milliseconds readiness = std::chrono::seconds(30);  // start to readiness line
  std::chrono::milliseconds answer = std::chrono::seconds(30);     // readiness line to answer
};

// How the backend is started: the program and its environment.
struct BackendCommand {
  std::string program;
  std::vector<std::string> args;
  EnvMap env;
};

// The backend executable: `quorlant` in the folder of this executable.
util::Result<std::string> BackendPath();
// serve -host 127.0.0.1 -port 3815.
std::vector<std::string> BackendArgs();

// Starts the backend, records it in `state`, and starts the readiness
// watchdog and the output relay for `window`. The backend gets SIGTERM if
// this process dies.
util::Error LaunchBackend(std::shared_ptr<SidecarState> state, std::shared_ptr<MainWindow> window,
                          const BackendCommand& command, StartLimits limits = {});

// Stops the recorded backend (SIGTERM, then SIGKILL after `grace`) and
// forgets it and its port. Later calls only clear the port.
void StopBackend(SidecarState& state, std::chrono::milliseconds grace = std::chrono::seconds(6));

// Forgets the port and marks the start as over; true when the backend ended
// before its readiness line.
bool HandleSidecarTerminated(SidecarState& state, std::atomic<bool>& port_announced);

// Relays the backend's events until it ends: echoes every line on standard
// error, drives the loading page, and on the readiness line records the port
// and starts the redirect. Blocks; run on a thread of its own.
void ForwardSidecarLogs(std::shared_ptr<SidecarState> state, std::shared_ptr<MainWindow> window,
                        std::shared_ptr<ChildEvents> events,
                        std::shared_ptr<std::atomic<bool>> port_announced, StartLimits limits);

// Starts a thread that waits for the backend on `port` to answer and then
// shows the web UI, or tells the page that it did not start in time.
void RedirectWhenReady(std::shared_ptr<MainWindow> window, uint16_t port,
                       std::chrono::milliseconds limit);

}  // namespace quorlant::desktop
