// The application's menu bar: an application menu with two items of its own
// beside the standard ones, and an Edit menu of standard items. Own items
// carry only an identifier; their events go to the application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorlant::desktop {

inline constexpr std::string_view kMenuAbout = "about";
inline constexpr std::string_view kMenuCheckUpdates = "check_updates";

enum class MenuRole {
  kOwn,  // an item of this application, identified by `id`
  kSeparator,
  kHide,
  kHideOthers,
  kQuit,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
};

struct MenuEntry {
  MenuRole role;
  std::string id;    // kOwn only
  std::string text;  // kOwn only; standard items take the platform's titles
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

// "File" (About Quorlant, Check for Updates..., Hide, Hide Others, Quit) and
// "Edit" (Undo, Redo, Cut, Copy, Paste, Select All), with separators.
std::vector<Submenu> ApplicationMenu();

}  // namespace quorlant::desktop
