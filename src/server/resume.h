// Resuming a stored session in its agent's own command-line tool: the
// command per agent, and the terminal that runs it, chosen by the terminal
// setting or by the caller from the detected openers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/launch.h"
#include "server/openers.h"
#include "util/result.h"

namespace quorlant::server {

// The command format of an agent that can be resumed ("%s" takes the
// quoted id); nullopt for an agent without one.
std::optional<std::string> resumeCommandFormat(const std::string& agent);

// The session id without its leading "<agent>:" prefix.
std::string resumeID(const std::string& session_id, const std::string& agent);

// The shell command that resumes the session: the agent's format with the
// quoted resume id; for Claude Code the two flags, and, when `dir` is not
// empty, "cd <dir> && " before it. Requires an agent with a format.
std::string buildResumeCommand(const std::string& agent, const std::string& session_id,
                               bool skip_permissions, bool fork_session, const std::string& dir);

// Splits text into words by POSIX shell rules: blanks separate words;
// single quotes keep everything literally; double quotes keep everything
// except backslash before $ ` " \ or a line break; a backslash outside
// quotes keeps the next character. Errors: "unterminated single quote",
// "unterminated double quote", "trailing backslash".
util::Result<std::vector<std::string>> splitShellWords(const std::string& text);

// What the terminal setting starts for `command` in `dir`: with mode
// "custom" and a program, that program (looked up as a shell would) with
// the custom arguments split and "{cmd}" replaced by the command, or with
// "-e bash -c '<command>; exec bash'" when there are none; otherwise the
// desktop's terminal from `openers` (the default terminal first, else the
// first terminal found). `display` receives the name the answer shows.
// Errors: "custom terminal \"<bin>\" not found: ...", "parsing custom_args:
// ...", "no terminal found".
util::Result<platform::LaunchSpec> detectTerminal(const std::string& command,
                                                  const std::string& dir, const std::string& mode,
                                                  const std::string& custom_bin,
                                                  const std::string& custom_args,
                                                  const std::vector<Opener>& openers,
                                                  std::string* display);

}  // namespace quorlant::server
