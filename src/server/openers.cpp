/*
 * Finds which known file managers, editors and terminals are installed by walking a fixed table
 * against a PATH and desktop-entry folders. It caches the result for the whole process for up to a
 * minute, behind a mutex. openerLaunch turns an Opener into a launch spec by its kind, and
 * launchOpener starts that spec detached. The rest are helpers for session directories:
 * shellQuote, isDir, and readSessionCwd, which resolveSessionDir tries before falling back to the
 * project.
 */
#include "server/openers.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/desktop_entries.h"
#include "platform/terminals.h"
#include "util/json_path.h"

namespace quorlant::server {

namespace {

struct OpenerRow {
  const char* id;
  const char* name;
  const char* kind;
  std::vector<std::string> programs;         // looked up on the PATH, in order
  std::vector<std::string> desktop_entries;  // tried when no program is on the PATH
};

// The order is the order of the list the web UI shows. File managers come
// first and the desktop's default terminal last, so the numbered terminal
// items begin with the terminals the user installed on purpose.
const std::vector<OpenerRow>& openerTable() {
  // A function-local static is built once, on the first call, and that first initialisation is
  // thread-safe.
  static const std::vector<OpenerRow> rows = {
      {"files", "File Manager", "files", {"xdg-open"}, {}},
      {"nautilus", "Files", "files", {"nautilus"}, {"org.gnome.Nautilus.desktop"}},
      {"dolphin", "Dolphin", "files", {"dolphin"}, {"org.kde.dolphin.desktop"}},
      {"thunar", "Thunar", "files", {"thunar"}, {"thunar.desktop"}},
      {"nemo", "Nemo", "files", {"nemo"}, {"nemo.desktop"}},
      {"cursor", "Cursor", "editor", {"cursor"}, {"cursor.desktop"}},
      {"vscode", "VS Code", "editor", {"code"}, {"code.desktop"}},
      {"zed", "Zed", "editor", {"zed", "zeditor"}, {"dev.zed.Zed.desktop"}},
      {"sublime", "Sublime Text", "editor", {"subl"}, {"sublime_text.desktop"}},
      {"ghostty", "Ghostty", "terminal", {"ghostty"}, {"com.mitchellh.ghostty.desktop"}},
      {"kitty", "kitty", "terminal", {"kitty"}, {"kitty.desktop"}},
      {"alacritty", "Alacritty", "terminal", {"alacritty"}, {"Alacritty.desktop"}},
      {"wezterm", "WezTerm", "terminal", {"wezterm"}, {"org.wezfurlong.wezterm.desktop"}},
      {"gnome-terminal", "GNOME Terminal", "terminal", {"gnome-terminal"}, {}},
      {"konsole", "Konsole", "terminal", {"konsole"}, {}},
      {"xfce4-terminal", "Xfce Terminal", "terminal", {"xfce4-terminal"}, {}},
      {"foot", "foot", "terminal", {"foot"}, {}},
      {"xterm", "XTerm", "terminal", {"xterm"}, {}},
      {"terminal", "Terminal", "terminal", {"x-terminal-emulator"}, {}},
  };
  return rows;
}

constexpr auto kOpenerCacheLifetime = std::chrono::seconds(60);

// mu guards both list and detected; detected means nothing while list is empty.
struct OpenerCache {
  std::mutex mu;
  std::vector<Opener> list;
  std::chrono::steady_clock::time_point detected;
};

OpenerCache& openerCache() {
  static OpenerCache cache;
  return cache;
}

}  // namespace

OpenerEnv OpenerEnv::FromProcess() {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes empty text, so PATH lookups find nothing.
  return OpenerEnv{path ? path : "", platform::DesktopEntryDirs()};
}

std::vector<Opener> detectOpenersIn(const OpenerEnv& env) {
  std::vector<Opener> found;
  for (const OpenerRow& row : openerTable()) {
    std::string bin;
    for (const std::string& program : row.programs) {
      // A row's programs are tried in order and the first one found wins; for example zed is tried
      // before zeditor.
      auto p = platform::LookPath(program, env.path_list);
      if (p.ok()) {
        bin = *p;
        break;
      }
    }
    // The bin.empty() test skips desktop entries when the PATH already gave a program, and stops
    // at the first entry that names one; an empty return means that entry gave nothing.
    for (size_t i = 0; bin.empty() && i < row.desktop_entries.size(); i++) {
      bin = platform::DesktopEntryProgram(row.desktop_entries[i], env.desktop_dirs, env.path_list);
    }
    if (!bin.empty()) found.push_back(Opener{row.id, row.name, row.kind, bin});
  }
  return found;
}

std::vector<Opener> detectOpeners() {
  OpenerCache& cache = openerCache();
  std::lock_guard lk(cache.mu);
  const auto now = std::chrono::steady_clock::now();
  // An empty list never counts as cached, so a machine with no openers is scanned again on every
  // call. The lock is held through the scan, so concurrent callers wait and then share its list.
  if (!cache.list.empty() && now - cache.detected < kOpenerCacheLifetime) return cache.list;
  cache.list = detectOpenersIn(OpenerEnv::FromProcess());
  // now is taken before the scan, so the 60 seconds count from when the scan began.
  cache.detected = now;
  return cache.list;
}

void resetOpenerCache() {
  OpenerCache& cache = openerCache();
  std::lock_guard lk(cache.mu);
  // Clearing the list is enough, because the check in detectOpeners ignores detected while the
  // list is empty.
  cache.list.clear();
}

util::Result<platform::LaunchSpec> openerLaunch(const Opener& o, const std::string& dir) {
  if (o.Kind == "files" || o.Kind == "editor") {
    return platform::LaunchSpec{.program = o.Bin, .args = {dir}, .dir = ""};
  }
  // Terminal arguments depend on the terminal, so the id is passed along with the binary.
  if (o.Kind == "terminal") return platform::TerminalLaunch(o.ID, o.Bin, dir, "");
  return util::Error::Format("unsupported opener kind: %s", o.Kind.c_str());
}

util::Error launchOpener(const Opener& o, const std::string& dir) {
  auto spec = openerLaunch(o, dir);
  if (!spec.ok()) return spec.error();
  auto pid = platform::StartDetached(*spec);
  // Only success or failure is returned; the child's PID is dropped.
  return pid.ok() ? util::Error() : pid.error();
}

std::string shellQuote(const std::string& s) {
  // A leading '-' forces quoting, so the word cannot be read as an option. The empty string counts
  // as plain and is returned unchanged.
  bool plain = s.empty() || s[0] != '-';
  for (char c : s) {
    // Scanning stops at the first character outside letters, digits, '-' and '_'.
    if (!plain) break;
    plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_';
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // An inner quote closes the quoting, adds a double-quoted quote, and reopens: it's becomes
      // 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool isDir(const std::string& path) {
  // Relative and empty paths are refused before the filesystem is touched; stat follows links.
  if (path.empty() || path[0] != '/') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string readSessionCwd(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string line;
  static const char* const kPaths[] = {"cwd", "payload.cwd", "data.context.cwd"};
  // At most 20 lines are read, and blank lines count toward the 20 because n still increments on
  // continue.
  for (int n = 0; n < 20 && std::getline(in, line); n++) {
    if (line.empty()) continue;
    for (const char* p : kPaths) {
      // Each line is tried against the three paths in order; a non-string or empty value moves on
      // to the next path, then to the next line.
      util::JsonValue v = util::JsonGet(line, p);
      if (!v.IsString()) continue;
      std::string text = v.String();
      if (!text.empty()) return text;
    }
  }
  return "";
}

std::string resolveSessionDir(const store::Session& s) {
  // A transcript cwd counts only when it is an existing absolute directory; otherwise the project
  // is tried the same way.
  if (s.FilePath && !s.FilePath->empty()) {
    std::string cwd = readSessionCwd(*s.FilePath);
    if (isDir(cwd)) return cwd;
  }
  if (isDir(s.Project)) return s.Project;
  return "";
}

}  // namespace quorlant::server
