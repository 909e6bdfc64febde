/*
 * Finds VS Code Copilot chat files under a user-data root in two places: the chatSessions folder
 * of each workspace under workspaceStorage, and the folders under globalStorage that hold chats of
 * windows without a workspace. Workspace chats take their project from that workspace's
 * workspace.json, or "unknown" when it names none. Global chats are all filed under
 * "empty-window". Discovery, lookup by id, matching of a relative path and the project lookup for
 * one file all use the same layout constants, and within one folder each prefers a .jsonl log to
 * the .json document of the same stem.
 */
#include <algorithm>
#include <array>
#include <set>

#include "parser/discovery.h"
#include "parser/json_document.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

constexpr std::string_view kWorkspaceStorage = "workspaceStorage";
constexpr std::string_view kChatSessions = "chatSessions";
constexpr std::string_view kGlobalStorage = "globalStorage";
// The folders of chats held by windows without a workspace.
constexpr std::array<std::string_view, 2> kGlobalChatFolders = {"emptyWindowChatSessions",
                                                                "transferredChatSessions"};
constexpr std::string_view kEmptyWindowProject = "empty-window";
constexpr std::string_view kUnknownProject = "unknown";

bool isChatFileName(std::string_view name) {
  return util::EndsWith(name, ".jsonl") || util::EndsWith(name, ".json");
}

bool isGlobalChatFolder(std::string_view name) {
  return std::find(kGlobalChatFolders.begin(), kGlobalChatFolders.end(), name) !=
         kGlobalChatFolders.end();
}

// An unreadable or shapeless manifest, or one whose URI leaves no name, gives "unknown", so a
// workspace chat never gets an empty project.
std::string workspaceProject(const std::string& workspaceDir) {
  std::string project = ReadVSCodeWorkspaceManifest(workspaceDir);
  return project.empty() ? std::string(kUnknownProject) : project;
}

}  // namespace

// Turns one folder's listing into chat files: every .jsonl log, plus each .json document with no
// .jsonl of the same stem. The stem set is built first, so entry order does not matter. Example:
// a.json, a.jsonl and b.json give a.jsonl and b.json.
std::vector<DiscoveredFile> discoverVSCodeSessionFiles(const std::string& dir,
                                                       const std::vector<DirEntry>& entries,
                                                       const std::string& project) {
  std::set<std::string_view> logStems;
  for (const DirEntry& e : entries) {
    if (!e.IsDir() && util::EndsWith(e.name, ".jsonl")) {
      // Stems drop the six characters of ".jsonl"; the views point into `entries`, which outlives
      // the set.
      logStems.insert(std::string_view(e.name).substr(0, e.name.size() - 6));
    }
  }
  std::vector<DiscoveredFile> files;
  for (const DirEntry& e : entries) {
    if (e.IsDir()) continue;
    const bool log = util::EndsWith(e.name, ".jsonl");
    // A document whose operation log lies beside it is an older copy.
    const bool document =
        !log && util::EndsWith(e.name, ".json") &&
        logStems.count(std::string_view(e.name).substr(0, e.name.size() - 5)) == 0;
    // For a document the five characters of ".json" are dropped, so "a.json" is checked as stem
    // "a". Names with neither suffix, such as c.txt, are skipped, and each kept file carries the
    // folder's project.
    if (log || document) files.push_back({JoinPath(dir, e.name), project, AgentVSCodeCopilot});
  }
  return files;
}

Discovery DiscoverVSCodeCopilotSessions(const std::string& root) {
  Discovery found;
  // Without this check JoinPath would yield a relative "workspaceStorage" resolved against the
  // working directory.
  if (root.empty()) return found;
  const std::string storage = JoinPath(root, kWorkspaceStorage);
  std::vector<DirEntry> workspaces;
  // If workspaceStorage cannot be listed, the global folders below are still searched.
  if (listDiscoveryDir(storage, &workspaces, &found.Unlisted)) {
    for (const DirEntry& w : workspaces) {
      // Only entries listed as folders count as workspaces.
      if (!w.IsDir()) continue;
      const std::string workspaceDir = JoinPath(storage, w.name);
      const std::string chats = JoinPath(workspaceDir, kChatSessions);
      std::vector<DirEntry> entries;
      // A workspace with no listable chatSessions folder is skipped before its manifest is read.
      if (!listDiscoveryDir(chats, &entries, &found.Unlisted)) continue;
      for (DiscoveredFile& f :
           discoverVSCodeSessionFiles(chats, entries, workspaceProject(workspaceDir))) {
        found.Files.push_back(std::move(f));
      }
    }
  }
  for (std::string_view folder : kGlobalChatFolders) {
    // Each global folder is listed on its own, so a missing one does not hide the other.
    const std::string chats = JoinPath(JoinPath(root, kGlobalStorage), folder);
    std::vector<DirEntry> entries;
    if (!listDiscoveryDir(chats, &entries, &found.Unlisted)) continue;
    for (DiscoveredFile& f :
         discoverVSCodeSessionFiles(chats, entries, std::string(kEmptyWindowProject))) {
      found.Files.push_back(std::move(f));
    }
  }
  // Sorting by full path makes the result independent of listing order; "globalStorage" sorts
  // before "workspaceStorage".
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

// Returns the first existing id.jsonl or id.json, trying workspaces in name order (ReadDir sorts)
// and then the global folders in declared order. Within one folder the log wins, but a .json in an
// earlier workspace beats a .jsonl in a later one. An invalid id returns "" before any path is
// built from it.
std::string FindVSCodeCopilotSourceFile(const std::string& root, const std::string& id) {
  if (root.empty() || !IsValidSessionID(id)) return "";
  auto inFolder = [&](const std::string& chats) -> std::string {
    for (const char* ext : {".jsonl", ".json"}) {
      std::string candidate = JoinPath(chats, id + ext);
      // StatKind follows links and accepts anything that exists, not only regular files.
      if (StatKind(candidate) != FileKind::kMissing) return candidate;
    }
    return "";
  };
  const std::string storage = JoinPath(root, kWorkspaceStorage);
  std::vector<DirEntry> workspaces;
  // Unlike discovery, a listing failure here is not recorded; the search moves on to the global
  // folders.
  if (ReadDir(storage, &workspaces)) {
    for (const DirEntry& w : workspaces) {
      if (!w.IsDir()) continue;
      std::string found = inFolder(JoinPath(JoinPath(storage, w.name), kChatSessions));
      if (!found.empty()) return found;
    }
  }
  for (std::string_view folder : kGlobalChatFolders) {
    std::string found = inFolder(JoinPath(JoinPath(root, kGlobalStorage), folder));
    if (!found.empty()) return found;
  }
  return "";
}

std::string extractProjectFromURI(std::string_view uri) {
  std::string_view rest = uri;
  if (util::StartsWith(rest, "file://")) {
    rest.remove_prefix(7);
    if (rest.size() > 2 && rest[0] == '/' && rest[2] == ':') rest.remove_prefix(1);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // With no slash left, the whole remainder is the name; a remainder of slashes only yields "".
  const size_t slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// Any read or parse failure gives "", leaving the default to the caller; the file must also fit
// ReadSmallRegularFile's size limit.
std::string ReadVSCodeWorkspaceManifest(const std::string& workspaceDir) {
  std::string text;
  if (!ReadSmallRegularFile(JoinPath(workspaceDir, "workspace.json"), &text) ||
      !util::JsonValid(text)) {
    return "";
  }
  const util::JsonValue manifest = util::JsonValue::Of(text);
  if (!manifest.IsObject() && !manifest.IsNull()) return "";
  const util::JsonValue folder = manifest.Key("folder"), workspace = manifest.Key("workspace");
  // Both are texts: a manifest of another shape names no project.
  for (util::JsonValue v : {folder, workspace}) {
    // A present non-string value such as {"folder":5} rejects the whole manifest instead of
    // falling back to the other key.
    if (v.Exists() && !v.IsNull() && !v.IsString()) return "";
  }
  std::string uri = folder.String();
  // "folder" wins; an empty or missing one falls back to "workspace".
  if (uri.empty()) uri = workspace.String();
  return uri.empty() ? "" : extractProjectFromURI(uri);
}

bool vscodeJSONLSiblingExists(const std::string& path) {
  // Appending "l" turns "a.json" into "a.jsonl"; a ".jsonl" path never ends in ".json", so it
  // never counts as shadowed.
  return util::EndsWith(path, ".json") && StatKind(path + "l") != FileKind::kMissing;
}

std::optional<std::string> MatchVSCodeCopilotPath(const std::string& root, const std::string& rel,
                                                  PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.empty() || !isChatFileName(c.back())) return std::nullopt;
  const bool workspaceChat = c.size() == 4 && c[0] == kWorkspaceStorage && c[2] == kChatSessions;
  const bool globalChat = c.size() == 3 && c[0] == kGlobalStorage && isGlobalChatFolder(c[1]);
  if (!workspaceChat && !globalChat) return std::nullopt;
  if (vscodeJSONLSiblingExists(JoinPath(root, rel))) return std::nullopt;
  if (globalChat) return std::string(kEmptyWindowProject);
  return workspaceProject(JoinPath(JoinPath(root, kWorkspaceStorage), c[1]));
}

// Works back from a file path: a chatSessions parent two levels below workspaceStorage gives the
// workspace's manifest project, and a global chat folder directly under globalStorage gives
// "empty-window". Anything else, such as globalStorage/j.json, gives "".
std::string VSCodeCopilotProjectOfFile(const std::string& path) {
  const std::string dir = PathDir(path);
  const std::string above = PathDir(dir);
  // `above` is the workspace folder, so its own parent must be workspaceStorage.
  if (PathBase(dir) == kChatSessions && PathBase(PathDir(above)) == kWorkspaceStorage) {
    return workspaceProject(above);
  }
  if (isGlobalChatFolder(PathBase(dir)) && PathBase(above) == kGlobalStorage) {
    return std::string(kEmptyWindowProject);
  }
  return "";
}

}  // namespace quorlant::parser
