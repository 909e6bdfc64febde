// Discovery of session files and lookup of one session's file, plus the
// small checks that every agent's discovery and lookup share.
//
// Discovery functions never fail: an unreadable folder or file is skipped
// and results are sorted by path in byte order; a folder that exists but
// cannot be listed is named in the result's Unlisted, so that the files
// missing with it do not go unnoticed. Lookups return "" when nothing is
// found. Discovery lists directories only; it opens no session
// file. Every function is stateless and thread-safe.
//
// Beside each agent's discovery sits its path rule (Match<Agent>Path), which
// tells from the shape of one changed path what discovery would make of it:
// given a configured root and the path relative to it ("/"-separated,
// strictly inside the root, already cleaned), the project discovery gives
// that file, or nothing when discovery would not list it. The project is
// empty where the layout has none. Rules are string work, plus at most one
// status query where a listing decides between two files.
#pragma once

#include <functional>
#include <optional>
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

// ReadDir for a discovery: a folder that exists but cannot be listed is
// added to `unlisted` (when not null); one that does not exist or is no
// folder is passed over silently. False when nothing was listed.
bool listDiscoveryDir(const std::string& dir, std::vector<DirEntry>* out,
                      std::vector<UnlistedDir>* unlisted);

// True when `s` is non-empty and every character is a decimal digit (any
// Unicode decimal digit outside ASCII counts too).
bool IsDigits(std::string_view s);

// The "/"-separated elements of a relative path, in order.
std::vector<std::string> splitRelPath(std::string_view rel);

// The name of the folder holding `path` ("p" for "/r/p/s.jsonl").
std::string ParentFolderName(std::string_view path);

// ---- Claude Code -----------------------------------------------------------

// <root>/<project>/<session>.jsonl and
// <root>/<project>/<session>/subagents/agent-<id>.jsonl; project folders may
// be symbolic links. Project = the project folder's name, Agent "claude".
Discovery DiscoverClaudeProjects(const std::string& root);

// The file of session `id` ("<id>.jsonl" in a project folder, or for an
// "agent-" id in a session's subagents folder), or "".
std::string FindClaudeSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverClaudeProjects: PROJECT/<name>.jsonl, the name
// not beginning "agent-", or PROJECT/SESSION/subagents/agent-<id>.jsonl;
// the project is PROJECT.
std::optional<std::string> MatchClaudePath(const std::string& root, const std::string& rel);

// ---- Codex -----------------------------------------------------------------

// Every ".jsonl" file in <root>/<year>/<month>/<day>/ (all-digit folder
// names). Project empty, Agent "codex".
Discovery DiscoverCodexSessions(const std::string& root);

// The rollout file whose name carries the session uuid `id` exactly (case
// sensitive), first in walk order, or "".
std::string FindCodexSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverCodexSessions: YEAR/MONTH/DAY/<name>.jsonl with
// all-digit folder names; the project is empty.
std::optional<std::string> MatchCodexPath(const std::string& root, const std::string& rel);

// Visits every year/month/day folder under `root` in name order; the visitor
// returns false to stop the whole walk. Folders of the walk that cannot be
// listed are added to `unlisted` when it is not null.
void walkCodexDayDirs(const std::string& root,
                      const std::function<bool(const std::string& day_dir)>& visit,
                      std::vector<UnlistedDir>* unlisted = nullptr);

// The session uuid at the end of a rollout file name
// ("rollout-<stamp>-<8-4-4-4-12 hex>.jsonl"), or "".
std::string extractUUIDFromRollout(std::string_view name);

// ---- path rules of agents whose discovery comes next -----------------------
// Not in the agent table yet: a path rule is wired into its row together
// with the agent's discovery, which must list exactly what the rule accepts.

// Copilot: below "session-state", <id>/events.jsonl, or a flat <id>.jsonl
// while no <id>/events.jsonl exists beside it (the folder wins). Project empty.
std::optional<std::string> MatchCopilotPath(const std::string& root, const std::string& rel);

// iFlow: PROJECT/session-<id>.jsonl; the project is PROJECT.
std::optional<std::string> MatchIflowPath(const std::string& root, const std::string& rel);

// Kimi: PROJECT/SESSION/wire.jsonl; the project is PROJECT.
std::optional<std::string> MatchKimiPath(const std::string& root, const std::string& rel);
// The project a Kimi session file belongs to: the name of the folder two
// levels above it, as discovery gives it.
std::string KimiProjectOfFile(const std::string& path);

// Zencoder: <name>.jsonl directly in the root. Project empty.
std::optional<std::string> MatchZencoderPath(const std::string& root, const std::string& rel);

}  // namespace quorlant::parser
