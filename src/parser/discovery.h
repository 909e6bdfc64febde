// Discovery of session files and lookup of one session's file, plus the
// small checks that every agent's discovery and lookup share.
//
// Discovery functions never fail: an unreadable folder or file is skipped
// and results are sorted by path in byte order; a folder that exists but
// cannot be listed is named in the result's Unlisted, so that the files
// missing with it do not go unnoticed. Lookups return "" when nothing is
// found. Discovery lists directories only; it opens no session file but
// Pi's, whose first line tells a session from other files. Every function
// is stateless and thread-safe.
//
// Beside each agent's discovery sits its path rule (Match<Agent>Path), which
// tells from the shape of one changed path what discovery would make of it:
// given a configured root and the path relative to it ("/"-separated,
// strictly inside the root, already cleaned), the project discovery gives
// that file, or nothing when discovery would not list it. The project is
// empty where the layout has none. Rules are string work, plus a few status
// queries where a listing decides between files (Cursor's rule also resolves
// the links that discovery checks), and files that name projects, read once
// per batch of paths through a PathRuleCache.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// What the path rules read from disk while one batch of changed paths is
// classified, kept so that the batch reads each of it once; a fresh cache
// reads afresh. Used by one thread at a time.
class PathRuleCache {
 public:
  // BuildGeminiProjectMap(root), built at the first call for `root`.
  const std::map<std::string, std::string>& GeminiProjects(const std::string& root);

 private:
  std::map<std::string, std::map<std::string, std::string>> gemini_;
};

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
std::optional<std::string> MatchClaudePath(const std::string& root, const std::string& rel,
                                           PathRuleCache& cache);

// ---- Codex -----------------------------------------------------------------

// Every ".jsonl" file in <root>/<year>/<month>/<day>/ (all-digit folder
// names). Project empty, Agent "codex".
Discovery DiscoverCodexSessions(const std::string& root);

// The rollout file whose name carries the session uuid `id` exactly (case
// sensitive), first in walk order, or "".
std::string FindCodexSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverCodexSessions: YEAR/MONTH/DAY/<name>.jsonl with
// all-digit folder names; the project is empty.
std::optional<std::string> MatchCodexPath(const std::string& root, const std::string& rel,
                                          PathRuleCache& cache);

// Visits every year/month/day folder under `root` in name order; the visitor
// returns false to stop the whole walk. Folders of the walk that cannot be
// listed are added to `unlisted` when it is not null.
void walkCodexDayDirs(const std::string& root,
                      const std::function<bool(const std::string& day_dir)>& visit,
                      std::vector<UnlistedDir>* unlisted = nullptr);

// The session uuid at the end of a rollout file name
// ("rollout-<stamp>-<8-4-4-4-12 hex>.jsonl"), or "".
std::string extractUUIDFromRollout(std::string_view name);

// ---- Gemini CLI ------------------------------------------------------------
// Chats lie in <root>/tmp/FOLDER/chats/session-*.json, one JSON document
// each; FOLDER stands for one project and is named by the SHA-256 of the
// project's path or by a short name that <root>/projects.json gives it.

// Folder key (a path's hash or a short name) -> project name.
using GeminiProjectMap = std::map<std::string, std::string>;

// Every session-*.json (not a folder) in the chats folder of each folder of
// <root>/tmp that is a directory or a link to one. Project =
// ResolveGeminiProject of the folder, Agent "gemini".
Discovery DiscoverGeminiSessions(const std::string& root);

// The chat document whose "sessionId" is `id`: the first, in discovery's
// walk order, whose name holds the id's first 8 characters and whose
// document confirms the id. "" for an invalid id or one under 8 characters.
std::string FindGeminiSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverGeminiSessions: tmp/FOLDER/chats/session-*.json;
// the project is ResolveGeminiProject(FOLDER) with the root's map from `cache`.
std::optional<std::string> MatchGeminiPath(const std::string& root, const std::string& rel,
                                           PathRuleCache& cache);

// The project discovery gives a chat document at `path`
// (<root>/tmp/FOLDER/chats/FILE), with the root's project map read afresh.
std::string GeminiProjectOfFile(const std::string& path);

// The project map of a Gemini directory: projects.json's "projects" (path ->
// short name), then trustedFolders.json's "trustedFolders" (paths). A file
// that is missing or malformed adds nothing. Never fails.
GeminiProjectMap BuildGeminiProjectMap(const std::string& root);

// Adds each path (in ascending byte order) under its hash, and under its
// short name when that is non-empty, as the project ExtractProjectFromCwd
// gives it ("unknown" when none). A key already present keeps its name.
void addProjectPaths(GeminiProjectMap* map,
                     const std::vector<std::pair<std::string, std::string>>& pathsAndNames);

// The SHA-256 of the path's bytes as written (not cleaned), 64 lower-case
// hex digits: the name Gemini gives the path's folder.
std::string geminiPathHash(std::string_view path);

// The project of a folder under tmp: the map's non-empty name for it; else
// "unknown" for a 64-digit hex name; else the name with "-" made "_".
std::string ResolveGeminiProject(std::string_view folder, const GeminiProjectMap& map);

// 64 characters, all hexadecimal digits (either case).
bool isHexHash(std::string_view name);

// True when the document at `path` is readable and its "sessionId" is `id`.
bool confirmGeminiSessionID(const std::string& path, std::string_view id);

// ---- Amp -------------------------------------------------------------------
// Threads lie directly in the root, one JSON document "<thread id>.json" each.

// "T-" followed by an ASCII letter or digit, then letters, digits, "-", "_".
bool isValidAmpThreadID(std::string_view id);
// A name "<thread id>.json".
bool IsAmpThreadFileName(std::string_view name);
// The thread id of the file name of `path`, or "".
std::string ampThreadIDFromPath(std::string_view path);

// Every thread file (not a folder) directly in the root; subfolders are not
// searched. Project empty, Agent "amp".
Discovery DiscoverAmpSessions(const std::string& root);

// <root>/<id>.json when the id is a thread id and that path exists, or "".
std::string FindAmpSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverAmpSessions: a thread file name alone. Project empty.
std::optional<std::string> MatchAmpPath(const std::string& root, const std::string& rel,
                                        PathRuleCache& cache);

// ---- Copilot CLI -----------------------------------------------------------
// Sessions lie in <root>/session-state, each as <id>/events.jsonl or as the
// flat <id>.jsonl; a session folder with its events.jsonl wins over a flat
// file of the same id.

// Every events.jsonl of a session folder (not a link to one), and every flat
// ".jsonl" whose id has no such folder. Project empty, Agent "copilot".
Discovery DiscoverCopilotSessions(const std::string& root);

// <id>/events.jsonl, else <id>.jsonl, in session-state when it exists, or "".
std::string FindCopilotSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverCopilotSessions: session-state/<id>/events.jsonl,
// or session-state/<id>.jsonl while the folder <id> holds no events.jsonl.
// Project empty.
std::optional<std::string> MatchCopilotPath(const std::string& root, const std::string& rel,
                                            PathRuleCache& cache);

// ---- Kimi ------------------------------------------------------------------
// Wire logs lie at <root>/PROJECT/SESSION/wire.jsonl; the folders may be
// links to folders.

// Every wire.jsonl two folders down. Project = PROJECT, Agent "kimi".
Discovery DiscoverKimiSessions(const std::string& root);

// The wire log of the id "PROJECT:SESSION" when it exists, or "" (also when
// either part is not a valid session id).
std::string FindKimiSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverKimiSessions: PROJECT/SESSION/wire.jsonl; the
// project is PROJECT.
std::optional<std::string> MatchKimiPath(const std::string& root, const std::string& rel,
                                         PathRuleCache& cache);
// The project a Kimi session file belongs to: the name of the folder two
// levels above it, as discovery gives it.
std::string KimiProjectOfFile(const std::string& path);

// ---- Pi --------------------------------------------------------------------
// Sessions lie at <root>/FOLDER/<name>.jsonl (FOLDER may be a link to a
// folder) and open with a session header.

// True when `path` is a regular file whose first non-blank line has the
// top-level "type" "session" (the line need not be valid JSON as a whole).
// False when it cannot be opened, or ends or holds an over-long line before
// such a line. Reads only the head of the file.
bool IsPiSessionFile(const std::string& path);

// Every ".jsonl" (not a folder) one folder down that IsPiSessionFile
// accepts; deeper folders are not entered. Project empty, Agent "pi".
Discovery DiscoverPiSessions(const std::string& root);

// <root>/FOLDER/<id>.jsonl of the first folder, in name order, that holds
// it, or "". The file's header is not checked.
std::string FindPiSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverPiSessions: FOLDER/<name>.jsonl that
// IsPiSessionFile accepts. Project empty.
std::optional<std::string> MatchPiPath(const std::string& root, const std::string& rel,
                                       PathRuleCache& cache);

// ---- Cursor ----------------------------------------------------------------
// Transcripts lie in <root>/FOLDER/agent-transcripts, either flat as
// <chat id>.txt / <chat id>.jsonl or in a chat folder as
// <chat id>/<chat id>.txt / .jsonl. FOLDER is the project's path with its
// "/" made "-". One transcript per chat id is listed: the chat folder's
// ".jsonl", else the flat ".jsonl", else the chat folder's ".txt", else the
// flat ".txt". Project folders and transcripts that are links are passed
// over, and so is a transcripts folder whose real location lies outside the
// root's.

// Every preferred transcript of every project folder. Project =
// DecodeCursorProjectDir(FOLDER), "unknown" when that is empty; Agent "cursor".
Discovery DiscoverCursorSessions(const std::string& root);

// The transcript of chat `id`: a ".jsonl" of any project folder before a
// ".txt", project folders in name order, the chat folder's file before the
// flat one; only a regular file whose real path lies inside the root's. ""
// when none, or when the id is not a valid session id.
std::string FindCursorSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverCursorSessions: FOLDER/agent-transcripts/FILE or
// FOLDER/agent-transcripts/ID/FILE (FILE's stem being ID), when that file is
// the chat's preferred transcript. Reads the kinds of the few files that
// decide, and resolves the links of the root and of the transcripts folder.
std::optional<std::string> MatchCursorPath(const std::string& root, const std::string& rel,
                                           PathRuleCache& cache);

// The project discovery gives a transcript at `path`, from the name of the
// project folder above "agent-transcripts".
std::string CursorProjectOfFile(const std::string& path);

// The project of a project folder name: the part after the first of
// "Documents", "Code", "projects", "repos" (else of "code", "src", "work",
// "dev") below a home folder ("Users-<name>-", "home-<name>-" or a drive's
// "C-Users-<name>-"), else the last two parts; "-" made "_". A name without
// "-" stays as it is; "" for "".
std::string DecodeCursorProjectDir(std::string_view name);

// The name ends in ".txt" or ".jsonl".
bool IsCursorTranscriptExt(std::string_view name);

// Nothing when the real `path` lies inside the real `root`; else "resolve
// root: <cause>", "resolve path: <cause>" or "<path> escapes <root>".
util::Error validateCursorContainment(const std::string& root, const std::string& path);

// ---- iFlow -----------------------------------------------------------------
// Transcripts lie at <root>/PROJECT/session-<id>.jsonl; PROJECT may be a link
// to a folder and is the working directory with its "/" made "-".

// Every session-*.jsonl (not a folder) one folder down. Project = PROJECT,
// Agent "iflow".
Discovery DiscoverIflowProjects(const std::string& root);

// PROJECT/session-<id>.jsonl of the first project folder, in name order,
// where it exists; an id with five "-" or more is cut before its fifth. ""
// when none, or when the id is not a valid session id.
std::string FindIflowSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverIflowProjects: PROJECT/session-<id>.jsonl; the
// project is PROJECT.
std::optional<std::string> MatchIflowPath(const std::string& root, const std::string& rel,
                                          PathRuleCache& cache);

// ---- Zencoder ---------------------------------------------------------------
// Sessions lie directly in the root, one JSON-lines file "<id>.jsonl" each.

// Every ".jsonl" (not a folder) directly in the root; subfolders are not
// searched. Project empty (the parser names it), Agent "zencoder".
Discovery DiscoverZencoderSessions(const std::string& root);

// <root>/<id>.jsonl when the id is valid and that path exists, or "".
std::string FindZencoderSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverZencoderSessions: <name>.jsonl directly in the
// root. Project empty.
std::optional<std::string> MatchZencoderPath(const std::string& root, const std::string& rel,
                                             PathRuleCache& cache);

// ---- VS Code Copilot ---------------------------------------------------------
// The root is an editor's "User" folder. Chats of a workspace lie in
// workspaceStorage/HASH/chatSessions, beside HASH's workspace.json that names
// the workspace's folder; chats of windows without a workspace lie in
// globalStorage/emptyWindowChatSessions and globalStorage/transferredChatSessions.
// A chat is a document "<id>.json" or the operation log "<id>.jsonl" that
// rebuilds it; the log wins over a document of the same id.

// Every chat file of every workspace folder (a directory, not a link) and of
// the two global folders. Project = the manifest's project ("unknown" without
// one), or "empty-window" for the global folders; Agent "vscode-copilot".
Discovery DiscoverVSCodeCopilotSessions(const std::string& root);

// The chat files among one folder's entries: every ".jsonl", and every
// ".json" without a ".jsonl" of the same stem, in entry order.
std::vector<DiscoveredFile> discoverVSCodeSessionFiles(const std::string& dir,
                                                       const std::vector<DirEntry>& entries,
                                                       const std::string& project);

// <id>.jsonl, else <id>.json, in the chatSessions folder of the first
// workspace folder (name order) that holds one, then in the global folders;
// "" when none or when the id is not a valid session id.
std::string FindVSCodeCopilotSourceFile(const std::string& root, const std::string& id);

// The project named by workspace.json in a workspace folder: the last path
// element of its "folder" URI, else of its "workspace" URI; "" when the
// manifest is missing, unreadable or names neither.
std::string ReadVSCodeWorkspaceManifest(const std::string& workspaceDir);

// The last path element of a folder URI: "file:///C:/work/api" gives "api",
// a remote URI its last element. Percent-escapes stay as written.
std::string extractProjectFromURI(std::string_view uri);

// True when `path` ends in ".json" and the ".jsonl" log of the same stem
// exists beside it.
bool vscodeJSONLSiblingExists(const std::string& path);

// The path rule of DiscoverVSCodeCopilotSessions:
// workspaceStorage/HASH/chatSessions/FILE or globalStorage/<global folder>/FILE,
// FILE a ".jsonl", or a ".json" without its log beside it.
std::optional<std::string> MatchVSCodeCopilotPath(const std::string& root, const std::string& rel,
                                                  PathRuleCache& cache);

// The project discovery gives a chat file at `path`, from where it lies
// ("" when it lies in no chat folder).
std::string VSCodeCopilotProjectOfFile(const std::string& path);

// ---- OpenClaw ----------------------------------------------------------------
// Sessions lie at <root>/AGENT/sessions/<id>.jsonl. Beside the live file a
// session may have archived copies "<id>.jsonl.deleted.STAMP" and
// "<id>.jsonl.reset.STAMP" (STAMP a UTC time written with "-" for ":") and a
// backup "<id>.jsonl.full.bak"; one file stands for each session.

// A live, archived or backup session file name.
bool IsOpenClawSessionFile(std::string_view name);

// The session id of a session file name: the text before the first ".jsonl"
// that is not at its start; otherwise the name without a final ".jsonl".
std::string OpenClawSessionID(std::string_view name);

// The time in an archive's name, or the zero time (a backup, a live file,
// an unreadable stamp).
util::Time openClawArchiveTime(std::string_view name);

// Of two files of one session in `dir`, the one that stands for it: a live
// file, else the later archive time, else (neither has one) the later
// modification time; `current` on every tie and when a time cannot be read.
const DirEntry& bestOpenClawEntry(const std::string& dir, const DirEntry& current,
                                  const DirEntry& candidate);

// The standing file of every session of every agent folder (a directory or
// a link to one, named by a valid session id). Project empty (the parser
// names it), Agent "openclaw".
Discovery DiscoverOpenClawSessions(const std::string& root);

// The standing file of the session "AGENT:ID": the live file when it exists,
// else the best of its archives; "" when none or when either part is not a
// valid session id.
std::string FindOpenClawSourceFile(const std::string& root, const std::string& id);

// The path rule of DiscoverOpenClawSessions: AGENT/sessions/FILE, a live
// file, or an archive while there is no live file and the archive is the
// one that stands for its session. Project empty.
std::optional<std::string> MatchOpenClawPath(const std::string& root, const std::string& rel,
                                             PathRuleCache& cache);

}  // namespace quorlant::parser
