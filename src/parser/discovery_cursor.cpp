/*
 * Lists Cursor agent transcripts under a root whose subfolders are project folders, each holding
 * an agent-transcripts folder of flat transcripts and per-chat folders. DiscoverCursorSessions
 * walks every project, keeps one transcript per chat id in a map keyed by file stem, and names the
 * project by decoding the project folder's name. MatchCursorPath decides for one relative path
 * whether discovery would list it, by recomputing the same preferred transcript.
 * FindCursorSourceFile searches one chat id across all projects. Real paths are compared with the
 * resolved root, so transcripts folders, and in lookups the files themselves, that resolve outside
 * it are left out.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "parser/discovery.h"
#include "parser/project.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

// Sits directly in each project folder, and relative paths must carry it as their second
// component.
constexpr std::string_view kTranscriptsDir = "agent-transcripts";

// The word sets that mark where a project's own path begins, tried in order.
constexpr std::array<std::string_view, 4> kProjectParents = {"Documents", "Code", "projects",
                                                             "repos"};
// Tried only after the first set has failed at every position, so "Users-alice-src-Code-app"
// decodes through "Code" to "app".
constexpr std::array<std::string_view, 4> kProjectParentsLoose = {"code", "src", "work", "dev"};

// The name less its extension (the text from the last "." on).
std::string_view stemOf(std::string_view name) {
  // Example: "a.b.txt" gives "a.b" and "a" stays "a"; the stem is the chat id.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string cursorProject(std::string_view folder) {
  std::string project = DecodeCursorProjectDir(folder);
  return project.empty() ? "unknown" : project;
}

// The transcripts folder's real location lies inside the root's. A folder
// whose links cannot be resolved for another cause than its absence is
// added to `unlisted` (when not null): its transcripts go missing.
bool transcriptsInside(const std::string& transcripts, const std::string& realRoot,
                       std::vector<UnlistedDir>* unlisted = nullptr) {
  // ENOENT and ENOTDIR mean the project simply has no transcripts folder, and they are not
  // reported; any other failure, such as a permission error, is reported.
  int err = 0;
  util::Result<std::string> real = RealPath(transcripts, &err);
  if (!real.ok() && unlisted != nullptr && err != ENOENT && err != ENOTDIR) {
    unlisted->push_back({transcripts, real.error().message()});
  }
  return real.ok() && isContainedIn(*real, realRoot);
}

// Keeps one transcript per chat id: the first seen, unless a ".jsonl"
// comes after a ".txt".
void cursorAddSeen(std::map<std::string, std::string>* seen, std::string_view name,
                   std::string path) {
  // With entries met in name order, chat folder "a" comes first (its a.jsonl before a.txt), then
  // flat a.jsonl, then flat a.txt. The first .jsonl met wins, and a .txt is kept only when no
  // .jsonl follows, which is preferredTranscript's order.
  auto [it, inserted] = seen->try_emplace(std::string(stemOf(name)), path);
  if (!inserted && util::EndsWith(it->second, ".txt") && util::EndsWith(name, ".jsonl")) {
    it->second = std::move(path);
  }
}

// The transcript discovery keeps for chat `id` in a transcripts folder, or
// "": the first that exists of the chat folder's ".jsonl", the flat
// ".jsonl", the chat folder's ".txt", the flat ".txt" (the order in which
// a name-ordered listing meets them, a ".jsonl" replacing a ".txt").
std::string preferredTranscript(const std::string& transcripts, const std::string& id) {
  // A chat folder is used only when LstatKind reports it as a folder, and each extension is tried
  // in the folder before the flat file.
  const std::string folder = JoinPath(transcripts, id);
  const bool hasFolder = LstatKind(folder) == FileKind::kDir;
  for (std::string_view ext : {".jsonl", ".txt"}) {
    const std::string name = id + std::string(ext);
    if (hasFolder && IsRegularFile(JoinPath(folder, name))) return JoinPath(folder, name);
    if (IsRegularFile(JoinPath(transcripts, name))) return JoinPath(transcripts, name);
  }
  return "";
}

}  // namespace

bool IsCursorTranscriptExt(std::string_view name) {
  return util::EndsWith(name, ".txt") || util::EndsWith(name, ".jsonl");
}

// Example: "Users-alice-Code-my-app" splits into five parts, and the search starts at index 2. It
// finds "Code" and normalizes the rest, "my-app", to "my_app". A name without a home prefix, such
// as "a-b-c-d", falls back to its last two parts and gives "c_d".
std::string DecodeCursorProjectDir(std::string_view name) {
  if (name.empty()) return "";
  const std::vector<std::string_view> parts = util::Split(name, '-');
  size_t start = 0;  // 0: no search
  if (parts.size() >= 3 && (parts[0] == "Users" || parts[0] == "home")) {
    start = 2;  // past the user's name
  } else if (parts.size() >= 4 && parts[0].size() == 1 && parts[1] == "Users") {
    start = 3;  // past a drive letter and the user's name
  }
  auto joinFrom = [&parts](size_t from) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
      if (i > from) out.push_back('-');
      out.append(parts[i]);
    }
    return out;
  };
  if (start > 0) {
    for (const auto* words : {&kProjectParents, &kProjectParentsLoose}) {
      // The test i + 1 < size keeps the word off the last part. The rest can still be empty when
      // the name ends in "-", as "Users-alice-Code-" does, which then falls back to "Code_".
      for (size_t i = start; i + 1 < parts.size(); ++i) {
        if (std::find(words->begin(), words->end(), parts[i]) == words->end()) continue;
        std::string rest = joinFrom(i + 1);
        if (!rest.empty()) return NormalizeName(rest);
      }
    }
  }
  if (parts.size() == 1) return std::string(name);
  return NormalizeName(joinFrom(parts.size() - 2));
}

Discovery DiscoverCursorSessions(const std::string& root) {
  Discovery found;
  std::vector<DirEntry> projects;
  if (root.empty() || !listDiscoveryDir(root, &projects, &found.Unlisted)) return found;
  util::Result<std::string> realRoot = RealPath(root);
  if (!realRoot.ok()) return found;
  for (const DirEntry& p : projects) {
    if (!p.IsDir()) continue;  // a link to a project folder is not followed
    const std::string transcripts = JoinPath(JoinPath(root, p.name), kTranscriptsDir);
    std::vector<DirEntry> entries;
    // A transcripts folder that is itself a link is kept when its resolved path stays under the
    // resolved root.
    if (!transcriptsInside(transcripts, *realRoot, &found.Unlisted) ||
        !listDiscoveryDir(transcripts, &entries, &found.Unlisted)) {
      continue;
    }
    // The map is made per project, so one chat id under two projects gives two entries.
    std::map<std::string, std::string> seen;
    for (const DirEntry& e : entries) {
      const std::string path = JoinPath(transcripts, e.name);
      if (!e.IsDir()) {
        if (IsCursorTranscriptExt(e.name) && IsRegularFile(path)) cursorAddSeen(&seen, e.name, path);
        continue;
      }
      std::vector<DirEntry> files;
      if (!listDiscoveryDir(path, &files, &found.Unlisted)) continue;
      for (const DirEntry& f : files) {
        if (f.IsDir() || !IsCursorTranscriptExt(f.name) || stemOf(f.name) != e.name) continue;
        const std::string file = JoinPath(path, f.name);
        if (IsRegularFile(file)) cursorAddSeen(&seen, f.name, file);
      }
    }
    const std::string project = cursorProject(p.name);
    for (auto& [id, path] : seen) found.Files.push_back({std::move(path), project, AgentCursor});
  }
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindCursorSourceFile(const std::string& root, const std::string& id) {
  if (root.empty() || !IsValidSessionID(id)) return "";
  std::vector<DirEntry> projects;
  if (!ReadDir(root, &projects)) return "";
  util::Result<std::string> realRoot = RealPath(root);
  if (!realRoot.ok()) return "";
  // Extensions form the outer loop, so a .jsonl in any project beats a .txt in an earlier one.
  // Each candidate must resolve inside the root, and a refused .jsonl lets the search go on to the
  // .txt.
  for (std::string_view ext : {".jsonl", ".txt"}) {
    const std::string name = id + std::string(ext);
    for (const DirEntry& p : projects) {
      if (!p.IsDir()) continue;
      const std::string transcripts = JoinPath(JoinPath(root, p.name), kTranscriptsDir);
      for (const std::string& candidate :
           {JoinPath(JoinPath(transcripts, id), name), JoinPath(transcripts, name)}) {
        if (!IsRegularFile(candidate)) continue;
        util::Result<std::string> real = RealPath(candidate);
        if (real.ok() && isContainedIn(*real, *realRoot)) return candidate;
      }
    }
  }
  return "";
}

std::optional<std::string> MatchCursorPath(const std::string& root, const std::string& rel,
                                           PathRuleCache& /*cache*/) {
  // Accepts only project/agent-transcripts/file or project/agent-transcripts/id/file, where the
  // chat folder's name equals the file's stem.
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() < 3 || c.size() > 4 || c[1] != kTranscriptsDir) return std::nullopt;
  if (!IsCursorTranscriptExt(c.back())) return std::nullopt;
  const std::string id(stemOf(c.back()));
  if (c.size() == 4 && c[2] != id) return std::nullopt;

  const std::string project = JoinPath(root, c[0]);
  if (LstatKind(project) != FileKind::kDir) return std::nullopt;
  const std::string transcripts = JoinPath(project, kTranscriptsDir);
  util::Result<std::string> realRoot = RealPath(root);
  if (!realRoot.ok() || !transcriptsInside(transcripts, *realRoot)) return std::nullopt;
  // This is the deciding test: the path must be the one preferredTranscript picks, so a losing
  // twin such as a.txt beside a.jsonl is refused.
  if (preferredTranscript(transcripts, id) != JoinPath(root, rel)) return std::nullopt;
  return cursorProject(c[0]);
}

// Works on the text alone. ".../P/agent-transcripts/x/x.jsonl" and ".../P/agent-transcripts/x.txt"
// both give P decoded, while ".../agent-transcripts/y/x.jsonl" fits neither layout and gives
// "unknown".
std::string CursorProjectOfFile(const std::string& path) {
  const std::string dir = PathDir(path);
  const std::string up = PathDir(dir);
  std::string folder;
  if (PathBase(up) == kTranscriptsDir && PathBase(dir) == stemOf(PathBase(path))) {
    folder = PathBase(PathDir(up));  // in a chat folder
  } else if (PathBase(dir) == kTranscriptsDir) {
    folder = PathBase(up);
  }
  return cursorProject(folder);
}

util::Error validateCursorContainment(const std::string& root, const std::string& path) {
  util::Result<std::string> realRoot = RealPath(root);
  if (!realRoot.ok()) return util::Error::Wrap("resolve root", realRoot.error());
  util::Result<std::string> real = RealPath(path);
  if (!real.ok()) return util::Error::Wrap("resolve path", real.error());
  std::string rel;
  // A relative path from the real root is ".." or starts with "../" only for targets outside it; a
  // child named "..x" does not match the prefix and counts as inside.
  if (!RelPath(*realRoot, *real, &rel) || rel == ".." || util::StartsWith(rel, "../")) {
    return util::Error::New(path + " escapes " + root);
  }
  return util::Error();
}

}  // namespace quorlant::parser
