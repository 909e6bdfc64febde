/*
 * Installs the bundled backend binary as ~/.local/bin/quorlant. InstallCliToPath first honours the
 * skip variable and the settings file, then finds the sidecar beside the running executable. It
 * runs both the sidecar and any existing target with --version, and DecideCliInstall chooses to
 * install, update, keep or skip. An install copies to a temporary name in the target folder, sets
 * the mode, tries ad hoc signing, and renames the file over the target, so the target is either
 * the old file or the complete new one. Outcomes are reported only through the log callback.
 */
#include "cli_install.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "child_process.h"
#include "log_line.h"
#include "platform/codesign.h"
#include "update/version.h"
#include "util/error.h"

namespace quorlant::desktop {

namespace {

using util::Error;

// Every skip message ends with this phrase.
constexpr std::string_view kSkipSuffix = ", skipping CLI install";

// The target this desktop build was made for, as the packaging names the
// backend placed beside it.
constexpr const char* kTargetTriple =
#if defined(__APPLE__) && defined(__aarch64__)
    "aarch64-apple-darwin";
#elif defined(__APPLE__)
    "x86_64-apple-darwin";
#elif defined(__aarch64__)
    "aarch64-unknown-linux-gnu";
#else
    "x86_64-unknown-linux-gnu";
#endif

// Takes errno from the caller, which captured it before any later call could overwrite it, and
// gives messages like "creating /a/b: File exists".
Error SysError(const char* what, const std::string& path, int err) {
  return Error::Format("%s %s: %s", what, path.c_str(), std::strerror(err));
}

// Copies `source` to the new file `dest` (which must not exist).
Error CopyToNewFile(const std::string& source, const std::string& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysError("opening", source, errno);
  // O_EXCL together with O_NOFOLLOW makes creation fail when anything, including a symlink,
  // already sits at dest, so the copy never writes into an existing file.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (out < 0) {
    // errno is saved first because close(in) may change it.
    int err = errno;
    ::close(in);
    return SysError("creating", dest, err);
  }
  char buf[65536];
  Error result;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = SysError("reading", source, errno);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues until the chunk is out. A
    // zero-byte write counts as a failure so the loop cannot spin.
    while (done < n) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = SysError("writing", dest, errno);
        break;
      }
      done += w;
    }
    // The inner break leaves only the write loop; this line also stops reading.
    if (result) break;
  }
  ::close(in);
  // Closing can report a delayed write error. It is kept only when nothing failed before, so the
  // first failure is the one returned.
  if (::close(out) != 0 && !result) result = SysError("writing", dest, errno);
  return result;
}

// Runs its steps in order: make the folder, clear the temporary name, copy, chmod 0755, sign,
// rename. Any failure before the rename leaves the target untouched, and a leftover temporary file
// is removed by the next attempt.
Error Install(const std::string& source, const std::filesystem::path& dir,
              const std::string& target, const std::function<void(std::string_view)>& log) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::Format("creating %s: %s", dir.c_str(), ec.message().c_str());
  const std::string tmp = (dir / "quorlant.tmp").string();
  // A leftover from an earlier attempt is replaced; removing it first keeps
  // the copy from writing through a link planted under that name.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return SysError("removing", tmp, errno);
  if (Error err = CopyToNewFile(source, tmp)) return err;
  if (::chmod(tmp.c_str(), 0755) != 0) return SysError("setting the mode of", tmp, errno);
  // Only kUnsupported produces a log line; other signing outcomes carry on to the rename silently.
  if (platform::AdHocCodeSign(tmp) == platform::CodeSignOutcome::kUnsupported) {
    log("[quorlant] codesign skipped: this system has no code signing");
  }
  // The rename stays within one folder, so the target is replaced in one step.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return SysError("replacing", target, errno);
  return {};
}

// Strips the six ASCII whitespace characters from both ends; empty or all-whitespace input gives
// "".
std::string Trim(std::string_view s) {
  const char* space = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(space);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<std::string> SidecarCandidates() {
  // The order matters: InstallCliToPath takes the first name that exists.
  return {std::string("quorlant-") + kTargetTriple, "quorlant"};
}

std::optional<std::string> SelfExecutablePath() {
  char buf[PATH_MAX];
  // One byte is left spare and the string is built from the length n, since readlink adds no
  // terminator. A failure, or a result of 0, gives nothing.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> GetBinaryVersion(const std::string& program) {
  int out[2];
  // Both ends are close-on-exec so they do not leak into other programs. The write end reaches the
  // child only through stdout_fd.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  SpawnOptions options;
  // A bare name would be looked up on PATH; the caller means this file.
  options.program = program.find('/') == std::string::npos ? "./" + program : program;
  options.args = {"--version"};
  options.stdout_fd = out[1];
  util::Result<pid_t> pid = SpawnProcess(options);
  ::close(out[1]);
  if (!pid.ok()) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string captured;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 (end of file) or any error other than EINTR ends the capture.
    if (n <= 0) break;
    captured.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child, retrying on EINTR; any other wait failure gives nothing.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // Only a normal exit with status 0 counts, so a version line printed by a failing program is
  // discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  // Invalid UTF-8 is replaced before splitting. For example, "  \n quorlant\tv1.2.3\n" trims and
  // splits into "quorlant" and "v1.2.3", and the second word is returned.
  gchar* valid = g_utf8_make_valid(captured.data(), static_cast<gssize>(captured.size()));
  std::istringstream words(Trim(valid));
  g_free(valid);
  std::string first, second;
  // Words after the second are ignored, so build details after the version do not matter. A single
  // word fails the extraction.
  if (!(words >> first >> second) || first != "quorlant") return std::nullopt;
  return second;
}

std::optional<bool> ReadCliInstallSetting(const std::string& settings_path) {
  std::ifstream in(settings_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // bad() catches a read error. An empty file still reaches the parser and fails there as a
  // non-object.
  if (in.bad()) return std::nullopt;

  // A repeated key makes the file ambiguous, so it counts as no setting.
  bool repeated = false;
  std::set<std::string> keys;
  // The parser calls this for every key. depth 1 restricts the duplicate check to top-level keys,
  // so the same name inside a nested object is not a repeat. Returning true keeps every value.
  auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value that is not an object, so
  // truncated text gives nothing.
  nlohmann::json doc = nlohmann::json::parse(text.str(), watch_keys, /*allow_exceptions=*/false);
  if (repeated || !doc.is_object()) return std::nullopt;
  auto it = doc.find("cli_install_to_path");
  // Only a JSON boolean counts: null, "false" and 0 all give nothing.
  if (it == doc.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

CliInstallAction DecideCliInstall(const std::optional<std::string>& sidecar_version,
                                  bool target_exists,
                                  const std::optional<std::string>& installed_version) {
  // The checks run in order. Without a target the result is always kInstall, even with an unknown
  // sidecar version. For example, "v1.10.0" over "v1.9.0" reaches isNewer and gives kUpdate, while
  // "dev" is ordered neither way and ends at kSkipUnordered.
  if (!target_exists) return CliInstallAction::kInstall;
  if (!sidecar_version) return CliInstallAction::kSkipUnknownSidecar;
  if (!installed_version) return CliInstallAction::kSkipForeign;
  if (*installed_version == *sidecar_version) return CliInstallAction::kKeep;
  if (update::isNewer(*sidecar_version, *installed_version)) return CliInstallAction::kUpdate;
  if (update::isNewer(*installed_version, *sidecar_version)) return CliInstallAction::kSkipNewer;
  return CliInstallAction::kSkipUnordered;
}

void InstallCliToPath(const CliInstallOptions& options) {
  // Writes to the caller's log when one is set, otherwise to LogLine.
  auto log = [&](std::string_view line) {
    if (options.log) {
      options.log(line);
    } else {
      LogLine(line);
    }
  };
  std::optional<std::string> skip = options.env("QUORLANT_DESKTOP_SKIP_CLI_INSTALL");
  // Only the exact value "1" disables the install; "true" does not.
  if (skip && *skip == "1") return;
  if (std::optional<std::string> home = ResolveHomeDir(options.env)) {
    std::filesystem::path settings =
        std::filesystem::path(*home) / ".quorlant" / "desktop-settings.json";
    // Only an explicit false stops here. A missing or unreadable file, a repeated key or any other
    // value lets the install go on.
    if (ReadCliInstallSetting(settings.string()) == std::optional<bool>(false)) return;
  }

  std::optional<std::string> source;
  if (options.executable) {
    std::filesystem::path dir = std::filesystem::path(*options.executable).parent_path();
    // An executable path with no folder part has an empty parent, so nothing is searched and the
    // not-located message follows.
    if (!dir.empty()) {
      for (const std::string& name : SidecarCandidates()) {
        struct stat st {};
        std::string candidate = (dir / name).string();
        // lstat counts any entry, including a dangling symlink, as found, and the first name in
        // SidecarCandidates order wins.
        if (::lstat(candidate.c_str(), &st) == 0) {
          source = candidate;
          break;
        }
      }
    }
  }
  if (!source) {
    log(std::string("[quorlant] could not locate sidecar binary") + std::string(kSkipSuffix));
    return;
  }
  std::optional<std::string> home = ResolveHomeDir(options.env);
  if (!home) {
    log(std::string("[quorlant] could not determine home directory") + std::string(kSkipSuffix));
    return;
  }
  const std::filesystem::path dir = std::filesystem::path(*home) / ".local" / "bin";
  const std::string target = (dir / "quorlant").string();

  std::optional<std::string> sidecar_version = GetBinaryVersion(*source);
  struct stat st {};
  // lstat counts a symlink at the target as existing even when it is dangling. Such a target has
  // no version, so it is skipped as foreign rather than overwritten.
  const bool target_exists = ::lstat(target.c_str(), &st) == 0;
  std::optional<std::string> installed_version;
  if (target_exists) installed_version = GetBinaryVersion(target);

  // Strips one leading 'v' so that log lines read "v0.3.0" instead of "vv0.3.0".
  auto bare = [](const std::string& v) { return !v.empty() && v[0] == 'v' ? v.substr(1) : v; };
  const char* verb = "Installed";
  switch (DecideCliInstall(sidecar_version, target_exists, installed_version)) {
    case CliInstallAction::kKeep:
      return;
    case CliInstallAction::kSkipUnknownSidecar:
      log(std::string("[quorlant] could not determine sidecar version") + std::string(kSkipSuffix));
      return;
    case CliInstallAction::kSkipForeign:
      log("[quorlant] " + target + " is not this program's CLI, leaving it alone" +
          std::string(kSkipSuffix));
      return;
    case CliInstallAction::kSkipNewer:
      log("[quorlant] " + target + " is newer (v" + bare(*installed_version) + " over v" +
          bare(*sidecar_version) + ")" + std::string(kSkipSuffix));
      return;
    case CliInstallAction::kSkipUnordered:
      // The raw words are printed here, since unorderable versions need not start with 'v'.
      log("[quorlant] cannot tell whether " + *installed_version + " at " + target +
          " is older than " + *sidecar_version + std::string(kSkipSuffix));
      return;
    case CliInstallAction::kUpdate:
      verb = "Updated";
      break;
    case CliInstallAction::kInstall:
      break;
  }
  // An install failure gives a single log line, and the target stays as it was because only the
  // rename touches it.
  if (Error err = Install(*source, dir, target, log)) {
    log("[quorlant] CLI install failed: " + err.message());
    return;
  }
  // When nothing was at the target, a sidecar without a version is still installed, and the line
  // reads "vunknown".
  log(std::string("[quorlant] ") + verb + " CLI v" +
      (sidecar_version ? bare(*sidecar_version) : std::string("unknown")) + " to " + target);
}

}  // namespace quorlant::desktop
