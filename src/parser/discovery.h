// Discovery of session files and lookup of one session's file, plus the
// small checks that every agent's discovery and lookup share.
//
// Discovery functions never fail: an unreadable folder or file is skipped
// and results are sorted by path in byte order. Lookups return "" when
// nothing is found. Discovery lists directories only; it opens no session
// file. Every function is stateless and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/fs.h"
#include "parser/types.h"

namespace quorlant::parser {

// ---- shared checks -------------------------------------------------------

// True when `id` is non-empty and only ASCII letters, digits, "-" and "_".
// Every lookup applies it to the raw id before building any path from it.
bool IsValidSessionID(std::string_view id);
bool isAlphanum(char c);
bool isAlphanumOrDashUnderscore(char c);

// True only when `path` itself (a final link not followed) is a regular file.
bool IsRegularFile(const std::string& path);

// True when the resolved `path` lies strictly inside the resolved `root`
// (lexically; the root itself, "..", or anything outside gives false, and so
// does mixing an absolute with a relative path).
bool isContainedIn(std::string_view path, std::string_view root);

// True when the entry of `parent_dir` is a directory, or a symbolic link
// whose target is a directory.
bool isDirOrSymlink(const DirEntry& entry, const std::string& parent_dir);

// True when `s` is non-empty and every character is a decimal digit (any
// Unicode decimal digit outside ASCII counts too).
bool IsDigits(std::string_view s);

// ---- Claude Code -----------------------------------------------------------

// <root>/<project>/<session>.jsonl and
// <root>/<project>/<session>/subagents/agent-<id>.jsonl; project folders may
// be symbolic links. Project = the project folder's name, Agent "claude".
std::vector<DiscoveredFile> DiscoverClaudeProjects(const std::string& root);

// The file of session `id` ("<id>.jsonl" in a project folder, or for an
// "agent-" id in a session's subagents folder), or "".
std::string FindClaudeSourceFile(const std::string& root, const std::string& id);

// ---- Codex -----------------------------------------------------------------

// Every ".jsonl" file in <root>/<year>/<month>/<day>/ (all-digit folder
// names). Project empty, Agent "codex".
std::vector<DiscoveredFile> DiscoverCodexSessions(const std::string& root);

// The rollout file whose name carries the session uuid `id` exactly (case
// sensitive), first in walk order, or "".
std::string FindCodexSourceFile(const std::string& root, const std::string& id);

// Visits every year/month/day folder under `root` in name order; the visitor
// returns false to stop the whole walk.
void walkCodexDayDirs(const std::string& root,
                      const std::function<bool(const std::string& day_dir)>& visit);

// The session uuid at the end of a rollout file name
// ("rollout-<stamp>-<8-4-4-4-12 hex>.jsonl"), or "".
std::string extractUUIDFromRollout(std::string_view name);

}  // namespace quorlant::parser
