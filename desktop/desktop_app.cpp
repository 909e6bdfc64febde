#include "desktop_app.h"

#include "app_config.h"
#include "environment.h"
#include "loading_page.h"
#include "log_line.h"
#include "navigation_guard.h"
#include "sidecar.h"
#include "system_opener.h"

namespace quorlant::desktop {

namespace {

constexpr std::string_view kShowAboutScript =
    "window.dispatchEvent(new CustomEvent('show-about'));";

WebviewShell::PageResponse ServeOwnPage(const std::string& path) {
  if (path != "/index.html" && path != "/" && !path.empty()) return {};
  ServedPage page = ServeLoadingPage();
  return {std::move(page.html), "text/html; charset=utf-8",
          std::move(page.content_security_policy)};
}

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
  return false;
}

// The self-updater is not part of this build: the menu check says so the way
// it reports an updater that cannot be obtained.
void CheckForUpdates(WebviewShell& shell) {
  LogLine("[quorlant] updater unavailable: self-update is not part of this build");
  shell.ShowMessage("Update Check", "Could not check for updates. The updater is not configured.",
                    false, nullptr);
}

util::Error StartBackend(const std::shared_ptr<SidecarState>& state, WebviewShell& shell) {
  util::Result<std::string> program = BackendPath();
  if (!program.ok()) return program.error();
  BackendCommand command;
  command.program = *program;
  command.args = BackendArgs();
  command.env = BackendEnvironment(ProcessEnvLookup(), OwnEnvironment());
  return LaunchBackend(state, shell.main_window(), command);
}

}  // namespace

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
    if (answer->given) return;
    answer->given = true;
    answer->promise.set_value(ok);
  });
  return result;
}

int RunDesktop(int argc, char** argv) {
  auto state = std::make_shared<SidecarState>();
  WebviewShell* shell_ref = nullptr;

  WebviewShell::Options options;
  options.window = DefaultAppConfig().window;
  options.scheme = std::string(kPageScheme);
  options.first_page = LoadingPageUrl();
  options.serve_page = ServeOwnPage;
  options.navigation_hook = [state](const std::string& url) {
    return GuardNavigation(*state, url);
  };
  options.menu = ApplicationMenu();
  options.on_menu = [&shell_ref](const std::string& id) {
    if (id == kMenuAbout) {
      shell_ref->main_window()->EvaluateScript(std::string(kShowAboutScript));
    } else if (id == kMenuCheckUpdates) {
      CheckForUpdates(*shell_ref);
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
  shell_ref = shell->get();
  if (util::Error err = (*shell)->Run([&] { return StartBackend(state, *shell_ref); })) {
    LogLine("[quorlant] " + err.message());
    return 1;
  }
  return 0;
}

}  // namespace quorlant::desktop
