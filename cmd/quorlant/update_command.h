// `quorlant update [-check] [-yes] [-force]`: checks the release service
// and, once the user agrees, installs the newer release over this program.
#pragma once

#include <string>
#include <vector>

namespace quorlant::cmd {

// Returns the exit status; a rejected command line ends the process with
// 2, failures end it through the process log's fatal call.
int runUpdate(const std::vector<std::string>& args);

}  // namespace quorlant::cmd
