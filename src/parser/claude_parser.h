// Claude Code transcripts: one JSON Lines file per session, entries linked
// by "uuid" and "parentUuid" into a tree.
//
// ParseClaudeSession reads a whole transcript and returns its main
// conversation as one session and every substantial side branch as a fork
// session. ParseClaudeSessionFrom reads only the lines appended after a byte
// offset, for a transcript that grew in a straight line, and refuses
// (errIncrementalDAG) whenever the appended part does not continue the
// conversation exactly where the earlier part ended; the caller then parses
// the whole file. ExtractClaudeProjectHints reads the working directory and
// git branch for project naming; ParseDiscoveredClaudeSession uses them to
// name the project of a transcript found in a project folder.
//
// Transcripts may come from uploads, so every function takes hostile input:
// only regular files are opened (a FIFO never blocks the caller), duplicate
// uuids cannot make a walk loop, and no work recurses on the input's depth.
//
// All functions keep no state between calls and take no locks; different
// files may be parsed concurrently on different threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parser/incremental.h"
#include "parser/types.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::parser {

// "incremental parse: DAG uuid detected": the appended entries do not
// continue one straight line from the entry before the offset. Returned
// unwrapped; match with err.Is(errIncrementalDAG).
extern const util::Error errIncrementalDAG;

// Parses a whole transcript. Returns the main session first, then the fork
// sessions ("<stem>-<uuid of the fork's first entry>", relationship "fork").
// A transcript without conversation entries gives one session without
// messages. `project` and `machine` are copied into every session. The
// first result's Warnings count the lines passed over and the entries cut
// off by a loop of parent links.
// Errors: "stat <path>: ...", "open <path>: ..." (also for anything that is
// not a regular file), "reading <path>: ...".
util::Result<std::vector<ParseResult>> ParseClaudeSession(const std::string& path,
                                                          const std::string& project,
                                                          const std::string& machine);

// The session id of the transcript at `path`: its base name less a
// trailing ".jsonl".
std::string ClaudeSessionID(const std::string& path);

// ParseClaudeSession of a transcript found in the project folder named
// `projectFolder` (the encoded working directory): the project is named from
// the transcript's working directory and git branch when they give a name,
// else from the folder's name.
util::Result<std::vector<ParseResult>> ParseDiscoveredClaudeSession(
    const std::string& path, const std::string& projectFolder, const std::string& machine);

// Reads the complete lines after byte `offset` (an earlier offset plus its
// Consumed) and numbers the new messages from `startOrdinal`. Refuses with
// errIncrementalDAG when the appended entries branch, when the first of them
// does not hang from the last conversation entry before the offset, or when
// an appended entry lacks the uuid the earlier entries carry. Errors on open,
// seek and read: "reading claude <path> from offset <n>: ...". Forks,
// subagent links and session fields come only from full parses.
util::Result<IncrementalResult> ParseClaudeSessionFrom(const std::string& path, int64_t offset,
                                                       int startOrdinal);

struct ClaudeProjectHints {
  std::string Cwd;
  std::string GitBranch;
};

// The first "cwd" and the first "gitBranch" of the transcript's user entries
// (each may come from a different entry). Never fails: an unreadable file
// gives empty hints, a read error is logged.
ClaudeProjectHints ExtractClaudeProjectHints(const std::string& path);

}  // namespace quorlant::parser
