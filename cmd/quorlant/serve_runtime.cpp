/*
 * Starts an already built server, proves by TCP dials that its port accepts connections,
 * optionally starts and probes the managed proxy, and then supervises the pair until the context,
 * the server or the proxy ends. prepareServeRuntimeConfig runs first to settle the port and the
 * public URL. startServerWithOptionalCaddy then binds, runs the accept loop on a thread that puts
 * its result into the runtime's shared one-shot slot, and probes readiness with waitForLocalPort.
 * waitForServerRuntime watches that slot, the proxy's slot and the context. The serveRuntime
 * destructor shuts the server down and joins the accept thread if that has not happened yet, then
 * stops the proxy.
 */
#include "quorlant/serve_runtime.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/network.h"
#include "quorlant/files.h"
#include "quorlant/serve_settings.h"
#include "server/http_server.h"
#include "server/server.h"
#include "util/strings.h"

namespace quorlant::cmd {

using Clock = std::chrono::steady_clock;

namespace {

// Each shutdown gets a fresh context derived from Background and bounded by kShutdownTimeout, so
// it still has time to drain after the command's own context was cancelled.
util::Context shutdownContext() {
  return util::Context::WithTimeout(util::Context::Background(), kShutdownTimeout);
}

// hostLiteral supplies the brackets for IPv6 hosts: ("::1", 3815) gives "[::1]:3815".
std::string joinHostPort(const std::string& host, int port) {
  return config::hostLiteral(host) + ":" + std::to_string(port);
}

// One TCP connection attempt to host:port within `limit`.
util::Error dialOnce(const std::string& host, int port, std::chrono::milliseconds limit) {
  const std::string addr = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always the decimal port, so no service-name lookup is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return util::Error::Format("dial tcp %s: lookup %s: %s", addr.c_str(), host.c_str(),
                               gai_strerror(rc));
  }
  // One deadline covers every resolved address, so a later address only gets the time the earlier
  // ones left.
  const Clock::time_point deadline = Clock::now() + limit;
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      // A deadline already passed becomes a zero timeout, so poll only checks the socket once
      // instead of blocking.
      int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (n == 1) {
        // After a non-blocking connect, writability only means the attempt finished; SO_ERROR
        // tells whether it succeeded.
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        errno = soerr;
      } else {
        // Both poll timing out (0) and poll failing (-1) are reported as ETIMEDOUT.
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    // errno is saved before close, which could overwrite it.
    int err = errno;
    ::close(fd);
    // The socket is closed on success too: only reachability is being tested, and no connection is
    // kept.
    if (rc == 0) {
      ::freeaddrinfo(res);
      return util::Error();
    }
    lastErr = err;
  }
  ::freeaddrinfo(res);
  if (lastErr == ETIMEDOUT) return util::Error::Format("dial tcp %s: i/o timeout", addr.c_str());
  return util::Error::Format("dial tcp %s: connect: %s", addr.c_str(), errnoText(lastErr).c_str());
}

// The answer when the process behind the port has ended during the wait.
util::Error endedAnswer(const util::Context& ctx, const util::Error& delivered,
                        const std::string& addr) {
  // Cancellation wins over a delivered result, so a signal during startup reports the context's
  // error. Next comes the process's own error. An empty delivered error, a clean exit, gets a text
  // naming the address.
  if (ctx.Done()) return ctx.Err();
  if (delivered) return delivered;
  return util::Error::Format("service exited before becoming ready on %s", addr.c_str());
}

// The server's result once its task has ended: nothing for an orderly end.
util::Error serverResult(serveRuntime& rt) {
  // Blocks until the accept loop has put its result, then joins its thread. Success and
  // ErrServerClosed both count as an orderly end.
  util::Error res = rt.ServeErrCh->Wait();
  if (rt.serveTask.joinable()) rt.serveTask.join();
  if (res.ok() || res.Is(server::ErrServerClosed)) return util::Error();
  return util::Error::Wrap("server error", res);
}

}  // namespace

// Shutdown is only sent while the accept task is still joinable; after serverResult has joined it,
// the server has already ended. srv is a raw pointer, so the server must still be alive here.
serveRuntime::~serveRuntime() {
  if (serveTask.joinable()) {
    if (srv != nullptr) (void)srv->Shutdown(shutdownContext());
    serveTask.join();
  }
  if (Caddy) Caddy->Stop();
}

util::Result<config::Config> prepareServeRuntimeConfig(int configuredPort, config::Config cfg) {
  // requested is the port the public URL was written for: configuredPort when given, otherwise
  // cfg.Port.
  const int requested = configuredPort == 0 ? cfg.Port : configuredPort;
  const int chosen = server::FindAvailablePort(cfg.Host, cfg.Port);
  if (chosen != cfg.Port) {
    std::printf("Port %d in use, using %d\n", cfg.Port, chosen);
    std::fflush(stdout);
  }
  cfg.Port = chosen;
  if (cfg.Proxy.Mode.empty() && !cfg.PublicURL.empty()) {
    auto moved =
        rewriteConfiguredPublicURLPort(cfg.PublicURL, cfg.PublicOrigins, requested, chosen);
    if (!moved.ok()) return util::Error::Wrap("invalid public url", moved.error());
    if (moved->Changed) {
      cfg.PublicURL = moved->PublicURL;
      cfg.PublicOrigins = moved->PublicOrigins;
    }
  }
  return cfg;
}

util::Error waitForLocalPort(const util::Context& ctx, const std::string& host, int port,
                             std::chrono::nanoseconds limit, const oneSlot<util::Error>* ended) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string dialHost = host;
  // A wildcard bind address cannot be dialed, so the loopback address of the same family stands
  // in.
  if (dialHost.empty() || dialHost == "0.0.0.0")
    dialHost = "127.0.0.1";
  else if (dialHost == "::")
    dialHost = "::1";
  const std::string addr = joinHostPort(dialHost, port);

  util::Error last;
  bool tried = false;
  for (;;) {
    // The limit is checked before anything else. Once a dial has been tried, its error is returned
    // instead of the generic text; for example, a closed port reports "connection refused".
    if (Clock::now() >= deadline) {
      if (tried) return last;
      return util::Error::Format("timed out waiting for %s", addr.c_str());
    }
    if (ctx.Done()) return ctx.Err();
    if (ended) {
      if (auto r = ended->TryGet()) return endedAnswer(ctx, *r, addr);
    }
    // A dial started just before the deadline still gets its full kDialTimeout. The total wait can
    // therefore pass `limit` by about one dial and one pause.
    last = dialOnce(dialHost, port, kDialTimeout);
    tried = true;
    if (last.ok()) return util::Error();
    // Pause, but answer an end of the process at once.
    if (ended) {
      // WaitFor is the pause itself, so a process that ends during the pause is reported at once
      // instead of after another dial.
      if (auto r = ended->WaitFor(kDialPause)) return endedAnswer(ctx, *r, addr);
    } else {
      std::this_thread::sleep_for(kDialPause);
    }
    if (ctx.Done()) return ctx.Err();
  }
}

util::Result<std::unique_ptr<serveRuntime>> startServerWithOptionalCaddy(
    const util::Context& ctx, server::Server& srv, const std::string& instance,
    const config::Config& cfg) {
  auto rt = std::make_unique<serveRuntime>();
  rt->Cfg = cfg;
  rt->srv = &srv;

  // The socket is bound here, so a listen error is known at once and a
  // shutdown can never come before the listen; the accept loop runs as a task.
  if (util::Error err = srv.Listen()) {
    // The listen error is also put into the slot; no accept task is started in this case.
    rt->ServeErrCh->Put(err);
    return util::Error::Wrap("server failed to start", err);
  }
  // Port 0 lets the system choose. The bound port is read back so that the probe and the URLs use
  // the real port.
  if (rt->Cfg.Port == 0) rt->Cfg.Port = srv.Port();
  std::shared_ptr<oneSlot<util::Error>> ch = rt->ServeErrCh;
  // The thread holds its own shared_ptr to the slot, so the slot lives as long as the thread needs
  // it, independent of rt.
  rt->serveTask = std::thread([&srv, ch] { ch->Put(srv.Serve()); });

  auto shutdown = [&] {
    (void)srv.Shutdown(shutdownContext());
    // Destroying the runtime joins the accept thread and stops a proxy that was already started.
    rt.reset();  // waits for the accept loop
  };

  if (util::Error err = waitForLocalPort(ctx, rt->Cfg.Host, rt->Cfg.Port, kReadinessTimeout,
                                         rt->ServeErrCh.get())) {
    shutdown();
    // Cancellation and deadline errors go back unwrapped, so callers can still test them with Is.
    if (err.Is(util::ErrCanceled) || err.Is(util::ErrDeadlineExceeded)) return err;
    return util::Error::Wrap("server failed to start", err);
  }

  // The proxy is started only once the backend has accepted a connection.
  if (rt->Cfg.Proxy.Mode == "caddy") {
    auto caddy = startManagedCaddy(ctx, instance, rt->Cfg);
    if (!caddy.ok()) {
      shutdown();
      return util::Error::Wrap("managed caddy error", caddy.error());
    }
    rt->Caddy = std::move(*caddy);
    util::Result<int> port = publicURLPort(rt->Cfg.PublicURL);
    if (!port.ok()) {
      shutdown();
      return util::Error::Wrap("invalid public url", port.error());
    }
    if (util::Error err = waitForLocalPort(ctx, rt->Cfg.Proxy.BindHost, *port, kReadinessTimeout,
                                           rt->Caddy->errCh.get())) {
      shutdown();
      // Only cancellation is returned bare here; a deadline error is wrapped like the others.
      if (err.Is(util::ErrCanceled)) return err;
      return util::Error::Wrap("managed caddy error", err);
    }
  }

  // LocalURL keeps Cfg.Host as configured, wildcards included, whereas PublicURL goes through
  // browserURL.
  rt->LocalURL = "http://" + joinHostPort(rt->Cfg.Host, rt->Cfg.Port);
  rt->PublicURL = browserURL(rt->Cfg);
  return rt;
}

util::Error waitForServerRuntime(const util::Context& ctx, server::Server& srv, serveRuntime& rt) {
  // Neither the context nor the proxy can wake a waiter, so the wait looks
  // at them between short waits for the server's end.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  // Each round checks the context first, then the proxy, and then waits up to kPoll for the
  // server's result.
  for (;;) {
    if (ctx.Done()) {
      // The proxy is stopped before the backend, so it does not forward to a server that is
      // shutting down.
      if (rt.Caddy) rt.Caddy->Stop();
      util::Error err = srv.Shutdown(shutdownContext());
      // ErrServerClosed from Shutdown means the server was already closed, so it is not treated as
      // a shutdown failure.
      if (err && !err.Is(server::ErrServerClosed)) {
        return util::Error::Wrap("server shutdown error", err);
      }
      return serverResult(rt);
    }
    if (rt.Caddy) {
      if (auto res = rt.Caddy->errCh->TryGet()) {
        (void)srv.Shutdown(shutdownContext());
        // When the context has also ended, the server's result is the answer, as in an ordinary
        // signal shutdown.
        if (ctx.Done()) return serverResult(rt);
        (void)serverResult(rt);
        if (*res) return util::Error::Wrap("managed caddy error", *res);
        // A proxy exit without an error is still a failure, because the proxy should have kept
        // running.
        return util::Error::New("managed caddy exited unexpectedly");
      }
    }
    if (rt.ServeErrCh->WaitFor(kPoll)) {
      // The server ended on its own, so the proxy has nothing left to front and is stopped.
      if (rt.Caddy) rt.Caddy->Stop();
      return serverResult(rt);
    }
  }
}

}  // namespace quorlant::cmd
