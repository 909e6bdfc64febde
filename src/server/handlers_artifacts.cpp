// The artifact endpoints: the Markdown files agents work with in each
// project on this machine, one of them read, and Claude Code's settings
// files.
//
// The project directories come partly from transcripts, and an uploaded
// transcript can name any directory, so reading is held to what the
// listing itself yields, and a file is read only when its real path (links
// resolved) still lies inside the project's real directory.
#include "server/handlers_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>

#include "parser/fs.h"
#include "parser/project.h"
#include "server/openers.h"
#include "server/respond.h"
#include "server/server.h"
#include "store/store.h"
#include "util/log.h"

namespace quorlant::server {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// 1 << 20 is 1048576 bytes, the size the 413 message calls 1MB.
constexpr int64_t kMaxArtifactBytes = 1 << 20;

// Repository documents every project has; they are not agent artifacts.
bool isExcludedRootFile(std::string name) {
  static const std::set<std::string> kExcluded = {"README.MD",
                                                  "LICENSE.MD",
                                                  "SECURITY.MD",
                                                  "CHANGELOG.MD",
                                                  "CONTRIBUTING.MD",
                                                  "CODE_OF_CONDUCT.MD",
                                                  "PULL_REQUEST_TEMPLATE.MD"};
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kExcluded.count(name) > 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reports false when the stat fails. With follow false it uses lstat, so a symlink reports as a
// non-directory with the link's own size.
bool statSize(const std::string& path, bool follow, int64_t* size, bool* is_dir) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  *size = st.st_size;
  *is_dir = S_ISDIR(st.st_mode);
  return true;
}

// True when `path` lies strictly below `dir` (both cleaned, absolute).
bool within(const std::string& dir, const std::string& path) {
  // The root directory already ends in a slash; adding another would give "//" and match nothing.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  // Strictly below: dir itself is refused. The added slash stops "/ab/x" from matching dir "/a".
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// One settings file as listed: its path, the scope word given by the caller, the project name
// (empty for the global file) and the parsed content.
struct configFile {
  std::string Path;
  std::string Scope;
  std::string Project;
  ordered_json Content;
};

// Agents keep API keys and gateway keys under "env"; the names are useful
// to see, the values are not for a browser.
void redactEnv(ordered_json* content) {
  // Only a top-level "env" object is touched. Its keys are kept and every value is replaced, while
  // any other shape of "env" is left as it is.
  auto it = content->find("env");
  if (it == content->end() || !it->is_object()) return;
  for (auto& [key, value] : it->items()) value = "[redacted]";
}

std::optional<configFile> readConfigFile(const std::string& path, const std::string& scope,
                                         const std::string& project) {
  std::string text;
  if (parser::ReadRegularFile(path, &text)) return std::nullopt;
  // Parsing with exceptions turned off yields a discarded value instead of throwing on bad JSON.
  // Anything that is not an object, valid or not, is then sent as the raw text under "_raw".
  configFile f{path, scope, project, ordered_json::parse(text, nullptr, false)};
  if (f.Content.is_object()) {
    redactEnv(&f.Content);
  } else {
    f.Content = ordered_json{{"_raw", text}};
  }
  return f;
}

ordered_json ToJSON(const configFile& f) {
  return ordered_json{
      {"path", f.Path}, {"scope", f.Scope}, {"project", f.Project}, {"content", f.Content}};
}

ordered_json ToJSON(const artifactProject& p) {
  ordered_json files = ordered_json::array();
  for (const artifactFile& f : p.Files) {
    files.push_back(ordered_json{{"name", f.Name}, {"path", f.Path}, {"size", f.Size}});
  }
  return ordered_json{{"name", p.Name}, {"dir", p.Dir}, {"files", std::move(files)}};
}

// Reads the open file whole, at most `limit` bytes.
bool readAll(int fd, int64_t limit, std::string* out) {
  char buf[64 * 1024];
  while (static_cast<int64_t>(out->size()) < limit) {
    // Never asks for more than is left below the limit, so the result never exceeds it.
    const size_t want = std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out->size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Requires a lowercase ".md" suffix and a non-empty stem of A-Z, digits, '_' or '-'. "CLAUDE.md"
// passes; "Claude.md", "AGENTS.MD" and ".md" do not.
bool isAllCapsFilename(const std::string& name) {
  if (!endsWith(name, ".md") || name.size() == 3) return false;
  return std::all_of(name.begin(), name.end() - 3, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Takes the cwd from the first non-directory .jsonl entry, in ReadDir's order, that yields a
// non-empty cwd. Returns "" when the directory cannot be read or no file yields one.
std::string cwdFromProjectDir(const std::string& dir) {
  std::vector<parser::DirEntry> entries;
  if (!parser::ReadDir(dir, &entries)) return "";
  for (const parser::DirEntry& e : entries) {
    if (e.IsDir() || !endsWith(e.name, ".jsonl")) continue;
    std::string cwd = readSessionCwd(parser::JoinPath(dir, e.name));
    if (!cwd.empty()) return cwd;
  }
  return "";
}

// Uses lstat, so a symlink with a qualifying name is listed with the link's own size. Where it
// points is checked only when its content is read.
void discoverRootMdFiles(const std::string& dir, artifactProject* p) {
  std::vector<parser::DirEntry> entries;
  if (!parser::ReadDir(dir, &entries)) return;
  for (const parser::DirEntry& e : entries) {
    if (e.IsDir() || !isAllCapsFilename(e.name) || isExcludedRootFile(e.name)) continue;
    const std::string path = parser::JoinPath(dir, e.name);
    int64_t size = 0;
    bool is_dir = false;
    if (!statSize(path, false, &size, &is_dir) || is_dir) continue;
    p->Files.push_back({e.name, path, size});
  }
}

// Listed names carry `prefix`, so an agent file shows as ".claude/agents/<name>" while its path
// stays absolute.
void discoverSubdirMdFiles(const std::string& dir, const std::string& prefix, artifactProject* p) {
  std::vector<parser::DirEntry> entries;
  if (!parser::ReadDir(dir, &entries)) return;
  for (const parser::DirEntry& e : entries) {
    if (e.IsDir() || !endsWith(e.name, ".md")) continue;
    const std::string path = parser::JoinPath(dir, e.name);
    int64_t size = 0;
    bool is_dir = false;
    if (!statSize(path, false, &size, &is_dir) || is_dir) continue;
    p->Files.push_back({prefix + e.name, path, size});
  }
}

// Files are gathered from three places in order: root Markdown, agent definitions, and each skill
// subdirectory's SKILL.md. Only the skill lookup follows links when stating.
artifactProject listProjectArtifacts(const resolvedProject& rp) {
  artifactProject p{rp.name, rp.dir, {}};
  discoverRootMdFiles(rp.dir, &p);
  discoverSubdirMdFiles(parser::JoinPath(rp.dir, ".claude/agents"), ".claude/agents/", &p);
  const std::string skills = parser::JoinPath(rp.dir, ".claude/skills");
  std::vector<parser::DirEntry> entries;
  if (parser::ReadDir(skills, &entries)) {
    for (const parser::DirEntry& e : entries) {
      if (!e.IsDir()) continue;
      const std::string path = parser::JoinPath(skills, e.name + "/SKILL.md");
      int64_t size = 0;
      bool is_dir = false;
      if (!statSize(path, true, &size, &is_dir) || is_dir) continue;
      p.Files.push_back({".claude/skills/" + e.name + "/SKILL.md", path, size});
    }
  }
  return p;
}

// Directories come first from the store's transcript paths, then from the Claude project roots in
// the config. A directory already taken keeps the first name it got, and empty or non-directory
// paths are dropped. A store failure is logged and the config roots are still scanned.
std::vector<resolvedProject> Server::resolveProjects(const Request& r) {
  std::vector<resolvedProject> out;
  std::set<std::string> taken;
  auto add = [&](const std::string& name, const std::string& dir) {
    if (dir.empty() || !isDir(dir) || !taken.insert(dir).second) return;
    out.push_back({name, dir});
  };

  auto paths = db->GetProjectFilePaths(r.ctx);
  if (!paths.ok()) {
    util::Logf("artifacts: querying project file paths: %s", paths.error().message().c_str());
  } else {
    for (const store::ProjectFilePath& pf : *paths) add(pf.Project, readSessionCwd(pf.FilePath));
  }

  std::vector<std::string> roots;
  {
    // The shared lock covers only reading cfg. The roots are copied out so the slower directory
    // scans run without holding it.
    std::shared_lock lk(mu);
    roots = cfg.ResolveDirs(parser::AgentType("claude"));
  }
  for (const std::string& root : roots) {
    std::vector<parser::DirEntry> entries;
    if (!parser::ReadDir(root, &entries)) continue;
    for (const parser::DirEntry& e : entries) {
      if (!e.IsDir()) continue;
      add(parser::GetProjectName(e.name), cwdFromProjectDir(parser::JoinPath(root, e.name)));
    }
  }
  return out;
}

void Server::handleListArtifacts(ResponseWriter& w, Request& r) {
  ordered_json projects = ordered_json::array();
  for (const resolvedProject& rp : resolveProjects(r)) {
    artifactProject p = listProjectArtifacts(rp);
    // Projects with no artifact files are left out of the answer.
    if (!p.Files.empty()) projects.push_back(ToJSON(p));
  }
  writeJSON(w, 200, ordered_json{{"projects", std::move(projects)}});
}

void Server::handleGetArtifactContent(ResponseWriter& w, Request& r) {
  const std::string requested = r.QueryValue("path");
  if (requested.empty()) return writeError(w, 400, "path parameter required");
  // The path is cleaned before the prefix test, so "..", "." and doubled slashes cannot make an
  // outside path look inside.
  const std::string path = parser::CleanPath(requested);
  if (path.empty() || path[0] != '/') return writeError(w, 403, "absolute path required");

  const std::vector<resolvedProject> projects = resolveProjects(r);
  // The first project, in resolveProjects' order, whose cleaned directory contains the path is the
  // one used.
  auto project = std::find_if(projects.begin(), projects.end(), [&](const resolvedProject& p) {
    return within(parser::CleanPath(p.dir), path);
  });
  if (project == projects.end()) return writeError(w, 403, "path not within a known project");

  // Only what the listing shows may be read, not any file of the directory.
  const artifactProject listed = listProjectArtifacts(*project);
  // An exact string match against the listing's absolute paths decides; any other file in the
  // directory is refused.
  const bool isListed = std::any_of(listed.Files.begin(), listed.Files.end(),
                                    [&](const artifactFile& f) { return f.Path == path; });
  if (!isListed) {
    // A path that does not exist gets 404; an existing one that is not listed gets 403.
    if (parser::LstatKind(path) == parser::FileKind::kMissing) {
      return writeError(w, 404, "file not found");
    }
    return writeError(w, 403, "not an artifact file");
  }

  // A link may point anywhere; what it reaches must still be inside.
  int err = 0;
  auto real = parser::RealPath(path, &err);
  if (!real.ok()) {
    return err == ENOENT ? writeError(w, 404, "file not found") : writeError(w, 500, "read error");
  }
  // The project directory is resolved too, so a project reached through a link still contains its
  // own real files.
  auto realDir = parser::RealPath(project->dir);
  if (!realDir.ok() || !within(*realDir, *real)) {
    return writeError(w, 403, "path not within a known project");
  }

  int64_t size = 0;
  const int fd = parser::OpenRegularFile(*real, &size);
  if (fd < 0) {
    return errno == ENOENT ? writeError(w, 404, "file not found")
                           : writeError(w, 500, "read error");
  }
  // Rejected from the size reported at open, before any bytes are read.
  if (size > kMaxArtifactBytes) {
    ::close(fd);
    return writeError(w, 413, "file too large (" + std::to_string(size) + " bytes, max 1MB)");
  }
  std::string data;
  // The limit is passed again, so a file that grew after opening is read only up to the limit.
  const bool ok = readAll(fd, kMaxArtifactBytes, &data);
  ::close(fd);
  if (!ok) return writeError(w, 500, "read error");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(data);
}

// Lists the global file from HOME, but only when HOME is an absolute path, then each project's
// shared and local settings. Files that yield nothing are skipped silently.
void Server::handleListConfigFiles(ResponseWriter& w, Request& r) {
  std::vector<configFile> files;
  auto add = [&](const std::string& path, const char* scope, const std::string& project) {
    if (auto f = readConfigFile(path, scope, project)) files.push_back(std::move(*f));
  };
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    add(parser::JoinPath(home, ".claude/settings.json"), "global", "");
  }
  for (const resolvedProject& p : resolveProjects(r)) {
    add(parser::JoinPath(p.dir, ".claude/settings.json"), "project", p.name);
    add(parser::JoinPath(p.dir, ".claude/settings.local.json"), "local", p.name);
  }
  ordered_json list = ordered_json::array();
  for (const configFile& f : files) list.push_back(ToJSON(f));
  writeJSON(w, 200, ordered_json{{"files", std::move(list)}});
}

}  // namespace quorlant::server
