// How each terminal emulator found on a Linux desktop is told to open in a
// folder and, optionally, to run a shell command there.
#pragma once

#include <string>

#include "platform/launch.h"

namespace quorlant::platform {

// The launch of terminal `id` (its program at `bin`) in `dir` (may be
// empty). With a non-empty `command` the terminal runs
// bash -c "<command>; exec bash", so an interactive shell remains when the
// command ends; `command` is the one piece a shell reads, and only the
// shell inside the new terminal. Known ids: kitty, ghostty, wezterm,
// alacritty, gnome-terminal, konsole, xfce4-terminal, foot, xterm and
// terminal (the desktop's default, x-terminal-emulator); any other id gets
// the xterm convention ("-e" before the program to run). The child also
// starts in `dir`.
LaunchSpec TerminalLaunch(const std::string& id, const std::string& bin, const std::string& dir,
                          const std::string& command);

}  // namespace quorlant::platform
