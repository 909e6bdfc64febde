// The window layer of the desktop application, on GTK 3 and WebKitGTK: one
// window with a webview and a menu bar, the built-in page served under a
// custom scheme with its content-security policy, a hook that decides every
// navigation, script evaluation, message dialogs and the event loop.
//
// Everything runs on the main thread except where a function says otherwise;
// the MainWindow returned by main_window() accepts requests from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_config.h"
#include "menu.h"
#include "sidecar.h"
#include "util/result.h"

namespace quorlant::desktop {

class WebviewShell {
 public:
  struct PageResponse {
    std::string body;
    std::string content_type;
    std::string content_security_policy;
  };

  struct Options {
    WindowConfig window;
    std::string first_page;  // an address under `scheme`
    std::string scheme;      // served by `serve_page`
    // The response for a path under the custom scheme; an empty content type
    // answers "not found".
    std::function<PageResponse(const std::string& path)> serve_page;
    // Called for every navigation of the webview; false cancels it.
    std::function<bool(const std::string& url)> navigation_hook;
    std::vector<Submenu> menu;
    std::function<void(const std::string& id)> on_menu;
    // Exit requested (window closed, Quit, SIGINT or SIGTERM), then exit.
    std::function<void()> on_exit_requested;
    std::function<void()> on_exit;
  };

  // Opens the display; an error when there is none.
  static util::Result<std::unique_ptr<WebviewShell>> Create(int* argc, char*** argv,
                                                            Options options);
  virtual ~WebviewShell() = default;

  // Shows the window on its first page, calls `setup`, then runs the event
  // loop until exit. Returns setup's error at once, without running the loop.
  virtual util::Error Run(const std::function<util::Error()>& setup) = 0;

  virtual std::shared_ptr<MainWindow> main_window() = 0;

  // A message dialog (information style, not attached to the window). OK
  // only, or OK and Cancel; `done` gets true for OK, false otherwise. May be
  // called from any thread; `done` runs on the main thread.
  virtual void ShowMessage(std::string title, std::string text, bool with_cancel,
                           std::function<void(bool ok)> done) = 0;

  // After 100 ms, gives the focus back to the main window, if it still exists.
  // Returns at once; may be called from any thread.
  virtual void RestoreFocus() = 0;

  // Ends the application the way Quit in the menu does (on_exit_requested,
  // then on_exit once the loop has ended). Returns at once; may be called
  // from any thread.
  virtual void RequestQuit() = 0;
};

}  // namespace quorlant::desktop
