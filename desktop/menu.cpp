/*
 * Builds the menu bar as plain data. The File submenu mixes the two own items, which carry their
 * identifiers and titles, with standard items. The Edit submenu holds standard items only.
 */
#include "menu.h"

namespace quorlant::desktop {

std::vector<Submenu> ApplicationMenu() {
  // Standard items leave id and text empty, since only kOwn entries use them.
  auto standard = [](MenuRole role) { return MenuEntry{role, "", ""}; };
  const MenuEntry separator = standard(MenuRole::kSeparator);
  return {
      {"File",
       {
           {MenuRole::kOwn, std::string(kMenuAbout), "About Quorlant"},
           separator,
           {MenuRole::kOwn, std::string(kMenuCheckUpdates), "Check for Updates..."},
           separator,
           standard(MenuRole::kHide),
           standard(MenuRole::kHideOthers),
           separator,
           standard(MenuRole::kQuit),
       }},
      {"Edit",
       {
           standard(MenuRole::kUndo),
           standard(MenuRole::kRedo),
           separator,
           standard(MenuRole::kCut),
           standard(MenuRole::kCopy),
           standard(MenuRole::kPaste),
           standard(MenuRole::kSelectAll),
       }},
  };
}

}  // namespace quorlant::desktop
