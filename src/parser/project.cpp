/*
 * Derives a session's project name, either from an encoded folder name or from a working directory
 * plus git branch. ExtractProjectFromCwdWithBranch cleans the path; for non-Windows paths,
 * findGitRepoRoot stats ".git" in each ancestor and follows ".git" files through their gitdir and
 * commondir to the main repository. For a directory that no longer exists, findGitRepoRoot first
 * lets repoRootFromSiblings inspect the repositories beside the nearest existing ancestor. Without
 * a repository the name comes from a known worktree layout, else from the last path element with a
 * branch suffix cut off. GetProjectName works on the string alone.
 */
#include "parser/project.h"

#include <array>
#include <optional>
#include <vector>

#include "parser/fs.h"
#include "parser/utf8.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

// Order matters: each word is tried over the whole name before the next one, so "code" beats an
// earlier "projects".
constexpr std::array<std::string_view, 6> kContainerWords = {"code", "projects", "repos",
                                                             "src",  "work",     "dev"};
// Compared case-insensitively when GetProjectName falls back to the last part.
constexpr std::array<std::string_view, 5> kSkippedFolders = {"users", "home", "var", "tmp",
                                                             "private"};
constexpr std::array<std::string_view, 2> kWorktreeMarkers = {"/.superset/worktrees/",
                                                              "/conductor/workspaces/"};
// Branch tokens equal to one of these are never cut from a folder name.
constexpr std::array<std::string_view, 5> kDefaultBranches = {"dev", "main", "trunk", "master",
                                                              "develop"};
// Matched case-sensitively at the start of a stored name.
constexpr std::array<std::string_view, 5> kLegacyPrefixes = {"_Users", "_home", "_private", "_tmp",
                                                             "_var"};
constexpr std::array<std::string_view, 2> kLegacyInfixes = {"_var_folders_", "_var_tmp_"};
constexpr std::string_view kWorktreesPathPart = "/.git/worktrees/";

// Only ASCII A-Z are folded; every other byte, including UTF-8 continuation bytes, must match
// exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Empty parts are kept: "-a-" gives "", "a", "" and an empty input gives one empty part, which
// GetProjectName relies on.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      parts.push_back(s.substr(i));
      return parts;
    }
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// A drive path such as "C:\x" or a UNC path starting with two backslashes.
bool IsWindowsPath(std::string_view p) {
  if (p.size() >= 3 && p[1] == ':' && p[2] == '\\' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return true;
  }
  return util::StartsWith(p, "\\\\");
}

// A base that still holds a separator, or is ".", ".." or "/", cannot name a project, so callers
// return empty.
bool isInvalidPathBase(std::string_view base) {
  return base == "." || base == ".." || base == "/" || base.find('/') != std::string_view::npos ||
         base.find('\\') != std::string_view::npos;
}

// The gitdir named by a ".git" file ("gitdir: <path>"), or empty.
std::string readGitDirFromFile(const std::string& file) {
  std::string data;
  // A file that cannot be read as a small regular file gives empty; the tests show that a FIFO is
  // not read and does not block.
  if (!ReadSmallRegularFile(file, &data)) return "";
  for (std::string_view line : Split(data, '\n')) {
    std::string_view t = util::TrimSpace(line);
    // 7 is the length of "gitdir:". The prefix matches in any case and spaces around the path are
    // trimmed, so "GitDir:   ../x  " gives "../x".
    if (t.size() >= 7 && AsciiEqualFold(t.substr(0, 7), "gitdir:")) {
      return std::string(util::TrimSpace(t.substr(7)));
    }
  }
  return "";
}

// The shared git directory named by "commondir" inside a git directory.
std::string readCommonDir(const std::string& git_dir) {
  std::string data;
  if (!ReadSmallRegularFile(git_dir + "/commondir", &data)) return "";
  std::string_view v = util::TrimSpace(data);
  if (v.empty()) return "";
  if (v[0] == '/') return CleanPath(v);
  // A relative commondir is resolved against the git directory: "../.." inside
  // main-repo/.git/worktrees/wt1 gives main-repo.
  return JoinPath(git_dir, v);
}

// The repository root of a checkout whose ".git" is a file.
std::string repoRootFromGitFile(const std::string& dir, const std::string& git_file) {
  std::string git_dir = readGitDirFromFile(git_file);
  if (git_dir.empty()) return "";
  // A relative gitdir is resolved against the folder that holds the ".git" file.
  git_dir = git_dir[0] == '/' ? CleanPath(git_dir) : JoinPath(PathDir(git_file), git_dir);
  std::string common = readCommonDir(git_dir);
  // When commondir names a ".git" folder, that folder's parent is the main repository's root.
  if (!common.empty() && PathBase(common) == ".git") return PathDir(common);
  size_t idx = git_dir.find(kWorktreesPathPart);
  // Without commondir, the path is cut at "/.git/worktrees/": /x/main-repo/.git/worktrees/wt2
  // gives /x/main-repo. idx > 0 keeps the root from being empty.
  if (idx != std::string::npos && idx > 0) return CleanPath(std::string_view(git_dir).substr(0, idx));
  // A checkout whose repository lies elsewhere (a submodule, say).
  return dir;
}

// True when the vanished path's first element below the ancestor is the name
// of one of the repository's registered worktrees.
bool deletedChildIsWorktree(const std::string& ancestor, const std::string& vanished,
                            const std::string& repo) {
  std::string rel;
  // RelPath failing, or the vanished path being the ancestor itself, leaves no child to check.
  if (!RelPath(ancestor, vanished, &rel) || rel == ".") return false;
  // The first element below the ancestor: for ancestor ws and ws/app-feature/src this is
  // "app-feature".
  std::string_view first = std::string_view(rel).substr(0, rel.find('/'));
  if (first.empty()) return false;
  std::vector<DirEntry> entries;
  // Registered worktrees appear as entries of the repository's .git/worktrees folder.
  if (!ReadDir(repo + "/.git/worktrees", &entries)) return false;
  for (const DirEntry& e : entries) {
    if (e.name == first) return true;
  }
  return false;
}

struct siblingInfo {
  std::string root;
  bool isDir = false;  // a plain repository (".git" directory), not a worktree checkout
};

// Recognises a working directory whose worktree or clone was deleted from the
// repositories that stand next to it.
std::string repoRootFromSiblings(const std::string& ancestor, const std::string& vanished) {
  // lstat is used, so a ".git" symlink on the ancestor also defers to the upward walk.
  if (LstatKind(ancestor + "/.git") != FileKind::kMissing) return "";  // the upward walk finds it
  std::vector<DirEntry> entries;
  if (!ReadDir(ancestor, &entries)) return "";
  std::vector<siblingInfo> siblings;
  bool any_worktree = false;
  for (const DirEntry& e : entries) {
    if (!e.IsDir()) continue;
    std::string entry_path = JoinPath(ancestor, e.name);
    std::string git = entry_path + "/.git";
    FileKind kind = StatKind(git);
    if (kind == FileKind::kDir) {
      siblings.push_back({entry_path, true});
    } else if (kind == FileKind::kRegular) {
      std::string git_dir = readGitDirFromFile(git);
      if (git_dir.empty()) continue;
      if (git_dir[0] != '/') git_dir = JoinPath(entry_path, git_dir);
      if (CleanPath(git_dir).find(kWorktreesPathPart) == std::string::npos) continue;
      std::string root = repoRootFromGitFile(entry_path, git);
      if (root.empty()) continue;
      siblings.push_back({root, false});
      any_worktree = true;
    }
  }
  // With any worktree checkout beside the vanished path, every sibling, plain repositories
  // included, must share one root. For trees/a and trees/b of repo the answer is repo; adding a
  // checkout of repo2 leaves none.
  if (any_worktree) {
    for (const siblingInfo& s : siblings) {
      if (s.root != siblings.front().root) return "";
    }
    return siblings.front().root;
  }
  // With plain repositories only, exactly one must exist and must list the vanished child as one
  // of its worktrees.
  if (siblings.size() == 1 && deletedChildIsWorktree(ancestor, vanished, siblings[0].root)) {
    return siblings[0].root;
  }
  return "";
}

// The enclosing repository root of a (cleaned) path, or empty.
std::string findGitRepoRoot(const std::string& path) {
  if (path.empty()) return "";
  std::string start;
  FileKind kind = StatKind(path);
  const bool missing = kind == FileKind::kMissing;
  if (missing) {
    // A missing path with no "/" has no parent to start from.
    if (path.find('/') == std::string::npos) return "";
    start = PathDir(path);
  } else if (kind == FileKind::kDir) {
    start = path;
  } else {
    // A regular file (or other non-directory) starts the walk at its folder.
    start = PathDir(path);
  }
  if (missing) {
    std::string ancestor = start;
    // Climbs to the nearest existing ancestor; PathDir returning its input marks the top.
    while (StatKind(ancestor) == FileKind::kMissing) {
      std::string parent = PathDir(ancestor);
      if (parent == ancestor) break;
      ancestor = std::move(parent);
    }
    std::string root = repoRootFromSiblings(ancestor, path);
    if (!root.empty()) return root;
  }
  // The vanished-path case falls through to this walk when the siblings give no single root.
  for (std::string dir = start;;) {
    // Avoids "//.git" at the file-system root.
    std::string git = dir == "/" ? "/.git" : dir + "/.git";
    FileKind git_kind = StatKind(git);
    if (git_kind == FileKind::kDir) return dir;
    if (git_kind == FileKind::kRegular) {
      std::string root = repoRootFromGitFile(dir, git);
      // A ".git" file without a usable gitdir line makes its own folder the root.
      return root.empty() ? dir : root;
    }
    std::string parent = PathDir(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

// The project folder of a known worktree layout ("…/conductor/workspaces/<project>/…").
std::string projectFromWorktreeLayout(std::string_view path) {
  // Markers are tried in list order. The project folder must be followed by "/", so
  // "/x/conductor/workspaces/app/feature-x/src" gives "app" while a path ending at "app" does not
  // match.
  for (std::string_view marker : kWorktreeMarkers) {
    size_t idx = path.find(marker);
    if (idx == std::string_view::npos) continue;
    std::string_view rest = path.substr(idx + marker.size());
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) return NormalizeName(rest.substr(0, slash));
  }
  return "";
}

// Lower-cased letters and digits of a branch, other runs collapsed to "-".
std::string normalizeBranchToken(std::string_view branch) {
  std::string out;
  for (size_t i = 0; i < branch.size();) {
    size_t len;
    // Decodes rune by rune so that letters of any script are lowered whole.
    char32_t cp = DecodeRune(branch, i, &len);
    i += len;
    if (IsUnicodeLetter(cp)) {
      AppendRune(&out, ToLowerRune(cp));
    } else if (IsUnicodeDecimalDigit(cp)) {
      AppendRune(&out, cp);
    } else if (out.empty() || out.back() != '-') {
      // Any other rune, including "/", "-" and "_", becomes a single "-": "Feature/Login" gives
      // "feature-login".
      out.push_back('-');
    }
  }
  size_t b = out.find_first_not_of('-');
  // A branch made only of separators gives no token.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool isDefaultBranchToken(std::string_view token) {
  std::string lower;
  // ASCII-only lowering; the token is already lower case when it comes from normalizeBranchToken.
  for (char c : util::TrimSpace(token)) lower.push_back((c >= 'A' && c <= 'Z') ? char(c + 32) : c);
  for (std::string_view d : kDefaultBranches) {
    if (lower == d) return true;
  }
  return false;
}

// Byte offset in `name` where a case-insensitive suffix `suffix` (already
// lower case) begins, or nullopt. Lower-casing can change byte lengths, so
// the match is made rune by rune rather than by cutting raw bytes.
std::optional<size_t> LowerSuffixStart(std::string_view name, std::string_view suffix) {
  std::string lowered;
  std::vector<std::pair<size_t, size_t>> bounds;  // (offset in name, offset in lowered)
  for (size_t i = 0; i < name.size();) {
    // Records where each rune starts in both strings, so a match in the lowered text maps back to
    // an offset in name.
    bounds.emplace_back(i, lowered.size());
    size_t len;
    char32_t cp = DecodeRune(name, i, &len);
    // An invalid byte is copied unchanged so offsets stay aligned.
    if (cp == kRuneError && len == 1) {
      lowered.push_back(name[i]);  // keep invalid bytes as they are
    } else {
      AppendRune(&lowered, ToLowerRune(cp));
    }
    i += len;
  }
  if (!util::EndsWith(lowered, suffix)) return std::nullopt;
  size_t want = lowered.size() - suffix.size();
  // An empty suffix starts at the end of name.
  if (want == lowered.size()) return name.size();
  // A match starting inside a rune has no recorded boundary and yields nullopt. For "ÜBER-Straße"
  // and "-straße" the match starts at offset 5 in both strings, leaving "ÜBER".
  for (const auto& [orig, low] : bounds) {
    if (low == want) return orig;
  }
  return std::nullopt;
}

// The folder name without a trailing "-<branch>" or "_<branch>".
std::string trimBranchSuffix(std::string_view name, std::string_view branch_in) {
  std::string_view branch = util::TrimSpace(branch_in);
  if (name.empty() || branch.empty()) return std::string(name);
  // 11 is the length of "refs/heads/".
  if (util::StartsWith(branch, "refs/heads/")) branch.remove_prefix(11);
  std::string token = normalizeBranchToken(branch);
  // A default branch leaves the name alone: branch "main" keeps "app-feature-login".
  if (token.empty() || isDefaultBranchToken(token)) return std::string(name);
  // The token joins its parts with "-", so "app_fix_42" with branch "fix/42" matches neither
  // "-fix-42" nor "_fix-42" and stays as it is.
  for (char sep : {'-', '_'}) {
    std::string suffix(1, sep);
    suffix += token;
    std::optional<size_t> cut = LowerSuffixStart(name, suffix);
    if (!cut) continue;
    std::string_view rest = name.substr(0, *cut);
    while (!rest.empty() && (rest.back() == '-' || rest.back() == '_')) rest.remove_suffix(1);
    // When nothing is left (as for "-feature"), the next separator is tried and then the full name
    // is kept.
    if (!rest.empty()) return std::string(rest);
  }
  return std::string(name);
}

}  // namespace

std::string NormalizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

std::string GetProjectName(std::string_view encoded) {
  if (encoded.empty()) return "";
  // A name not starting with "-" is not an encoded path; it is only normalized.
  if (encoded[0] != '-') return NormalizeName(encoded);
  // The leading "-" makes the first part empty.
  std::vector<std::string_view> parts = Split(encoded, '-');
  // The first container word of the list wins, at its first occurrence.
  for (std::string_view word : kContainerWords) {
    // i + 1 < size requires a part after the word: "-home-bob-work" does not match "work" here.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (!AsciiEqualFold(parts[i], word)) continue;
      std::string rest;
      // The parts after the word are joined again with "-" before normalizing:
      // "-Users-alice-code-my-app" gives "my-app", then "my_app".
      for (size_t k = i + 1; k < parts.size(); ++k) {
        if (k > i + 1) rest.push_back('-');
        rest.append(parts[k]);
      }
      // An empty rest, as from a trailing "-", keeps searching.
      if (!rest.empty()) return NormalizeName(rest);
    }
  }
  // Falls back to the last non-empty part that is not a skipped folder; parts never hold "-", so
  // no normalizing is needed.
  for (size_t i = parts.size(); i-- > 0;) {
    std::string_view part = parts[i];
    if (part.empty()) continue;
    bool skipped = false;
    for (std::string_view s : kSkippedFolders) {
      if (AsciiEqualFold(part, s)) skipped = true;
    }
    if (!skipped) return std::string(part);
  }
  // When every part is skipped, the whole name is normalized: "-Users" gives "_Users".
  return NormalizeName(encoded);
}

std::string ExtractProjectFromCwdWithBranch(std::string_view cwd, std::string_view branch) {
  if (cwd.empty()) return "";
  std::string path(cwd);
  // Windows paths get forward slashes for cleaning but never touch the file system.
  const bool windows = IsWindowsPath(path);
  if (windows) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  // Cleaning removes trailing slashes and "." and ".." elements before any lookup.
  path = CleanPath(path);
  if (!windows) {
    std::string root = findGitRepoRoot(path);
    if (!root.empty()) {
      std::string base = PathBase(root);
      // An unusable repository base gives empty rather than falling back.
      if (isInvalidPathBase(base)) return "";
      // A repository's name is never cut by the branch.
      return NormalizeName(base);
    }
  }
  std::string from_layout = projectFromWorktreeLayout(path);
  if (!from_layout.empty()) return from_layout;
  std::string base = PathBase(path);
  // The cleaned root "/" has base "/", which is rejected.
  if (isInvalidPathBase(base)) return "";
  std::string trimmed = trimBranchSuffix(base, branch);
  if (isInvalidPathBase(trimmed)) return "";
  return NormalizeName(trimmed);
}

std::string ExtractProjectFromCwd(std::string_view cwd) {
  return ExtractProjectFromCwdWithBranch(cwd, "");
}

bool NeedsProjectReparse(std::string_view name) {
  for (std::string_view p : kLegacyPrefixes) {
    // Case-sensitive: "_users_lower" does not match.
    if (util::StartsWith(name, p)) return true;
  }
  for (std::string_view infix : kLegacyInfixes) {
    if (name.find(infix) != std::string_view::npos) return true;
  }
  return false;
}

bool IsCurrentProjectName(std::string_view name) {
  return !name.empty() && !NeedsProjectReparse(name);
}

}  // namespace quorlant::parser
