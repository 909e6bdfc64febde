#include "platform/terminals.h"

#include <vector>

namespace quorlant::platform {

LaunchSpec TerminalLaunch(const std::string& id, const std::string& bin, const std::string& dir,
                          const std::string& command) {
  LaunchSpec spec{.program = bin, .args = {}, .dir = dir};
  std::vector<std::string>& a = spec.args;
  const bool has_dir = !dir.empty();
  // The option that separates the terminal's own options from the program
  // it runs; empty when the program simply follows the options.
  std::string run_flag = "-e";
  if (id == "kitty") {
    if (has_dir) a = {"-d", dir};
    run_flag = "";
  } else if (id == "ghostty") {
    if (has_dir) a = {"--working-directory=" + dir};
  } else if (id == "wezterm") {
    a = {"start"};
    if (has_dir) a.insert(a.end(), {"--cwd", dir});
    run_flag = "--";
  } else if (id == "alacritty") {
    if (has_dir) a = {"--working-directory", dir};
  } else if (id == "gnome-terminal") {
    if (has_dir) a = {"--working-directory=" + dir};
    run_flag = "--";
  } else if (id == "konsole") {
    if (has_dir) a = {"--workdir", dir};
  } else if (id == "xfce4-terminal") {
    if (has_dir) a = {"--working-directory=" + dir};
    run_flag = "-x";
  } else if (id == "foot") {
    if (has_dir) a = {"--working-directory=" + dir};
    run_flag = "";
  }
  if (!command.empty()) {
    if (!run_flag.empty()) a.push_back(run_flag);
    a.insert(a.end(), {"bash", "-c", command + "; exec bash"});
  }
  return spec;
}

}  // namespace quorlant::platform
