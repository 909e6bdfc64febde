/*
 * Finds the program a Linux desktop entry launches. DesktopEntryDirs lists applications folders
 * from the XDG variables. DesktopEntryProgram reads the main group of the entry in the first
 * folder that opens it, takes the first word of Exec and resolves it with LookPath.
 */
#include "platform/desktop_entries.h"

#include <cstdlib>
#include <fstream>

#include "platform/launch.h"

namespace quorlant::platform {

namespace {

// An unset variable and one set to the empty string both give the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The first word of an Exec value: quoted words keep their blanks and lose
// the quotes and backslash escapes.
std::string firstExecWord(const std::string& exec) {
  size_t i = exec.find_first_not_of(" \t");
  if (i == std::string::npos) return "";
  std::string word;
  if (exec[i] == '"') {
    // An unclosed quote runs to the end of the value; for `"/opt/My App/app" %U` the word is
    // /opt/My App/app.
    for (i++; i < exec.size() && exec[i] != '"'; i++) {
      if (exec[i] == '\\' && i + 1 < exec.size()) i++;
      word += exec[i];
    }
    return word;
  }
  for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; i++) word += exec[i];
  return word;
}

}  // namespace

std::vector<std::string> DesktopEntryDirs() {
  const std::string home = envOr("HOME", "");
  std::vector<std::string> dirs;
  const std::string data_home =
      envOr("XDG_DATA_HOME", home.empty() ? std::string() : home + "/.local/share");
  if (!data_home.empty()) dirs.push_back(data_home + "/applications");
  const std::string data_dirs = envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  size_t start = 0;
  // Using <= lets the last piece after a final colon be read, and empty pieces are skipped. For
  // example, "/a::/b:" gives /a/applications and /b/applications.
  while (start <= data_dirs.size()) {
    size_t end = data_dirs.find(':', start);
    if (end == std::string::npos) end = data_dirs.size();
    if (end > start) dirs.push_back(data_dirs.substr(start, end - start) + "/applications");
    start = end + 1;
  }
  return dirs;
}

std::string DesktopEntryProgram(const std::string& file_name, const std::vector<std::string>& dirs,
                                const std::string& path_list) {
  for (const std::string& dir : dirs) {
    std::ifstream in(dir + "/" + file_name);
    if (!in) continue;
    // Only the main group counts; actions have groups of their own.
    std::string line, exec;
    bool in_main = false, hidden = false;
    while (std::getline(in, line)) {
      // Strips the carriage return of CRLF files so "[Desktop Entry]" and "Hidden=true" still
      // match exactly.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') {
        in_main = line == "[Desktop Entry]";
        continue;
      }
      if (!in_main) continue;
      // Only the first Exec line of the main group is used.
      if (line.rfind("Exec=", 0) == 0 && exec.empty()) exec = line.substr(5);
      if (line == "Hidden=true") hidden = true;
    }
    // The first folder that opens the entry decides: a hidden, Exec-less or unresolved entry there
    // returns empty without trying later folders.
    if (hidden) return "";
    const std::string word = firstExecWord(exec);
    if (word.empty()) return "";
    auto found = LookPath(word, path_list);
    return found.ok() ? *found : "";
  }
  return "";
}

}  // namespace quorlant::platform
