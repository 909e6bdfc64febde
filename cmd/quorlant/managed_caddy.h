// The managed Caddy reverse proxy that a serving command can put in front of
// its HTTP server (proxy mode "caddy"): the generated Caddyfile of the
// instance, its validation by Caddy, and Caddy run as a child process.
//
// Caddy runs in a process group of its own, so a Ctrl-C in the terminal
// reaches only the serving command, which then stops the proxy itself; and
// it is killed by the kernel when the thread that started it ends, so a
// killed command never leaves a proxy holding the public port. Start it from
// the command's main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "quorlant/one_slot.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::cmd {

// A running proxy: `cancel` ends its run (SIGKILL), `errCh` receives the
// process's exit result once (ok for exit status 0). Destroying the handle
// stops the proxy and waits for its waiter task.
struct managedCaddy {
  std::function<void()> cancel;
  std::shared_ptr<oneSlot<util::Error>> errCh = std::make_shared<oneSlot<util::Error>>();
  std::thread waiter;

  managedCaddy() = default;
  managedCaddy(const managedCaddy&) = delete;
  managedCaddy& operator=(const managedCaddy&) = delete;
  ~managedCaddy();

  void Stop() {
    if (cancel) cancel();
  }
};

struct managedCaddyConfig {
  std::string Path;  // <data dir>/managed-caddy/<instance>/Caddyfile
  std::string Text;
};

// The Caddyfile of `instance` ("serve", "pg-serve"; blanks around it are
// dropped) for the backend address `backend` (host:port). Error "managed
// caddy mode must not be empty" for an empty name.
util::Result<managedCaddyConfig> prepareManagedCaddyConfig(const std::string& instance,
                                                           const std::string& backend,
                                                           const config::Config& cfg);

// The Caddyfile text: admin endpoint and automatic HTTPS off, one site on
// the public URL, bound to `bindHost` (127.0.0.1 when blank), clients
// outside `subnets` answered 403, TLS from the two files when either is set,
// everything else proxied to `backend`.
std::string buildManagedCaddyfile(const std::string& publicURL, const std::string& bindHost,
                                  const std::string& backend, const std::string& certPath,
                                  const std::string& keyPath,
                                  const std::vector<std::string>& subnets);

// Writes the Caddyfile, has Caddy validate it and starts `caddy run` in
// front of cfg.Host:cfg.Port; returns once the proxy has lived through a
// 300 ms grace period. A cancellation of ctx stops it and is returned as is.
util::Result<std::unique_ptr<managedCaddy>> startManagedCaddy(const util::Context& ctx,
                                                              const std::string& instance,
                                                              const config::Config& cfg);

}  // namespace quorlant::cmd
