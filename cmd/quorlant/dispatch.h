// The entry of the command-line program: looks at the first argument, runs
// one command with the arguments after its word, prints the help text or the
// version line itself, and starts `serve` for everything else (no argument,
// or one that is no command word such as -port).
#pragma once

#include <string>
#include <vector>

namespace quorlant::cmd {

// Runs the program on the arguments after the program name and returns the
// exit status. Commands may also end the process themselves (fatal: 1, a
// rejected serve command line: 2).
int Main(const std::vector<std::string>& args);

// The help text: 49 lines, the version in the first.
std::string helpText();

}  // namespace quorlant::cmd
