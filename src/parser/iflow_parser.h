// iFlow transcripts: one JSON Lines file "session-<id>.jsonl" per session in
// a project folder (discovery.h finds them). The lines have Claude Code's
// shape and are read with its building blocks (claude_entries.h), but never
// as a tree: the entries are read in file order, one session per file.
//
// iFlow writes one assistant answer as several adjacent lines that answer
// the same entry within a second (a burst); the parser merges each burst
// into one message holding the content blocks of all its lines.
//
// Stateless and thread-safe; only regular files are opened.
#pragma once

#include <string>
#include <vector>

#include "parser/claude_parser.h"
#include "parser/types.h"
#include "util/result.h"

namespace quorlant::parser {

// "iflow:" and the file's base name less ".jsonl" and a leading "session-".
std::string IflowSessionID(const std::string& path);

// Parses a whole transcript into exactly one session, also when it holds no
// message. A line's "sessionId" other than the file's own names the parent
// session ("iflow:" + that id); the relationship is left to the caller.
// The result's Warnings count the lines passed over.
// Errors: "stat <path>: ...", "open <path>: ..." (also for anything that is
// not a regular file), "reading <path>: ...".
util::Result<std::vector<ParseResult>> ParseIflowSession(const std::string& path,
                                                         const std::string& project,
                                                         const std::string& machine);

// The first "cwd" and "gitBranch" of the transcript's user lines that are
// neither meta nor compact summaries. Never fails (a read error is logged).
ClaudeProjectHints ExtractIflowProjectHints(const std::string& path);

// ParseIflowSession of a transcript found in the project folder named
// `projectFolder`: the project is named from the transcript's working
// directory and git branch when they give a name, else from the folder's.
util::Result<std::vector<ParseResult>> ParseDiscoveredIflowSession(
    const std::string& path, const std::string& projectFolder, const std::string& machine);

}  // namespace quorlant::parser
