// The web UI built from web/ and compiled into the program.
//
// The table is immutable static data; it may be read from any thread.
#pragma once

#include "server/web_assets.h"

namespace quorlant::webui {

// The built UI's files, for server::WithWebAssets.
const server::WebAssets* BuiltAssets();

}  // namespace quorlant::webui
