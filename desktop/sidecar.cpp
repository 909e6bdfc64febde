/*
 * Starts the backend as a child process and follows its output until it reports readiness, driving
 * the loading page as it goes. LaunchBackend stores the child in the shared state and starts two
 * detached threads: a timer that reports a missed start, and ForwardSidecarLogs, which reads the
 * child's events. Both threads share an atomic "announced" flag: it is set once a port is found or
 * the child ends, and after that the loading page gets no further startup messages. Once a port is
 * found, RedirectWhenReady probes the version endpoint on another thread and then navigates the
 * window to the web UI. The port in the shared state is cleared under its own lock whenever the
 * backend stops or terminates.
 */
#include "sidecar.h"

#include <glib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <thread>

#include "app_config.h"
#include "log_line.h"
#include "readiness.h"

namespace quorlant::desktop {

namespace {

// The bytes with invalid UTF-8 replaced by U+FFFD.
std::string Decode(std::string_view bytes) {
  // g_utf8_make_valid is given the length explicitly, so the bytes need not end in a NUL; the copy
  // it returns must be freed with g_free.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string TrimEnd(std::string text) {
  while (!text.empty() && std::strchr(" \t\n\r\v\f", text.back()) != nullptr) text.pop_back();
  return text;
}

// Distinguishes an exit code from a signal in the termination log line, printing "none" for
// whichever is absent.
std::string OptionalNumber(const std::optional<int>& v) {
  return v ? std::to_string(*v) : std::string("none");
}

}  // namespace

// Reads under port_mu because the log thread writes the port while other threads read it.
std::optional<uint16_t> SidecarState::Port() {
  std::lock_guard lock(port_mu);
  return port;
}

// readlink does not add a NUL, so the string is built from the returned length; one byte of the
// buffer is held back. The backend is expected in the same folder as the running executable.
util::Result<std::string> BackendPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return util::Error::New("locating the desktop executable's folder");
  std::string self(buf, static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  if (slash == std::string::npos)
    return util::Error::New("locating the desktop executable's folder");
  return self.substr(0, slash + 1) + std::string(kBackendName);
}

std::vector<std::string> BackendArgs() {
  return {"serve", "-host", std::string(kBackendHost), "-port", std::to_string(kBackendPort)};
}

// The environment map is flattened into NAME=value strings, and die_with_parent asks for the child
// to end along with this process.
util::Error LaunchBackend(std::shared_ptr<SidecarState> state, std::shared_ptr<MainWindow> window,
                          const BackendCommand& command, StartLimits limits) {
  SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  std::vector<std::string> env;
  env.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  options.env = std::move(env);
  options.die_with_parent = true;

  util::Result<FollowedChild::Started> started = FollowedChild::Start(std::move(options));
  if (!started.ok()) return started.error();
  {
    std::lock_guard lock(state->child_mu);
    state->child = started->child;
  }

  // Shared by the timer thread and the log thread; whichever sets it first decides whether the
  // not-ready message appears.
  auto announced = std::make_shared<std::atomic<bool>>(false);
  // The timer is detached and never cancelled; once the readiness limit has passed, it only shows
  // the message if neither a port nor a termination has been recorded by then.
  std::thread([window, announced, limits] {
    std::this_thread::sleep_for(limits.readiness);
    if (!announced->load()) window->EvaluateScript(std::string(kNotReadyScript));
  }).detach();

  std::thread(ForwardSidecarLogs, state, window, started->events, announced, limits).detach();
  return {};
}

// The child is moved out while child_mu is held, so a second call finds nothing left to stop.
// Stopping waits up to the grace period with the lock held, and only then is the port cleared
// under port_mu.
void StopBackend(SidecarState& state, std::chrono::milliseconds grace) {
  std::lock_guard child_lock(state.child_mu);
  std::shared_ptr<FollowedChild> child = std::move(state.child);
  state.child.reset();
  if (child) {
    if (util::Error err = child->Stop(grace)) {
      LogLine("[quorlant] failed to stop sidecar: " + err.message());
    }
  }
  std::lock_guard port_lock(state.port_mu);
  state.port.reset();
}

// exchange returns the previous value, so this is true only if no port was announced and no
// earlier termination had already set the flag; the early-exit message is therefore shown at most
// once.
bool HandleSidecarTerminated(SidecarState& state, std::atomic<bool>& port_announced) {
  {
    std::lock_guard lock(state.port_mu);
    state.port.reset();
  }
  return !port_announced.exchange(true);
}

void ForwardSidecarLogs(std::shared_ptr<SidecarState> state, std::shared_ptr<MainWindow> window,
                        std::shared_ptr<ChildEvents> events,
                        std::shared_ptr<std::atomic<bool>> port_announced, StartLimits limits) {
  bool first_output_seen = false;
  ReadinessLineBuffer buffer;
  // The loop ends when the event stream is exhausted or right after the termination event is
  // handled.
  while (std::optional<ChildEvent> event = events->Next()) {
    switch (event->kind) {
      case ChildEvent::Kind::kStdout: {
        std::string text = Decode(event->text);
        LogLine("[quorlant] " + TrimEnd(text));
        // Once the port has been announced, output is only logged, so later console lines no
        // longer change the loading page.
        if (port_announced->load()) break;
        if (!first_output_seen) {
          first_output_seen = true;
          window->EvaluateScript(std::string(kFirstOutputScript));
        }
        // The status comes from each chunk alone, while the readiness buffer carries incomplete
        // lines over between chunks.
        if (std::optional<std::string> status = ExtractStartupStatus(text)) {
          window->EvaluateScript(StatusScript(*status));
        }
        // The port is stored before the flag is set, so anyone who sees the flag finds the port
        // already recorded.
        if (std::optional<uint16_t> port = buffer.Feed(text)) {
          {
            std::lock_guard lock(state->port_mu);
            state->port = *port;
          }
          port_announced->store(true);
          window->EvaluateScript(std::string(kReadyScript));
          RedirectWhenReady(window, *port, limits.answer);
        }
        break;
      }
      case ChildEvent::Kind::kStderr:
        LogLine("[quorlant:stderr] " + TrimEnd(Decode(event->text)));
        break;
      case ChildEvent::Kind::kError:
        LogLine("[quorlant:error] " + event->text);
        break;
      case ChildEvent::Kind::kTerminated:
        LogLine("[quorlant] sidecar terminated (code: " + OptionalNumber(event->code) +
                ", signal: " + OptionalNumber(event->signal) + ")");
        if (HandleSidecarTerminated(*state, *port_announced)) {
          window->EvaluateScript(std::string(kEndedEarlyScript));
        }
        return;
    }
  }
}

// The probe runs on its own detached thread so that the log thread keeps draining the child's
// output while it waits. On success the window navigates to the desktop-mode address; otherwise
// the timeout message is shown.
void RedirectWhenReady(std::shared_ptr<MainWindow> window, uint16_t port,
                       std::chrono::milliseconds limit) {
  std::string address = WebUiAddress(port);
  std::thread([window, address, port, limit] {
    if (WaitForServer(port, limit)) {
      if (util::Error err = window->Navigate(address)) {
        LogLine("[quorlant] navigate failed: " + err.message());
      }
    } else {
      window->EvaluateScript(std::string(kProbeTimeoutScript));
    }
  }).detach();
}

}  // namespace quorlant::desktop
