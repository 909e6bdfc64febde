/*
 * Points Claude Code at a gateway by writing a base URL and a key header into the env object of
 * its JSON settings, and removes those two entries again. It does this for the user's file under
 * $HOME and for the project files under the nearest folder that holds .git. Each change reads the
 * file, treating a missing file or null as an empty object, edits the parsed value and writes it
 * back whole through a temporary file and a rename. A reader therefore sees either the old or the
 * new text. A file is not rewritten when nothing in it would change.
 */
#include "auth/claude_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/settings_json.h"

namespace quorlant::auth {

using util::Error;

namespace {

constexpr const char* kBaseURLKey = "ANTHROPIC_BASE_URL";
constexpr const char* kHeadersKey = "ANTHROPIC_CUSTOM_HEADERS";

// Builds a message of the form "op path: reason", with the reason taken from strerror.
Error sysError(const char* op, const std::string& path, int err) {
  return Error::Format("%s %s: %s", op, path.c_str(), std::strerror(err));
}

util::Result<std::string> claudeSettingsPath() {
  const char* home = std::getenv("HOME");
  // An empty $HOME counts as undefined.
  if (home == nullptr || *home == '\0') {
    return Error::Wrap("determining home directory", Error::New("$HOME is not defined"));
  }
  return std::string(home) + "/.claude/settings.json";
}

// `missing` is set only when the open fails and stat then reports ENOENT. In that case an empty
// string is returned; any other failure is an error.
util::Result<std::string> readFile(const std::string& path, bool* missing) {
  *missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before stat, which may overwrite errno.
    int err = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      *missing = true;
      return std::string();
    }
    return sysError("open", path, err);
  }
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return sysError("read", path, errno);
  return data.str();
}

// Creates the folder and its missing parents with mode 0755.
Error mkdirAll(const std::string& dir) {
  // An empty folder, as the parent of a bare relative name, needs nothing.
  if (dir.empty()) return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::Format("mkdir %s: not a directory", dir.c_str());
  }
  // For example, with "/a" present, "/a/b/c" first creates "/a/b" through the recursion and then
  // "/a/b/c".
  if (Error e = mkdirAll(std::filesystem::path(dir).parent_path().string())) return e;
  // EEXIST is accepted in case the folder appeared between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return Error();
}

// A missing file reads as an empty object, and so does the text null.
util::Result<JSONValue> readJSONFile(const std::string& path) {
  bool missing = false;
  auto data = readFile(path, &missing);
  if (!data.ok()) return Error::Wrap("reading " + path, data.error());
  if (missing) return JSONValue::Object();
  auto v = ParseJSONValue(*data);
  if (!v.ok()) return Error::Wrap("parsing " + path, v.error());
  if (v->kind == JSONValue::Kind::Null) return JSONValue::Object();
  if (!v->isObject()) return Error::Wrap("parsing " + path, Error::New("not a JSON object"));
  return v;
}

// Replaces the file through a temporary file in its folder. A symbolic link
// is followed, so a settings file kept elsewhere stays where it is. The new
// file gets `mode`, or the old file's mode when `keepMode` and it exists.
Error writeJSONFile(const std::string& path, const JSONValue& v, mode_t mode, bool keepMode) {
  std::filesystem::path target(path);
  if (Error e = mkdirAll(target.parent_path().string()))
    return Error::Wrap("creating directory", e);
  char real[PATH_MAX];
  // realpath fails when the file does not exist yet. The given path is then used as is.
  if (::realpath(path.c_str(), real) != nullptr) target = real;
  struct stat st {};
  // The existing file's permission bits replace `mode` only when keepMode is set and the target
  // can be stat'ed.
  if (keepMode && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;

  std::string text = FormatJSONValue(v);
  std::string tmp = target.string() + ".tmp-XXXXXX";
  // mkstemp fills in the XXXXXX, so the temporary file sits next to the target and the rename
  // stays on one file system.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::Wrap("writing " + path, sysError("create", tmp, errno));
  Error err;
  // The mode is applied before any byte of the content is written.
  if (::fchmod(fd, mode) != 0) err = sysError("chmod", tmp, errno);
  // The loop retries on EINTR and continues after short writes until the whole text is out.
  for (size_t done = 0; err.ok() && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = sysError("write", tmp, errno);
    else
      done += size_t(n);
  }
  // The data is synced before the rename, so the new name never points at unwritten content.
  if (err.ok() && ::fsync(fd) != 0) err = sysError("sync", tmp, errno);
  // The descriptor is always closed, and an earlier error is kept over the close error.
  if (::close(fd) != 0 && err.ok()) err = sysError("close", tmp, errno);
  if (err.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) err = sysError("rename", tmp, errno);
  // On any failure the temporary file is removed and the target keeps its old content.
  if (err) {
    ::unlink(tmp.c_str());
    return Error::Wrap("writing " + path, err);
  }
  return Error();
}

// Returns false both when the file is absent and on other stat failures. Only the latter set
// `err`, so callers must check it.
bool fileExists(const std::string& path, Error* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) *err = sysError("stat", path, errno);
  return false;
}

}  // namespace

Error writeClaudeSettingsAt(const std::string& path, const std::string& gatewayURL,
                            const std::string& gatewayKey) {
  auto doc = readJSONFile(path);
  if (!doc.ok()) return doc.error();
  // operator[] creates "env" when absent. An env that is not an object is replaced by an empty
  // one.
  JSONValue& env = doc->members["env"];
  if (!env.isObject()) env = JSONValue::Object();
  std::string url = gatewayURL;
  if (url.empty() || url.back() != '/') url += '/';
  JSONValue wantURL = JSONValue::String(url);
  JSONValue wantHeaders = JSONValue::String("x-litellm-api-key: Bearer " + gatewayKey);
  bool changed = false;
  for (auto& [key, want] :
       {std::pair{kBaseURLKey, &wantURL}, std::pair{kHeadersKey, &wantHeaders}}) {
    auto it = env.members.find(key);
    // A key counts as changed when it is absent or holds a different value, and any change leads
    // to a rewrite.
    if (it == env.members.end() || !(it->second == *want)) {
      env.members[key] = *want;
      changed = true;
    }
  }
  if (!changed) {
    // Already pointing at this gateway; still make sure the key is private.
    struct stat st {};
    // Tightens the permissions to 0600 only when group or other bits are set.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
    return Error();
  }
  // A rewritten file always gets 0600, whatever its earlier mode.
  return writeJSONFile(path, *doc, 0600, /*keepMode=*/false);
}

Error clearClaudeSettingsAt(const std::string& path) {
  auto doc = readJSONFile(path);
  if (!doc.ok()) return doc.error();
  auto env = doc->members.find("env");
  if (env == doc->members.end() || !env->second.isObject()) return Error();
  // Each erase returns 0 or 1, so removed ranges from 0 to 2, and 0 leaves the file as it was.
  size_t removed = env->second.members.erase(kBaseURLKey) + env->second.members.erase(kHeadersKey);
  if (removed == 0) return Error();
  // An env left empty is dropped from the document.
  if (env->second.members.empty()) doc->members.erase(env);
  return writeJSONFile(path, *doc, 0600, /*keepMode=*/true);
}

Error WriteClaudeSettings(const std::string& gatewayURL, const std::string& gatewayKey) {
  auto path = claudeSettingsPath();
  if (!path.ok()) return path.error();
  return writeClaudeSettingsAt(*path, gatewayURL, gatewayKey);
}

// Returns false when the file does not exist. It returns true once an existing file has been
// handled, even if it held neither key.
util::Result<bool> ClearClaudeSettings() {
  auto path = claudeSettingsPath();
  if (!path.ok()) return path.error();
  Error err;
  if (!fileExists(*path, &err)) {
    if (err) return err;
    return false;
  }
  if (Error e = clearClaudeSettingsAt(*path)) return e;
  return true;
}

// lstat makes a .git file, folder or link count. The search climbs parent by parent and gives ""
// once the root is passed or a relative path runs out of parents. For example, "/w/p/sub" with
// "/w/p/.git" present gives "/w/p".
std::string findGitRoot(const std::string& dir) {
  std::filesystem::path p(dir);
  for (;;) {
    struct stat st {};
    if (::lstat((p / ".git").c_str(), &st) == 0) return p.string();
    std::filesystem::path parent = p.parent_path();
    if (parent == p || parent.empty()) return "";
    p = parent;
  }
}

ProjectClearResult clearProjectClaudeSettingsAt(const std::string& startDir) {
  ProjectClearResult res;
  std::string root = findGitRoot(startDir);
  if (root.empty()) return res;
  // Both files are handled in order, and the first error stops the loop. `cleared` keeps each
  // existing file handled before the error, whether or not keys were removed from it.
  for (const char* name : {"settings.json", "settings.local.json"}) {
    std::string path = root + "/.claude/" + name;
    Error err;
    if (!fileExists(path, &err)) {
      if (err) {
        res.err = Error::Wrap("clearing " + path, err);
        return res;
      }
      continue;
    }
    if (Error e = clearClaudeSettingsAt(path)) {
      res.err = Error::Wrap("clearing " + path, e);
      return res;
    }
    res.cleared.push_back(path);
  }
  return res;
}

ProjectClearResult ClearProjectClaudeSettings() {
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    ProjectClearResult res;
    res.err = Error::Wrap("getting working directory", Error::New(ec.message()));
    return res;
  }
  return clearProjectClaudeSettingsAt(cwd.string());
}

}  // namespace quorlant::auth
