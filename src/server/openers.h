// Openers: the programs on this machine that can show a session's working
// directory (file managers, editors, terminals), their detection with a
// short cache, and the helpers that the open and resume endpoints share:
// shell quoting and finding a session's working directory.
#pragma once

#include <string>
#include <vector>

#include "platform/launch.h"
#include "store/session.h"
#include "util/error.h"

namespace quorlant::server {

// One detected program.
struct Opener {
  std::string ID;    // "id": fixed id from the table
  std::string Name;  // "name"
  std::string Kind;  // "kind": "files", "editor" or "terminal"
  std::string Bin;   // "bin": the full path of the program found
};

// Where detection looks: the PATH text and the folders of desktop entries.
struct OpenerEnv {
  std::string path_list;
  std::vector<std::string> desktop_dirs;
  // The process's PATH and the XDG applications folders.
  static OpenerEnv FromProcess();
};

// The table walked in order: for each row the first of its programs found
// on the PATH, else the program of its first desktop entry that names an
// existing one. Rows with neither are left out.
std::vector<Opener> detectOpenersIn(const OpenerEnv& env);

// detectOpenersIn for the process's environment, reusing a non-empty list
// detected less than 60 seconds ago. Concurrent callers wait for one
// detection and share it.
std::vector<Opener> detectOpeners();
// Drops the cached list, so the next detectOpeners looks again.
void resetOpenerCache();

// The launch that shows `dir` in the opener: a files or editor opener gets
// the folder as its one argument, a terminal opens a shell in it. Error
// "unsupported opener kind: <kind>" for any other kind.
util::Result<platform::LaunchSpec> openerLaunch(const Opener& o, const std::string& dir);
// openerLaunch, started without waiting for the child.
util::Error launchOpener(const Opener& o, const std::string& dir);

// `s` unchanged when it is empty, or does not begin with "-" and holds only
// ASCII letters, digits, "-" and "_"; otherwise in single quotes, each
// single quote inside written as '"'"'.
std::string shellQuote(const std::string& s);

// The session's working directory: the first one its transcript records
// when that is an existing directory, else its project when that is one,
// else "".
std::string resolveSessionDir(const store::Session& s);
// The first non-empty text under "cwd", "payload.cwd" or "data.context.cwd"
// (in that order per line) in the first 20 lines of the file; "" when none
// or the file cannot be read.
std::string readSessionCwd(const std::string& path);
// True for an absolute path that names an existing directory (links
// followed).
bool isDir(const std::string& path);

}  // namespace quorlant::server
