// Hands an address to the desktop's default handler (the web browser for
// web addresses, the mail program for mailto) through xdg-open.
#pragma once

#include <string>

#include "util/error.h"

namespace quorlant::desktop {

// Starts `opener` (normally "xdg-open") with `url` and returns once it has
// started; its end is collected in the background. Errors when it cannot be
// started.
util::Error OpenWithSystem(const std::string& url, const std::string& opener = "xdg-open");

}  // namespace quorlant::desktop
