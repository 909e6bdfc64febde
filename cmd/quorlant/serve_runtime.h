// Running an already built HTTP server for the serving commands (`serve`
// with the instance name "serve", `pg serve` with "pg-serve"): pick a free
// port near the configured one, move a configured public URL along, start
// the server, prove that it accepts connections, optionally start the
// managed proxy in front of it, and supervise the pair until a signal (the
// command's context), the end of the server or the end of the proxy,
// finishing with a graceful shutdown.
//
// All functions are called from the command's main thread; the server's
// accept loop runs on a task owned by the serveRuntime.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "quorlant/managed_caddy.h"
#include "quorlant/one_slot.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::server {
class Server;
}

namespace quorlant::cmd {

inline constexpr auto kReadinessTimeout = std::chrono::seconds(5);
inline constexpr auto kDialTimeout = std::chrono::milliseconds(200);
inline constexpr auto kDialPause = std::chrono::milliseconds(50);
inline constexpr auto kShutdownTimeout = std::chrono::seconds(5);

// What a started server hands back to its command. Destroying it shuts the
// server down (when that has not happened yet) and waits for its task; the
// server must outlive it.
struct serveRuntime {
  config::Config Cfg;     // in effect: after the port choice and the public-address move
  std::string LocalURL;   // http://<host>:<port>, IPv6 hosts in brackets
  std::string PublicURL;  // browserURL of Cfg
  // Receives the result of the server's accept loop when it ends.
  std::shared_ptr<oneSlot<util::Error>> ServeErrCh = std::make_shared<oneSlot<util::Error>>();
  std::unique_ptr<managedCaddy> Caddy;  // null without proxy

  server::Server* srv = nullptr;
  std::thread serveTask;

  serveRuntime() = default;
  serveRuntime(const serveRuntime&) = delete;
  serveRuntime& operator=(const serveRuntime&) = delete;
  ~serveRuntime();
};

// Chooses the first port from cfg.Port to cfg.Port+99 that can be bound on
// cfg.Host (printing "Port %d in use, using %d" when it is not cfg.Port)
// and, without proxy, moves a public URL on `configuredPort` (0: cfg.Port)
// to the chosen port. Error "invalid public url: ...".
util::Result<config::Config> prepareServeRuntimeConfig(int configuredPort, config::Config cfg);

// Starts `srv` (built on `cfg`) and, in proxy mode, the managed proxy.
// A cancellation of ctx is returned as is (Is(util::ErrCanceled)); other
// failures as "server failed to start: ..." or "managed caddy error: ...".
// On failure the server has been shut down again.
util::Result<std::unique_ptr<serveRuntime>> startServerWithOptionalCaddy(
    const util::Context& ctx, server::Server& srv, const std::string& instance,
    const config::Config& cfg);

// Waits until host:port accepts a TCP connection (0.0.0.0 and "" probed on
// 127.0.0.1, :: on ::1), at most `limit`. Fails early when ctx ends (its
// error) or when `ended` delivers (the delivered error, or "service exited
// before becoming ready on <addr>"); at the limit, the last connection error
// or "timed out waiting for <addr>". `ended` may be null.
util::Error waitForLocalPort(const util::Context& ctx, const std::string& host, int port,
                             std::chrono::nanoseconds limit, const oneSlot<util::Error>* ended);

// Supervises a started runtime until the context ends, the proxy ends or
// the server ends, and shuts the server down gracefully (5 s). Nothing on
// an orderly end; otherwise "server shutdown error: ...", "server error:
// ...", "managed caddy error: ..." or "managed caddy exited unexpectedly".
util::Error waitForServerRuntime(const util::Context& ctx, server::Server& srv, serveRuntime& rt);

}  // namespace quorlant::cmd
