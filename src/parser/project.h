// Project names of sessions.
//
// A session is filed under a project name derived from what its transcript
// offers: the folder Claude Code and iFlow store it in (the working directory
// with every separator turned into "-"), or a working directory and git
// branch. Working directories are resolved to the enclosing git repository
// on disk, including linked worktrees and checkouts that have since been
// deleted; no git program is run, the repository files are read directly.
// Project names use "_" where the source had "-".
//
// All functions are stateless and thread-safe; they never fail (the worst
// case is an empty name, which callers replace with their own fallback).
#pragma once

#include <string>
#include <string_view>

namespace quorlant::parser {

// Project name of an encoded folder name such as "-Users-alice-code-my-app"
// ("my_app"). Empty for an empty name.
std::string GetProjectName(std::string_view encoded);

// Project name of a working directory and git branch (either may be empty):
// the enclosing repository's folder name, else a worktree layout's project
// folder, else the directory's last element without a branch suffix.
// Touches the file system (one lookup per ancestor, plus directory listings
// for directories that no longer exist). Empty when nothing usable remains.
std::string ExtractProjectFromCwdWithBranch(std::string_view cwd, std::string_view branch);

// ExtractProjectFromCwdWithBranch with no branch.
std::string ExtractProjectFromCwd(std::string_view cwd);

// True for names left by the older naming scheme ("_Users...",
// "..._var_folders_..."): their sessions are parsed again.
bool NeedsProjectReparse(std::string_view name);

// True for a stored project name that stands: not empty and not of the
// older naming.
bool IsCurrentProjectName(std::string_view name);

// The name with every "-" replaced by "_".
std::string NormalizeName(std::string_view name);

}  // namespace quorlant::parser
