/*
 * Runs the serve command and provides startup helpers that other commands reuse. runServe loads
 * and validates the configuration, takes a startup lock on the data directory, opens the archive
 * and runs the first sync. It then starts the watcher and periodic sync drivers, starts the HTTP
 * server and records a state file for the running port. Everything acquired is held in a
 * serveResources value whose release undoes it in reverse order, both at the normal end and on the
 * early returns after cancellation. The signal context is the parent of every later context, so a
 * signal reaches the sync, the server and the final wait.
 */
#include "quorlant/serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "config/flags.h"
#include "config/quorlant.h"
#include "config/network.h"
#include "parser/agents.h"
#include "quorlant/build_stamps.h"
#include "quorlant/fatal.h"
#include "quorlant/files.h"
#include "quorlant/logfile.h"
#include "quorlant/serve_runtime.h"
#include "quorlant/serve_settings.h"
#include "quorlant/signals.h"
#include "quorlant/sync_drivers.h"
#include "insight/skills.h"
#include "server/instance.h"
#include "server/server.h"
#include "sync/engine.h"
#include "util/log.h"
#include "util/time.h"
#include "webui/built_assets.h"

namespace quorlant::cmd {

using Clock = std::chrono::steady_clock;

namespace {

// Shared head of the usage text, printed both for -h and for a rejected command line.
constexpr const char* kServeUsageHead = "Usage: quorlant [serve] [flags]\n\nFlags:\n";

// Releases what serve acquired, in reverse order, on every normal way out.
struct serveResources {
  // dataDir locates the startup lock and the state file; release uses it even when nothing else
  // was acquired.
  std::string dataDir;
  std::unique_ptr<signalContext> signals;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<sync::Engine> engine;
  util::Context bgCtx;  // background passes; cancelled first
  std::function<void()> stopWatcher;
  std::unique_ptr<periodicTask> periodic;
  std::unique_ptr<periodicTask> poll;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<serveRuntime> runtime;
  int statePort = 0;  // state file written for this port
  // stateWritten guards the state file removal, so release deletes only a file this process wrote.
  bool stateWritten = false;
  // released makes release run once: runServe calls it explicitly and the destructor calls it
  // again.
  bool released = false;

  ~serveResources() { release(); }

  // Background work is cancelled and the drivers stopped before the objects they use are
  // destroyed. The server goes before the engine and database its handlers hold. The startup lock
  // is removed last, after the archive is closed.
  void release() {
    if (released) return;
    released = true;
    if (stateWritten) server::RemoveStateFile(dataDir, statePort);
    stateWritten = false;
    // A running background pass is cancelled rather than waited for.
    bgCtx.Cancel();
    if (stopWatcher) stopWatcher();
    stopWatcher = nullptr;
    if (poll) poll->Stop();
    if (periodic) periodic->Stop();
    if (signals) signals->Restore();
    runtime.reset();
    srv.reset();  // its handlers use the engine and the database
    poll.reset();
    periodic.reset();
    engine.reset();
    if (database) (void)database->Close();
    database.reset();
    server::RemoveStartupLock(dataDir);
  }
};

}  // namespace

// A flag error ends the process before any configuration is read: -h prints only the usage with
// status 0, and any other error prints its message and the usage with status 2.
config::Config mustLoadConfig(const std::vector<std::string>& args) {
  config::FlagSet fs("quorlant");
  config::RegisterServeFlags(fs);
  if (util::Error err = fs.Parse(args)) {
    if (err.Is(config::ErrHelp)) {
      std::fprintf(stderr, "%s%s", kServeUsageHead, fs.Defaults().c_str());
      exitNow(0);
    }
    std::fprintf(stderr, "%s\n%s%s", err.message().c_str(), kServeUsageHead, fs.Defaults().c_str());
    exitNow(2);
  }
  util::Result<config::Config> cfg = config::Load(&fs);
  if (!cfg.ok()) logFatalf("loading config: %s", cfg.error().message().c_str());
  // The data directory is created with mode 0700; warnExposedDataDir reports a directory whose
  // mode is looser.
  if (util::Error err = mkdirAll(cfg->DataDir, 0700)) {
    logFatalf("creating data dir: %s", err.message().c_str());
  }
  return std::move(*cfg);
}

// Decodes four characters at a time into a 24-bit value. "TWE=" has one pad, so data is 3 and v =
// 19<<18 | 22<<12 | 4<<6 = 0x4D6100, yielding the bytes 0x4D and 0x61. Empty input yields an empty
// string.
util::Result<std::string> decodeStdBase64(const std::string& text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t at) {
    return util::Error::Format("illegal base64 data at input byte %zu", at);
  };
  std::string out;
  const size_t n = text.size();
  for (size_t i = 0; i < n; i += 4) {
    // A length that is not a multiple of four is reported at the input's length, so five
    // characters fail at byte 5.
    if (i + 4 > n) return bad(n);  // an incomplete final group
    // Padding: "xx==" or "xxx=", only in the last group.
    size_t data = 4;
    // A '=' in the third position without one in the fourth is not padding; the loop then meets it
    // as a data character and fails at that position.
    if (text[i + 3] == '=') data = text[i + 2] == '=' ? 2 : 3;
    // Padding in any group but the last is reported at the position of its first '='.
    if (data < 4 && i + 4 != n) return bad(i + data);
    uint32_t v = 0;
    for (size_t k = 0; k < data; ++k) {
      int d = val(text[i + k]);
      if (d < 0) return bad(i + k);
      // The first character fills bits 18 to 23 and each later one the six bits below, so the
      // output bytes are read from the top down.
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (data >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (data == 4) out += static_cast<char>(v & 0xff);
  }
  return out;
}

std::unique_ptr<db::DB> mustOpenDB(const config::Config& cfg) {
  util::Result<std::unique_ptr<db::DB>> opened = db::DB::Open(cfg.DBPath);
  if (!opened.ok()) fatal("opening database: %s", opened.error().message().c_str());
  std::unique_ptr<db::DB> database = std::move(*opened);
  // The secret is decoded and installed only when one is configured; a secret that is not strict
  // base64 ends the process.
  if (!cfg.CursorSecret.empty()) {
    util::Result<std::string> key = decodeStdBase64(cfg.CursorSecret);
    if (!key.ok()) fatal("invalid cursor secret: %s", key.error().message().c_str());
    database->SetCursorSecret(*key);
  }
  return database;
}

void warnMissingDirs(const std::vector<std::string>& dirs, const std::string& label) {
  for (const std::string& dir : dirs) {
    struct stat st {};
    // stat follows symbolic links, so a link to an existing directory counts as present; errno is
    // saved before fprintf can change it.
    if (::stat(dir.c_str(), &st) == 0) continue;
    int err = errno;
    if (err == ENOENT) {
      std::fprintf(stderr, "warning: %s directory not found: %s\n", label.c_str(), dir.c_str());
    } else {
      std::fprintf(stderr, "warning: %s directory inaccessible: %s\n", label.c_str(),
                   pathError("stat", dir, err).message().c_str());
    }
  }
  std::fflush(stderr);
}

void warnConfiguredAgentDirs(const config::Config& cfg) {
  for (const parser::AgentDef& def : parser::Registry()) {
    // Only directories the user set explicitly are checked, so defaults for agents that are not
    // installed raise no warning.
    if (!cfg.IsUserConfigured(def.Type)) continue;
    auto it = cfg.AgentDirs.find(def.Type);
    if (it == cfg.AgentDirs.end()) continue;
    warnMissingDirs(it->second, def.Type.str());
  }
}

void warnExposedDataDir(const std::string& dataDir) {
  struct stat st {};
  if (::stat(dataDir.c_str(), &st) != 0) return;
  // The 0066 mask selects read and write for group and others; execute bits alone never warn, so
  // 0711 passes while 0755 warns (0755 & 0066 = 0044). A directory that cannot be examined is
  // passed over silently.
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 0066) == 0) return;
  util::Warnf("data directory %s can be read or written by other users (mode %04o); "
              "restrict it with: chmod 700 %s",
              dataDir.c_str(), mode, dataDir.c_str());
}

void removeResyncLeftovers(const std::string& dbPath) {
  // Under the archive's exclusive lock: while another process has the
  // archive open the files may be its resync in progress.
  if (util::Error err = db::RemoveResyncLeftovers(dbPath)) {
    util::Logf("keeping resync leftovers: %s", err.message().c_str());
  }
}

void applyRemoteAccessHost(config::Config& cfg) {
  if (cfg.RemoteAccess && !cfg.HostExplicit && cfg.Host == "127.0.0.1") cfg.Host = "0.0.0.0";
}

void runServe(const std::vector<std::string>& args) {
  const Clock::time_point start = Clock::now();
  config::Config cfg = mustLoadConfig(args);
  warnExposedDataDir(cfg.DataDir);
  setupLogFile(cfg.DataDir);
  // The host rewrite for remote access comes before validation, so that the
  // proxy rules judge the address the backend will really listen on.
  applyRemoteAccessHost(cfg);
  if (util::Error err = validateServeConfig(cfg)) {
    fatal("invalid serve config: %s", err.message().c_str());
  }

  serveResources res;
  res.dataDir = cfg.DataDir;
  // The startup lock is written before the archive is opened and stays until the state file below
  // is written, or until release.
  server::WriteStartupLock(cfg.DataDir);

  // An unreadable quorlant.toml is the user's to repair: the built-in skills
  // are then only added in memory and the server refuses skill writes.
  config::QuorlantConfig quorlant;
  // quorlantErr stays ok when quorlant.toml loads; EnsureDefaults uses that to decide whether it
  // may write the file, and the server receives the error itself.
  util::Error quorlantErr;
  if (auto loaded = config::LoadQuorlant(cfg.DataDir); loaded.ok()) {
    quorlant = std::move(*loaded);
  } else {
    quorlantErr = loaded.error();
    util::Logf("warning: loading quorlant.toml: %s", quorlantErr.message().c_str());
  }
  if (auto ensured = insight::EnsureDefaults(cfg.DataDir, quorlant, quorlantErr.ok());
      !ensured.ok()) {
    util::Logf("warning: ensuring default skills: %s", ensured.error().message().c_str());
  }

  res.database = mustOpenDB(cfg);
  warnConfiguredAgentDirs(cfg);
  removeResyncLeftovers(cfg.DBPath);

  // ctx is cancelled by the installed signal handling; bgCtx derives from it, so background passes
  // stop on a signal as well as on release.
  res.signals = signalContext::Install(util::Context::Background());
  const util::Context& ctx = res.signals->ctx();
  res.bgCtx = util::Context::WithCancel(ctx);

  res.engine = sync::NewEngine(res.database.get(), cfg.AgentDirs, "local",
                               cfg.ResultContentBlockedCategories);
  // The first sync's result is discarded; a full resync takes its place when the database asks for
  // one.
  if (res.database->NeedsResync()) {
    (void)runInitialResync(ctx, *res.engine);
  } else {
    (void)runInitialSync(ctx, *res.engine);
  }
  // A signal during the first sync ends serve here, before any driver or server exists; release
  // then undoes only the lock, the database and the signal handling.
  if (ctx.Done()) {
    res.release();
    return;
  }

  fileWatcherHandle watcher = startFileWatcher(*res.engine, cfg, res.bgCtx);
  res.stopWatcher = watcher.stop;
  res.periodic = startPeriodicSync(*res.engine, res.bgCtx);
  // Polling starts only when the watcher reports directories it could not watch.
  if (!watcher.unwatched.empty()) res.poll = startUnwatchedPoll(*res.engine, res.bgCtx);

  // Behind the proxy every client arrives from loopback, so the server asks
  // everyone for the token: there must be one.
  if (cfg.RemoteAccess || !cfg.Proxy.Mode.empty()) {
    if (util::Error err = cfg.EnsureAuthToken()) {
      logFatalf("Failed to generate auth token: %s", err.message().c_str());
    }
    std::printf("Remote access enabled; the bearer token is stored under auth_token in %s\n",
                config::joinPath(cfg.DataDir, "config.toml").c_str());
    std::fflush(stdout);
    if (std::string weak = authTokenWarning(cfg); !weak.empty()) util::Warnf("%s", weak.c_str());
  }

  // From here on the server and proxy use prepared, not cfg.
  util::Result<config::Config> prepared = prepareServeRuntimeConfig(cfg.Port, cfg);
  if (!prepared.ok()) fatal("%s", prepared.error().message().c_str());

  server::VersionInfo version{Version(), Commit(), BuildDate(), false};
  res.srv = server::Server::New(
      *prepared, res.database.get(), res.engine.get(),
      {server::WithVersion(version), server::WithDataDir(cfg.DataDir),
       server::WithQuorlant(std::move(quorlant)), server::WithQuorlantLoadError(quorlantErr),
       server::WithBaseContext(ctx), server::WithWebAssets(webui::BuiltAssets())});
  auto started = startServerWithOptionalCaddy(ctx, *res.srv, "serve", *prepared);
  if (!started.ok()) {
    // Cancellation while starting is a normal end rather than a fatal error.
    if (started.error().Is(util::ErrCanceled)) {
      res.release();
      return;
    }
    fatal("%s", started.error().message().c_str());
  }
  res.runtime = std::move(*started);
  // running is the configuration the runtime actually started with, so its port, not cfg.Port,
  // names the state file.
  const config::Config& running = res.runtime->Cfg;

  util::Result<std::string> state =
      server::WriteStateFile(running.DataDir, running.Host, running.Port, Version());
  if (!state.ok()) {
    util::Logf("warning: could not write state file: %s (keeping startup lock as fallback)",
               state.error().message().c_str());
  } else {
    res.stateWritten = true;
    res.statePort = running.Port;
    // The startup lock is dropped only once the state file exists; if the write fails, the lock
    // remains as the record of a live server.
    server::RemoveStartupLock(running.DataDir);
  }

  const std::string elapsed = util::FormatElapsed(Clock::now() - start);
  // One URL is printed when the public address equals the local one, and both otherwise.
  if (res.runtime->PublicURL == res.runtime->LocalURL) {
    std::printf("quorlant %s listening at %s (started in %s)\n", Version().c_str(),
                res.runtime->LocalURL.c_str(), elapsed.c_str());
  } else {
    std::printf("quorlant %s backend at %s, public at %s (started in %s)\n", Version().c_str(),
                res.runtime->LocalURL.c_str(), res.runtime->PublicURL.c_str(), elapsed.c_str());
  }
  std::fflush(stdout);

  // An error from the wait is fatal; any other return leads to the ordered release.
  if (util::Error err = waitForServerRuntime(ctx, *res.srv, *res.runtime)) {
    fatal("%s", err.message().c_str());
  }
  res.release();
}

}  // namespace quorlant::cmd
