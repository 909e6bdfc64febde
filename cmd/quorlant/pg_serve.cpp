#include "quorlant/pg_serve.h"

#include <cstdio>
#include <memory>

#include "config/flags.h"
#include "config/network.h"
#include "postgres/schema.h"
#include "postgres/store.h"
#include "quorlant/build_stamps.h"
#include "quorlant/fatal.h"
#include "quorlant/files.h"
#include "quorlant/logfile.h"
#include "quorlant/pg_command.h"
#include "quorlant/serve.h"
#include "quorlant/serve_runtime.h"
#include "quorlant/serve_settings.h"
#include "quorlant/signals.h"
#include "server/server.h"
#include "util/log.h"
#include "util/strings.h"
#include "webui/built_assets.h"

namespace quorlant::cmd {
namespace {

constexpr const char* kInstanceName = "pg-serve";

// Released in reverse order on every normal way out; after fatal nothing
// is, the end of the process releases the pool.
struct pgServeResources {
  std::unique_ptr<postgres::Store> store;
  std::unique_ptr<signalContext> signals;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<serveRuntime> runtime;

  ~pgServeResources() { release(); }

  void release() {
    if (signals) signals->Restore();
    runtime.reset();
    srv.reset();  // its handlers use the store
    if (store) (void)store->Close();
    store.reset();
  }
};

}  // namespace

util::Result<pgServeConfig> loadPGServeConfig(const std::vector<std::string>& args) {
  config::FlagSet fs("pg serve");
  std::string* basePath =
      fs.String("base-path", "", "URL prefix for reverse-proxy subpath (e.g. /quorlant)");
  config::RegisterServeFlags(fs);
  if (util::Error err = fs.Parse(args)) {
    if (!err.Is(config::ErrHelp)) std::fprintf(stderr, "%s\n", err.message().c_str());
    std::fprintf(stderr, "%s", fs.Usage().c_str());
    return util::Error::Wrap("parsing flags", err);
  }
  // The server only answers paths that begin with the base path, and every
  // request path begins with "/": without one, nothing would be reachable.
  if (!basePath->empty() && (*basePath)[0] != '/') {
    return util::Error::Format("invalid base path %s: it must begin with / (for example /quorlant)",
                               util::Quote(*basePath).c_str());
  }
  util::Result<config::Config> cfg = config::LoadPGServe(&fs);
  if (!cfg.ok()) return util::Error::Wrap("loading config", cfg.error());
  // Owner-only like every other command's: it holds config.toml's secrets.
  if (util::Error err = mkdirAll(cfg->DataDir, 0700)) {
    return util::Error::Wrap("creating data dir", err);
  }
  return pgServeConfig{*basePath, std::move(*cfg)};
}

void runPGServe(const std::vector<std::string>& args) {
  util::Result<pgServeConfig> loaded = loadPGServeConfig(args);
  if (!loaded.ok()) logFatalf("%s", loaded.error().message().c_str());
  const std::string basePath = loaded->BasePath;
  config::Config cfg = std::move(loaded->Cfg);
  setupLogFile(cfg.DataDir);
  requireAuth(cfg);

  // Remote access follows the host alone. Behind the managed proxy every
  // client arrives from loopback and the server asks all of them for the
  // token, so that mode needs one as well.
  cfg.RemoteAccess = !isLoopbackHost(cfg.Host);
  if (cfg.RemoteAccess || !cfg.Proxy.Mode.empty()) {
    if (util::Error err = cfg.EnsureAuthToken()) {
      fatal("pg serve: generating auth token: %s", err.message().c_str());
    }
  }
  if (util::Error err = validateServeConfig(cfg)) {
    fatal("invalid serve config: %s", err.message().c_str());
  }
  config::ResolvedPG pg = mustResolvePG(cfg, "pg serve");

  pgServeResources res;
  util::Result<std::unique_ptr<postgres::Store>> opened =
      postgres::Store::NewStore(pg.URL, pg.Schema, pg.AllowInsecure);
  if (!opened.ok()) fatal("pg serve: %s", opened.error().message().c_str());
  res.store = std::move(*opened);
  // The same key as serve's on this machine: list cursors survive a restart
  // and either server accepts the other's.
  if (!cfg.CursorSecret.empty()) {
    util::Result<std::string> key = decodeStdBase64(cfg.CursorSecret);
    if (!key.ok()) fatal("invalid cursor secret: %s", key.error().message().c_str());
    res.store->SetCursorSecret(*key);
  }

  res.signals = signalContext::Install(util::Context::Background());
  const util::Context& ctx = res.signals->ctx();

  // Another machine's newer program may own the schema; what matters is
  // that the columns the store reads are there.
  if (util::Error err = postgres::EnsureSchema(ctx, res.store->DB(), pg.Schema)) {
    util::Logf("pg serve: auto-migrate: %s (continuing)", err.message().c_str());
  }
  if (util::Error err = postgres::CheckSchemaCompat(ctx, res.store->DB())) {
    fatal(
        "pg serve: schema incompatible: %s\nDrop and recreate the PG schema, then run "
        "'quorlant pg push --full' to repopulate.",
        err.message().c_str());
  }

  util::Result<config::Config> prepared = prepareServeRuntimeConfig(cfg.Port, cfg);
  if (!prepared.ok()) fatal("pg serve: %s", prepared.error().message().c_str());

  std::vector<server::Option> options = {
      server::WithVersion(server::VersionInfo{Version(), Commit(), BuildDate(), true}),
      server::WithBaseContext(ctx)};
  if (!basePath.empty()) options.push_back(server::WithBasePath(basePath));
  options.push_back(server::WithWebAssets(webui::BuiltAssets()));
  res.srv = server::Server::New(*prepared, res.store.get(), nullptr, std::move(options));

  auto started = startServerWithOptionalCaddy(ctx, *res.srv, kInstanceName, *prepared);
  if (!started.ok()) {
    if (started.error().Is(util::ErrCanceled)) {
      res.release();
      return;
    }
    fatal("pg serve: %s", started.error().message().c_str());
  }
  res.runtime = std::move(*started);

  const config::Config& running = res.runtime->Cfg;
  if (!running.AuthToken.empty() && (running.RemoteAccess || !running.Proxy.Mode.empty())) {
    std::printf(
        "Requests from other machines need the bearer token stored under auth_token in %s\n",
        config::joinPath(running.DataDir, "config.toml").c_str());
    if (std::string weak = authTokenWarning(running); !weak.empty())
      util::Warnf("%s", weak.c_str());
  }
  if (res.runtime->PublicURL == res.runtime->LocalURL) {
    std::printf("quorlant %s (pg read-only) at %s\n", Version().c_str(),
                res.runtime->LocalURL.c_str());
  } else {
    std::printf("quorlant %s (pg read-only) backend at %s, public at %s\n", Version().c_str(),
                res.runtime->LocalURL.c_str(), res.runtime->PublicURL.c_str());
  }
  std::fflush(stdout);

  if (util::Error err = waitForServerRuntime(ctx, *res.srv, *res.runtime)) {
    fatal("pg serve: %s", err.message().c_str());
  }
  res.release();
}

}  // namespace quorlant::cmd
