// Programs that a Linux desktop knows through its desktop entries
// (applications/*.desktop under the XDG data directories), for programs
// installed outside PATH (/opt, Flatpak exports and the like).
#pragma once

#include <string>
#include <vector>

namespace quorlant::platform {

// The applications folders in lookup order: $XDG_DATA_HOME (default
// ~/.local/share), then each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share), each with "/applications" appended.
std::vector<std::string> DesktopEntryDirs();

// The executable that the entry `file_name` (such as "code.desktop")
// starts: the first word of its Exec key, a path taken as it is and a bare
// name looked up in `path_list`. The first folder holding the entry
// decides. Empty when no folder holds it, the entry is Hidden, or its
// program is missing.
std::string DesktopEntryProgram(const std::string& file_name, const std::vector<std::string>& dirs,
                                const std::string& path_list);

}  // namespace quorlant::platform
