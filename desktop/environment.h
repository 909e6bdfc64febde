// The backend's environment, merged from four sources in this order (a later
// source wins for the same name): the desktop's own environment, the
// environment the user's login shell reports, ~/.quorlant/desktop.env, and
// QUORLANT_DESKTOP_PATH, which when present (even empty) replaces PATH.
// Names and values are raw bytes; nothing assumes an encoding.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlant::desktop {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using EnvMap = std::map<std::string, std::string>;  // ordered by the bytes of the name

// Reads one environment variable; nothing when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvLookup();

// Inserts every pair in order, replacing a name's earlier value.
void MergeEnvPairs(EnvMap& merged, EnvPairs pairs);

// Every variable of this process.
EnvPairs OwnEnvironment();

// HOME, else USERPROFILE, else HOMEDRIVE followed directly by HOMEPATH; each
// only when present and not empty.
std::optional<std::string> ResolveHomeDir(const EnvLookup& env);

// NAME=VALUE lines of desktop.env: trimmed, blank and "#" lines skipped, split
// at the first "=", names must not be empty; quotes and "export" are kept as
// written. Invalid UTF-8 gives no pairs at all.
EnvPairs ParseDesktopEnv(std::string_view text);

// The login shell: SHELL when it is not blank (run untrimmed), else /bin/zsh.
std::string LoginShellPath(const EnvLookup& env);
// "-c" for sh, dash and busybox; "-lc" for fish; "-lic" for every other shell.
std::string LoginShellFlags(std::string_view shell_path);

// The command the login shell runs. It prints a marker line before the NUL
// separated listing, so that whatever the shell's start-up files print on
// standard output (a greeting, a fortune) cannot run into the first variable.
inline constexpr std::string_view kEnvMarker = "__QUORLANT_DESKTOP_ENV_BEGIN__";
std::string LoginShellProbeCommand();

// The NUL-separated listing that follows the marker line in `output`; nothing
// when the marker is missing. Entries without "=" or starting with "=" are
// skipped; a value keeps further "=" and line breaks.
EnvPairs ParseEnvListing(std::string_view output);

// Runs the login shell with its flags and the probe command (standard input
// and error on the null device) and parses what it printed. Nothing when the
// shell cannot start, fails, or has not finished within `limit` (it is then
// killed).
EnvPairs ProbeLoginShell(const std::string& shell, std::chrono::milliseconds limit);

// The merged environment for the backend, reading the sources through `env`
// (QUORLANT_DESKTOP_SKIP_LOGIN_SHELL_ENV, present with any value, skips the
// login shell). `own` is source 1.
EnvMap BackendEnvironment(const EnvLookup& env, EnvPairs own,
                          std::chrono::milliseconds probe_limit = std::chrono::seconds(3));

}  // namespace quorlant::desktop
