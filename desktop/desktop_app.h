// The desktop application: its window on the loading page, the backend
// started beside it, the menu, and the backend stopped when it ends.
#pragma once

#include <future>
#include <string>

#include "webview_shell.h"

namespace quorlant::desktop {

// Runs the application until it quits; the process exit status.
int RunDesktop(int argc, char** argv);

// An OK/Cancel question; the future holds true only for OK (Cancel, closing
// the dialog, or a dialog that never answers give false). Must not be awaited
// on the main thread, which shows the dialog.
std::future<bool> ConfirmDialog(WebviewShell& shell, std::string title, std::string text);

}  // namespace quorlant::desktop
