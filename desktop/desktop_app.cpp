/*
 * Runs the desktop application by building the webview shell's options, creating the shell and
 * running it with Setup, which launches the backend, schedules a silent update check and installs
 * the command-line tool on a detached thread. The shell serves its own loading page, lets
 * navigation through only as the backend's port allows, answers the menu and stops the backend on
 * exit. Update threads reach the shell only through a shared ShellLink, whose pointer is set after
 * creation and cleared under its mutex before the shell is destroyed. A restart asked for by an
 * update quits the shell, and once teardown is done the program replaces itself with its original
 * arguments.
 */
#include "desktop_app.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app_config.h"
#include "cli_install.h"
#include "environment.h"
#include "loading_page.h"
#include "log_line.h"
#include "navigation_guard.h"
#include "sidecar.h"
#include "system_opener.h"
#include "update_check.h"

namespace quorlant::desktop {

namespace {

constexpr std::string_view kShowAboutScript =
    "window.dispatchEvent(new CustomEvent('show-about'));";

// Only "/index.html", "/" and the empty path get the loading page, each time with a fresh nonce;
// any other path gets an empty response.
WebviewShell::PageResponse ServeOwnPage(const std::string& path) {
  if (path != "/index.html" && path != "/" && !path.empty()) return {};
  ServedPage page = ServeLoadingPage();
  return {std::move(page.html), "text/html; charset=utf-8",
          std::move(page.content_security_policy)};
}

// Returns true only when the webview itself may load the URL; external URLs go to the system
// opener and blocked ones are logged, and both return false.
bool GuardNavigation(SidecarState& state, const std::string& url) {
  switch (DecideNavigation(url, state.Port())) {
    case NavigationDecision::kLoad:
      return true;
    case NavigationDecision::kOpenExternally:
      if (util::Error err = OpenWithSystem(url)) {
        LogLine("[quorlant] failed to open external URL in system browser: " + err.message());
      }
      return false;
    case NavigationDecision::kBlock:
      LogLine("[quorlant] blocked disallowed external URL scheme: " + url);
      return false;
  }
  // Reached only for an enumerator value outside the cases above, and it refuses the navigation.
  return false;
}

constexpr std::string_view kRestartEventScript =
    "window.dispatchEvent(new CustomEvent('restart'));";

// The update checks run on threads of their own that may outlive the window:
// they reach the shell through this link, which the application cuts before
// the shell goes away.
struct ShellLink {
  // Guards `shell`, so an update thread never calls into the shell while the main thread clears
  // the pointer.
  std::mutex mu;
  WebviewShell* shell = nullptr;
  // Atomic because Restart sets it without the lock and RunDesktop reads it after the shell is
  // gone.
  std::atomic<bool> restart{false};
};

class ShellUpdateUi : public UpdateUi {
 public:
  explicit ShellUpdateUi(std::shared_ptr<ShellLink> link) : link_(std::move(link)) {}

  void ShowInfo(std::string title, std::string text) override {
    std::lock_guard lock(link_->mu);
    if (link_->shell != nullptr) {
      link_->shell->ShowMessage(std::move(title), std::move(text), false, nullptr);
    }
  }
  // With no shell there is no dialog to show, so it returns a future that is already false and a
  // waiting thread never blocks.
  std::future<bool> Confirm(std::string title, std::string text) override {
    std::lock_guard lock(link_->mu);
    if (link_->shell == nullptr) {
      std::promise<bool> cancelled;
      cancelled.set_value(false);
      return cancelled.get_future();
    }
    return ConfirmDialog(*link_->shell, std::move(title), std::move(text));
  }
  void EmitRestart() override {
    std::lock_guard lock(link_->mu);
    if (link_->shell != nullptr) {
      link_->shell->main_window()->EvaluateScript(std::string(kRestartEventScript));
    }
  }
  // The flag is set before the quit is requested, so it is already true when Run returns and
  // RunDesktop checks it.
  void Restart() override {
    link_->restart = true;
    std::lock_guard lock(link_->mu);
    if (link_->shell != nullptr) link_->shell->RequestQuit();
  }

 private:
  std::shared_ptr<ShellLink> link_;
};

util::Result<std::unique_ptr<SelfUpdater>> ObtainBuildUpdater() {
  return MakeSelfUpdater(BuildUpdaterConfig(ProcessEnvLookup()));
}

// The thread's copy of the shared_ptr keeps the UI, and through it the link, alive even if the
// window closes first.
void StartUpdateCheck(const std::shared_ptr<UpdateUi>& ui, bool silent) {
  std::thread([ui, silent] { CheckForUpdates(*ui, ObtainBuildUpdater, silent); }).detach();
}

// Starts this program again in place of the ended one, with its first
// arguments; returns only when that fails.
void ExecSelf(const std::vector<std::string>& args) {
  // execv wants mutable char pointers; the strings in `args` stay alive for the call, and the list
  // ends with the nullptr terminator that execv requires.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  LogLine(std::string("[quorlant] restart failed: ") + std::strerror(errno));
}

// A missing backend program stops startup before any command is built or launched.
util::Error StartBackend(const std::shared_ptr<SidecarState>& state, WebviewShell& shell) {
  util::Result<std::string> program = BackendPath();
  if (!program.ok()) return program.error();
  BackendCommand command;
  command.program = *program;
  command.args = BackendArgs();
  command.env = BackendEnvironment(ProcessEnvLookup(), OwnEnvironment());
  return LaunchBackend(state, shell.main_window(), command);
}

// Everything that runs once the window shows its first page: the backend,
// the scheduled update check and the command-line install.
util::Error Setup(const std::shared_ptr<SidecarState>& state, WebviewShell& shell,
                  const std::shared_ptr<UpdateUi>& ui) {
  // If the backend fails to start, no update check is scheduled and no install thread starts.
  if (util::Error err = StartBackend(state, shell)) return err;
  ScheduleAutoUpdateCheck(ProcessEnvLookup(),
                          [ui] { CheckForUpdates(*ui, ObtainBuildUpdater, /*silent=*/true); });
  // Creating a std::thread throws std::system_error when the thread cannot be started, and that
  // becomes this function's error.
  try {
    std::thread([] {
      CliInstallOptions options;
      options.env = ProcessEnvLookup();
      options.executable = SelfExecutablePath();
      InstallCliToPath(options);
    }).detach();
  } catch (const std::system_error&) {
    return util::Error::New("failed to spawn thread");
  }
  return {};
}

}  // namespace

// The answer state is shared with the dialog callback, so it lives exactly as long as whichever of
// the two holds it longer.
std::future<bool> ConfirmDialog(WebviewShell& shell, std::string title, std::string text) {
  // Answers false when the dialog goes without answering (its callback is
  // dropped), so that the waiting side never sees a broken promise.
  struct Answer {
    std::promise<bool> promise;
    bool given = false;
    ~Answer() {
      if (!given) promise.set_value(false);
    }
  };
  auto answer = std::make_shared<Answer>();
  std::future<bool> result = answer->promise.get_future();
  shell.ShowMessage(std::move(title), std::move(text), true, [answer](bool ok) {
    // A second call must not set the promise again, because set_value on a satisfied promise
    // throws.
    if (answer->given) return;
    answer->given = true;
    answer->promise.set_value(ok);
  });
  return result;
}

int RunDesktop(int argc, char** argv) {
  // Create receives argc and argv by pointer, so this copy keeps the arguments as the process got
  // them, ready for a restart.
  const std::vector<std::string> original_args(argv, argv + argc);
  auto state = std::make_shared<SidecarState>();
  WebviewShell* shell_ref = nullptr;
  auto link = std::make_shared<ShellLink>();
  std::shared_ptr<UpdateUi> update_ui = std::make_shared<ShellUpdateUi>(link);

  WebviewShell::Options options;
  options.window = DefaultAppConfig().window;
  options.scheme = std::string(kPageScheme);
  options.first_page = LoadingPageUrl();
  options.serve_page = ServeOwnPage;
  options.navigation_hook = [state](const std::string& url) {
    return GuardNavigation(*state, url);
  };
  options.menu = ApplicationMenu();
  // shell_ref is captured by reference because it is only assigned once Create succeeds.
  options.on_menu = [&shell_ref, update_ui](const std::string& id) {
    if (id == kMenuAbout) {
      shell_ref->main_window()->EvaluateScript(std::string(kShowAboutScript));
    } else if (id == kMenuCheckUpdates) {
      StartUpdateCheck(update_ui, /*silent=*/false);
    }
  };
  options.on_exit_requested = [state] { StopBackend(*state); };
  options.on_exit = [state] { StopBackend(*state); };

  util::Result<std::unique_ptr<WebviewShell>> shell =
      WebviewShell::Create(&argc, &argv, std::move(options));
  if (!shell.ok()) {
    LogLine("[quorlant] " + shell.error().message());
    return 1;
  }
  // The pointer is published to the link only now, so an update thread never sees a shell that is
  // half made.
  shell_ref = shell->get();
  {
    std::lock_guard lock(link->mu);
    link->shell = shell_ref;
  }
  util::Error err = (*shell)->Run([&] { return Setup(state, *shell_ref, update_ui); });
  {
    std::lock_guard lock(link->mu);
    // Cleared before reset() destroys the shell, so a detached update thread finds nullptr instead
    // of a dangling pointer.
    link->shell = nullptr;
  }
  shell->reset();
  if (err) {
    LogLine("[quorlant] " + err.message());
    return 1;
  }
  // The backend was stopped on the way out; the installed release starts.
  if (link->restart) ExecSelf(original_args);
  return 0;
}

}  // namespace quorlant::desktop
