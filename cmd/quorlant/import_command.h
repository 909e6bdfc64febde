// `quorlant import --type <claude-ai|chatgpt> <path>`: stores a chat export
// (a ZIP file, the folder it unpacks to, or for Claude.ai its conversations
// file) in the local archive, showing the running count as it goes.
#pragma once

#include <string>
#include <vector>

#include "importer/import.h"

namespace quorlant::cmd {

// The command; the exit status. Ends the process itself on a fatal error,
// after removing what it unpacked. SIGINT and SIGTERM stop the import after
// the conversation in hand; the index is rebuilt, the unpacked export
// removed, and the command ends with status 1.
int runImport(const std::vector<std::string>& args);

// "Done: N processed (a new, b updated, c skipped)\n" and "  N errors\n".
std::string importSummary(const importer::ImportStats& s);

}  // namespace quorlant::cmd
