// One-time migration of the older config.json into config.toml.
#pragma once

#include "config/config.h"
#include "util/error.h"

namespace quorlant::config {

// When config.toml is absent and config.json present: writes config.json's
// object as config.toml (mode 0600; integral numbers as TOML integers,
// nulls left out) and moves config.json to config.json.bak (mode 0600).
// Runs under the data directory's config lock. Does nothing otherwise.
util::Error migrateJSONToTOML(const Config& cfg);

}  // namespace quorlant::config
