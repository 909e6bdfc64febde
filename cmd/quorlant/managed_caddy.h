// The managed Caddy reverse proxy that a serving command can put in front of
// its HTTP server (proxy mode "caddy").
//
// This build does not manage Caddy yet: startManagedCaddy refuses with a
// clear error, so a configuration that asks for the proxy ends the command
// instead of serving without the protection it asked for.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "quorlant/one_slot.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::cmd {

// "managed caddy is not available in this build".
extern const util::Error ErrCaddyUnavailable;

// A running proxy: `cancel` ends its run, `errCh` receives the process's
// exit result once (ok for exit status 0).
struct managedCaddy {
  std::function<void()> cancel;
  std::shared_ptr<oneSlot<util::Error>> errCh = std::make_shared<oneSlot<util::Error>>();
  void Stop() {
    if (cancel) cancel();
  }
};

// Starts the proxy for the instance ("serve" or "pg-serve") in front of
// cfg.Host:cfg.Port. In this build: ErrCaddyUnavailable.
util::Result<std::unique_ptr<managedCaddy>> startManagedCaddy(const util::Context& ctx,
                                                              const std::string& instance,
                                                              const config::Config& cfg);

}  // namespace quorlant::cmd
