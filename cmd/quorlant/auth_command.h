// `quorlant auth login|logout|status`: the account login in the terminal,
// the login state, and the logout.
#pragma once

#include <string>
#include <vector>

namespace quorlant::cmd {

// Dispatches on the first argument ("login", "logout", "status" or
// "whoami"); the rest are ignored. Returns the exit status; failures end
// the process through fatal.
int runAuth(const std::vector<std::string>& args);

}  // namespace quorlant::cmd
