// `quorlant token-use <session-id>`: the token use of one session as a
// small JSON object, for scripts and agent hooks. Without a server running
// on the data directory the session is first synced again from its file, so
// the numbers are current; with one, the archive is only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorlant::cmd {

struct tokenUseOutput {
  std::string session_id;
  std::string agent;
  std::string project;
  int64_t total_output_tokens = 0;
  int64_t peak_context_tokens = 0;
  bool server_running = false;
};

// The object indented by two blanks with a final newline; <, > and & in
// texts are written as \u003c, \u003e and \u0026.
std::string encodeTokenUse(const tokenUseOutput& out);

// Prints the JSON object of `sessionID` on standard output.
util::Error tokenUse(const std::string& sessionID);

// The command: exit status 0, or 1 after the usage or an "error:" line.
int runTokenUse(const std::vector<std::string>& args);

}  // namespace quorlant::cmd
