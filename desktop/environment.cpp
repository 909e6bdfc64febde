/*
 * Builds the backend's environment from values read through an EnvLookup, so tests can supply
 * their own variables. The process environment comes from `environ`, and desktop.env is parsed
 * line by line. The login shell's view is gathered by running the shell with a command that prints
 * a marker and then a NUL-separated `env -0` listing into an unnamed temporary file. The shell is
 * polled until it exits or a deadline passes, and the file is then read back and parsed from just
 * past the marker. BackendEnvironment collects all the sources first and then merges them into one
 * ordered map.
 */
#include "environment.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "log_line.h"
#include "util/strings.h"

extern char** environ;

namespace quorlant::desktop {

namespace {

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Used to reject a whole desktop.env file, and to fall back from a SHELL value or a shell name
// that is not valid UTF-8.
bool ValidUtf8(std::string_view s) { return g_utf8_validate_len(s.data(), s.size(), nullptr); }

std::optional<std::string> ReadFile(const std::string& path) {
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return std::nullopt;
  std::string out(data, size);
  g_free(data);
  return out;
}

}  // namespace

EnvLookup ProcessEnvLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void MergeEnvPairs(EnvMap& merged, EnvPairs pairs) {
  for (auto& [name, value] : pairs) merged[std::move(name)] = std::move(value);
}

EnvPairs OwnEnvironment() {
  EnvPairs out;
  // Entries without "=" or with an empty name (a leading "=") are skipped; a value keeps any
  // further "=".
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> ResolveHomeDir(const EnvLookup& env) {
  auto non_empty = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v = env(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  if (auto home = non_empty("HOME")) return home;
  if (auto profile = non_empty("USERPROFILE")) return profile;
  auto drive = non_empty("HOMEDRIVE");
  auto path = non_empty("HOMEPATH");
  // The two are joined directly, with no separator, so "C:" and "\Users\a" give "C:\Users\a".
  if (drive && path) return *drive + *path;
  return std::nullopt;
}

EnvPairs ParseDesktopEnv(std::string_view text) {
  EnvPairs out;
  if (!ValidUtf8(text)) return out;
  for (std::string_view raw : util::Split(text, '\n')) {
    std::string_view line = util::TrimSpace(raw);
    // TrimSpace runs first, so an indented "# ..." line is still a comment and a "\r" left by CRLF
    // endings is dropped.
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = util::TrimSpace(line.substr(0, eq));
    if (name.empty()) continue;
    out.emplace_back(std::string(name), std::string(util::TrimSpace(line.substr(eq + 1))));
  }
  return out;
}

std::string LoginShellPath(const EnvLookup& env) {
  std::optional<std::string> shell = env("SHELL");
  if (shell && ValidUtf8(*shell) && !IsBlank(*shell)) return *shell;
  return "/bin/zsh";
}

std::string LoginShellFlags(std::string_view shell_path) {
  // The flags depend only on the part after the last "/": "/usr/bin/fish" gives "fish" and "-lc",
  // while "/opt/shells/" gives an empty name and "-lic".
  size_t slash = shell_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? shell_path : shell_path.substr(slash + 1);
  if (name.empty() || !ValidUtf8(name)) return "-lic";
  // Matching is exact, so "/bin/sh " gives the name "sh " and falls through to "-lic".
  if (name == "sh" || name == "dash" || name == "busybox") return "-c";
  if (name == "fish") return "-lc";
  return "-lic";
}

std::string LoginShellProbeCommand() { return "echo " + std::string(kEnvMarker) + "; env -0"; }

EnvPairs ParseEnvListing(std::string_view output) {
  EnvPairs out;
  std::string marker_line = std::string(kEnvMarker) + "\n";
  // The search includes the newline, so a greeting printed without a line break, as in
  // "today__QUORLANT_DESKTOP_ENV_BEGIN__\n", still ends before the listing starts.
  size_t at = output.find(marker_line);
  if (at == std::string_view::npos) return out;
  output.remove_prefix(at + marker_line.size());
  size_t from = 0;
  while (from < output.size()) {
    size_t nul = output.find('\0', from);
    // A last entry with no closing NUL runs to the end of the output and is still parsed.
    std::string_view entry = output.substr(from, nul == std::string_view::npos ? nul : nul - from);
    from = nul == std::string_view::npos ? output.size() : nul + 1;
    // Consecutive NULs give empty entries, which are skipped.
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

EnvPairs ProbeLoginShell(const std::string& shell, std::chrono::milliseconds limit) {
  // An unnamed temporary file: the shell's output waits there until it ends,
  // so nothing needs reading while it runs.
  int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    FILE* f = std::tmpfile();
    if (f == nullptr) return {};
    // fclose would close the stream's own descriptor, so a dup keeps the file open for the child
    // and for the later read.
    fd = ::dup(fileno(f));
    std::fclose(f);
    if (fd < 0) return {};
  }
  // Closes the descriptor on every return below, including the early ones on spawn failure and
  // timeout.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  SpawnOptions options;
  options.program = shell;
  options.args = {LoginShellFlags(shell), LoginShellProbeCommand()};
  options.stdout_fd = fd;
  util::Result<pid_t> pid = SpawnProcess(options);
  if (!pid.ok()) return {};

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG lets the loop check the deadline between polls, which are 25 ms apart.
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      LogLine(std::string("[quorlant] login shell probe try_wait failed: ") + std::strerror(errno));
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      return {};
    }
    if (r == *pid) {
      // A shell killed by a signal or exiting non-zero counts as a failed probe, and its partial
      // output is ignored.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  std::string output;
  // The child's writes share this file's offset and leave it at the end, so it is moved back to
  // the start before reading.
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  return ParseEnvListing(output);
}

EnvMap BackendEnvironment(const EnvLookup& env, EnvPairs own,
                          std::chrono::milliseconds probe_limit) {
  EnvPairs login;
  // Only presence counts: any value, even "0", skips the probe.
  if (!env("QUORLANT_DESKTOP_SKIP_LOGIN_SHELL_ENV")) {
    login = ProbeLoginShell(LoginShellPath(env), probe_limit);
  }
  EnvPairs file;
  if (std::optional<std::string> home = ResolveHomeDir(env)) {
    // A missing or unreadable file simply adds no pairs.
    if (std::optional<std::string> text = ReadFile(*home + "/.quorlant/desktop.env")) {
      file = ParseDesktopEnv(*text);
    }
  }
  std::optional<std::string> path_override = env("QUORLANT_DESKTOP_PATH");

  EnvMap merged;
  MergeEnvPairs(merged, std::move(own));
  MergeEnvPairs(merged, std::move(login));
  MergeEnvPairs(merged, std::move(file));
  // Applied after every merge, so it wins over PATH from every source, even when it is empty.
  if (path_override) merged["PATH"] = *path_override;
  return merged;
}

}  // namespace quorlant::desktop
