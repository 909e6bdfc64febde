/*
 * Finds Gemini CLI chat documents at root/tmp/<folder>/chats/session-*.json and names the project
 * of each folder. A folder is named either by the SHA-256 hex of a project path or by a short
 * name. BuildGeminiProjectMap reads projects.json and trustedFolders.json into one map from both
 * kinds of name to a project taken from the path. Discovery, the path rule and GeminiProjectOfFile
 * all resolve folders through ResolveGeminiProject with such a map, and the path rule gets its map
 * from PathRuleCache, built once per root. Lookup by session id walks the same chats and confirms
 * each candidate by reading it.
 */
#include <algorithm>

#include "parser/digest.h"
#include "parser/discovery.h"
#include "parser/gemini_parser.h"
#include "parser/project.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

// Project files are small; a larger one is not Gemini's and adds nothing.
constexpr size_t kMaxProjectFileBytes = 16 << 20;

bool isChatFileName(std::string_view name) {
  return util::StartsWith(name, "session-") && util::EndsWith(name, ".json");
}

// Visits the entries of each project folder's chats folder that may be chat
// documents (not folders named like one), folders in name order and entries
// in name order; the visitor returns false to stop the walk.
void walkGeminiChats(
    const std::string& root, std::vector<UnlistedDir>* unlisted,
    const std::function<bool(const std::string& folder, const std::string& path)>& visit) {
  // Project folders pass through isDirOrSymlink, so a linked project folder is walked.
  if (root.empty()) return;
  const std::string tmp = JoinPath(root, "tmp");
  std::vector<DirEntry> folders, chats;
  if (!listDiscoveryDir(tmp, &folders, unlisted)) return;
  for (const DirEntry& folder : folders) {
    if (!isDirOrSymlink(folder, tmp)) continue;
    const std::string chatsDir = JoinPath(tmp, folder.name) + "/chats";
    if (!listDiscoveryDir(chatsDir, &chats, unlisted)) continue;
    for (const DirEntry& e : chats) {
      if (e.IsDir() || !isChatFileName(e.name)) continue;
      // A false return ends the whole walk, not only this folder.
      if (!visit(folder.name, chatsDir + "/" + e.name)) return;
    }
  }
}

// The object under `key` of a project file's top level, read as Gemini's
// own loader would: the file must be one JSON object (or null) and the key,
// when present and not null, of the wanted kind; otherwise the file counts
// as malformed and `ok` is false.
JsonValue projectFileKey(const std::string& path, std::string_view key, util::JsonKind kind,
                         std::string* text, bool* ok) {
  *ok = false;
  // A missing file, one over 16 MiB, or one that is not valid JSON all leave ok false.
  if (!ReadSmallRegularFile(path, text, kMaxProjectFileBytes) || !util::JsonValid(*text)) {
    return {};
  }
  JsonValue doc = JsonValue::Of(*text);
  // A top-level null, or a key that is absent or null, is accepted with nothing under it.
  if (!doc.IsObject() && !doc.IsNull()) return {};
  JsonValue v = doc.Key(key);
  if (v.Exists() && !v.IsNull() && v.kind() != kind) return {};
  *ok = true;
  return v;
}

}  // namespace

// The map is built on first use per root and kept for the cache's lifetime, so the same cache does
// not see a later edit to projects.json. The returned reference stays valid as other roots are
// added, because std::map never moves its elements.
const std::map<std::string, std::string>& PathRuleCache::GeminiProjects(const std::string& root) {
  auto it = gemini_.find(root);
  if (it == gemini_.end()) it = gemini_.emplace(root, BuildGeminiProjectMap(root)).first;
  return it->second;
}

bool isHexHash(std::string_view name) {
  if (name.size() != 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string geminiPathHash(std::string_view path) { return Sha256Hex(path); }

void addProjectPaths(GeminiProjectMap* map,
                     const std::vector<std::pair<std::string, std::string>>& pathsAndNames) {
  // A stable sort by path means that when two paths share a short name, the path sorting first
  // claims it, whatever the JSON member order. For example, "/z/tool":"dup" and "/a/lib":"dup"
  // give "dup" to lib.
  std::vector<std::pair<std::string, std::string>> sorted = pathsAndNames;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [path, shortName] : sorted) {
    // A path with no project, such as "/", maps to "unknown".
    std::string project = ExtractProjectFromCwd(path);
    if (project.empty()) project = "unknown";
    map->emplace(geminiPathHash(path), project);  // the first writer of a key wins
    if (!shortName.empty()) map->emplace(shortName, project);
  }
}

// projects.json is read first, so its keys win over those of trustedFolders.json. Each file is all
// or nothing: one value of the wrong kind, such as 7, drops that whole file, while the other file
// still counts.
GeminiProjectMap BuildGeminiProjectMap(const std::string& root) {
  GeminiProjectMap map;
  std::string text;
  bool ok = false;

  JsonValue projects = projectFileKey(JoinPath(root, "projects.json"), "projects",
                                      util::JsonKind::kObject, &text, &ok);
  std::vector<std::pair<std::string, std::string>> named;
  projects.ForEachMember([&](std::string_view rawKey, JsonValue name) {
    if (!name.IsString() && !name.IsNull()) {
      ok = false;
      return false;
    }
    // The key arrives as raw JSON string text and is decoded into the path before hashing.
    named.emplace_back(util::DecodeJsonString(rawKey), name.String());
    return true;
  });
  if (ok) addProjectPaths(&map, named);

  JsonValue trusted = projectFileKey(JoinPath(root, "trustedFolders.json"), "trustedFolders",
                                     util::JsonKind::kArray, &text, &ok);
  std::vector<std::pair<std::string, std::string>> paths;
  trusted.ForEachElement([&](JsonValue path) {
    if (!path.IsString() && !path.IsNull()) {
      ok = false;
      return false;
    }
    paths.emplace_back(path.String(), "");
    return true;
  });
  if (ok) addProjectPaths(&map, paths);
  return map;
}

std::string ResolveGeminiProject(std::string_view folder, const GeminiProjectMap& map) {
  if (auto it = map.find(std::string(folder)); it != map.end() && !it->second.empty()) {
    return it->second;
  }
  // An unmapped 64-hex name resolves to "unknown" rather than to the hash itself. An entry with an
  // empty name falls through to here.
  if (isHexHash(folder)) return "unknown";
  return NormalizeName(folder);
}

Discovery DiscoverGeminiSessions(const std::string& root) {
  Discovery found;
  if (root.empty()) return found;
  const GeminiProjectMap projects = BuildGeminiProjectMap(root);
  walkGeminiChats(root, &found.Unlisted, [&](const std::string& folder, const std::string& path) {
    found.Files.push_back({path, ResolveGeminiProject(folder, projects), AgentGemini});
    return true;
  });
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

bool confirmGeminiSessionID(const std::string& path, std::string_view id) {
  std::string doc;
  if (!ReadRegularFile(path, &doc).ok()) return false;
  return GeminiSessionID(doc) == id;
}

std::string FindGeminiSourceFile(const std::string& root, const std::string& id) {
  // The first 8 characters of the id are searched for in file names, so shorter ids are refused.
  if (root.empty() || !IsValidSessionID(id) || id.size() < 8) return "";
  const std::string_view prefix = std::string_view(id).substr(0, 8);
  std::string found;
  walkGeminiChats(root, nullptr, [&](const std::string& /*folder*/, const std::string& path) {
    // The name filter is cheap and the read confirms. A file named for the id that holds another
    // session is passed over, and the walk continues.
    if (PathBase(path).find(prefix) == std::string::npos || !confirmGeminiSessionID(path, id)) {
      return true;
    }
    found = path;
    return false;
  });
  return found;
}

std::optional<std::string> MatchGeminiPath(const std::string& root, const std::string& rel,
                                           PathRuleCache& cache) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() != 4 || c[0] != "tmp" || c[2] != "chats" || !isChatFileName(c[3])) {
    return std::nullopt;
  }
  return ResolveGeminiProject(c[1], cache.GeminiProjects(root));
}

std::string GeminiProjectOfFile(const std::string& path) {
  // <root>/tmp/FOLDER/chats/FILE
  const std::string chats = PathDir(path);
  const std::string folder = PathDir(chats);
  // The root is two levels above the folder (tmp, then the root). The map is rebuilt on every
  // call, with no cache.
  const std::string root = PathDir(PathDir(folder));
  return ResolveGeminiProject(PathBase(folder), BuildGeminiProjectMap(root));
}

}  // namespace quorlant::parser
