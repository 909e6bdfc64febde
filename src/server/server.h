// Server: the local HTTP server of the command-line program.
//
// One Server is built per run of `serve` (local archive and sync engine) or
// `pg serve` (read-only store, no engine). It owns the route table of the
// JSON API under /api/v1 and the catch-all route of the web UI; every
// endpoint handler is a method. Requests pass the pipeline built by Handler
// (base path, security headers, access control, Host and Origin checks,
// CORS, request log) before the router; timed routes also run under the
// configured time limit (Config::WriteTimeout, read once in New).
//
//   auto srv = server::Server::New(cfg, &store, &engine,
//                                  {server::WithVersion(v), server::WithDataDir(dir)});
//   std::thread t([&] { result = srv->ListenAndServe(); });   // ErrServerClosed at the end
//   ...
//   srv->Shutdown(util::Context::WithTimeout(util::Context(), 5s));
//
// Thread safety: `mu` guards the configuration copy and the running HTTP
// server; handlers run concurrently, one thread per connection. Shutdown is
// safe from any thread, also before ListenAndServe. The store and the engine
// must outlive the Server; they do their own locking.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/quorlant.h"
#include "insight/generate.h"
#include "server/gist.h"
#include "server/http.h"
#include "server/router.h"
#include "server/session_monitor.h"
#include "util/context.h"
#include "util/error.h"

namespace quorlant::store {
class Store;
}
namespace quorlant::sync {
class Engine;
}

namespace quorlant::server {

class HttpServer;
class WebAssets;
struct resolvedProject;

// The answer of GET /api/v1/version.
struct VersionInfo {
  std::string Version;    // "version"
  std::string Commit;     // "commit"
  std::string BuildDate;  // "build_date"
  bool ReadOnly = false;  // "read_only", written only when true
};
nlohmann::ordered_json ToJSON(const VersionInfo& v);

class Server;
// Sets fields of the Server under construction; applied in order by New.
using Option = std::function<void(Server&)>;
Option WithVersion(VersionInfo v);
Option WithDataDir(std::string dir);
Option WithBaseContext(util::Context ctx);
// Every trailing "/" is removed, so "/" and "" both mean no base path.
Option WithBasePath(std::string path);
// The web UI's files (default: EmbeddedWebAssets()). Must outlive the Server.
Option WithWebAssets(const WebAssets* assets);
// The intervals of the live session watch (default: 1.5 s poll, sync 5 s
// after a change was first seen, 30 s heartbeat).
Option WithWatchTimings(WatchTimings timings);
// Replaces the engine's single-session sync that the live watch runs (only
// used when an engine is present).
Option WithSessionSyncFunc(std::function<util::Error(const std::string& id)> fn);
// The GitHub addresses that publishing and the token check call (default:
// GitHub's own).
Option WithGithubEndpoints(GithubEndpoints endpoints);
// The insight settings loaded from quorlant.toml (skills and their order).
Option WithQuorlant(config::QuorlantConfig q);
// quorlant.toml exists but could not be loaded: the skill library is then
// read-only, so that the user's file is never replaced by what little the
// server holds.
Option WithQuorlantLoadError(util::Error err);
// Replaces the runner of the agents' tools (default: insight::GenerateStream).
Option WithGenerateStreamFunc(insight::GenerateStreamFunc fn);

// Replacements for the account login's outside calls; an empty field means
// the identity provider's own address, the real Claude Code settings writer
// or a real wait between token requests.
struct AccountLoginHooks {
  std::string deviceAuthURL;
  std::string tokenURL;
  std::function<util::Error(const std::string& url, const std::string& key)> writeClaudeSettings;
  std::function<util::Error(const util::Context&, std::chrono::nanoseconds)> wait;
};
Option WithAccountLoginHooks(AccountLoginHooks hooks);

class Server {
 public:
  // `store` is required; `engine` is null when serving read-only.
  static std::unique_ptr<Server> New(config::Config cfg, store::Store* store, sync::Engine* engine,
                                     std::vector<Option> options = {});
  // Closes the HTTP server if it still runs and waits for its threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router wrapped in the request pipeline, built from the configuration
  // held now.
  server::Handler Handler();

  // Listen, then Serve. Returns the listen error at once, else serves until
  // Shutdown and returns ErrServerClosed.
  util::Error ListenAndServe();
  // Opens the listening socket on the configured host and port (0 picks a
  // free port), builds the pipeline and logs "Starting server at http://%s".
  util::Error Listen();
  // Accepts and serves connections until Shutdown; returns ErrServerClosed.
  util::Error Serve();
  // Graceful shutdown within ctx (see HttpServer::Shutdown); success when the
  // server never started.
  util::Error Shutdown(const util::Context& ctx);
  // The port listened on; 0 before Listen.
  int Port() const;
  // Live watches whose monitor is still running.
  int ActiveWatches() const { return activeWatches.load(); }

  // The configured GitHub token, read under the read lock.
  std::string githubToken() const;

  // True when the token may be put into an answer to `r`: a loopback peer,
  // and neither a proxy nor a public URL configured (behind a proxy every
  // client looks local).
  bool mayRevealToken(const Request& r) const;

 private:
  friend Option WithVersion(VersionInfo v);
  friend Option WithDataDir(std::string dir);
  friend Option WithBaseContext(util::Context ctx);
  friend Option WithBasePath(std::string path);
  friend Option WithWebAssets(const WebAssets* assets);
  friend Option WithWatchTimings(WatchTimings timings);
  friend Option WithSessionSyncFunc(std::function<util::Error(const std::string& id)> fn);
  friend Option WithGithubEndpoints(GithubEndpoints endpoints);
  friend Option WithQuorlant(config::QuorlantConfig q);
  friend Option WithQuorlantLoadError(util::Error err);
  friend Option WithGenerateStreamFunc(insight::GenerateStreamFunc fn);
  friend Option WithAccountLoginHooks(AccountLoginHooks hooks);
  friend struct Pipeline;

  Server() = default;
  void routes();
  server::Handler withTimeout(server::Handler h) const;
  // What the live watch's monitor reads and runs.
  monitorDeps watchDeps() const;
  // POST sync and resync: one pass inside the request.
  void runSyncPass(ResponseWriter& w, Request& r, bool resync);
  // The projects whose directories exist on this machine, each directory once:
  // the archive's first, then Claude Code's project folders.
  std::vector<resolvedProject> resolveProjects(const Request& r);

  // ---- handlers (one per route) ----
  void handleGetVersion(ResponseWriter& w, Request& r);
  void handleSPA(ResponseWriter& w, Request& r);
  void serveIndexWithBase(ResponseWriter& w, Request& r);

  void handleListSessions(ResponseWriter& w, Request& r);
  void handleGetSession(ResponseWriter& w, Request& r);
  void handleGetMessages(ResponseWriter& w, Request& r);
  void handleGetChildSessions(ResponseWriter& w, Request& r);
  void handleGetSessionActivity(ResponseWriter& w, Request& r);
  void handleSearchSession(ResponseWriter& w, Request& r);
  void handleSearch(ResponseWriter& w, Request& r);
  void handleRenameSession(ResponseWriter& w, Request& r);
  void handleDeleteSession(ResponseWriter& w, Request& r);
  void handleRestoreSession(ResponseWriter& w, Request& r);
  void handlePermanentDeleteSession(ResponseWriter& w, Request& r);
  void handleListTrash(ResponseWriter& w, Request& r);
  void handleEmptyTrash(ResponseWriter& w, Request& r);
  void handleListStarred(ResponseWriter& w, Request& r);
  void handleStarSession(ResponseWriter& w, Request& r);
  void handleUnstarSession(ResponseWriter& w, Request& r);
  void handleBulkStar(ResponseWriter& w, Request& r);
  void handleListPins(ResponseWriter& w, Request& r);
  void handleListSessionPins(ResponseWriter& w, Request& r);
  void handlePinMessage(ResponseWriter& w, Request& r);
  void handleUnpinMessage(ResponseWriter& w, Request& r);
  void handleWatchSession(ResponseWriter& w, Request& r);
  void handleTriggerSync(ResponseWriter& w, Request& r);
  void handleTriggerResync(ResponseWriter& w, Request& r);
  void handleSyncStatus(ResponseWriter& w, Request& r);
  void handleListProjects(ResponseWriter& w, Request& r);
  void handleListMachines(ResponseWriter& w, Request& r);
  void handleListAgents(ResponseWriter& w, Request& r);
  void handleGetStats(ResponseWriter& w, Request& r);
  void handleAnalyticsSummary(ResponseWriter& w, Request& r);
  void handleAnalyticsActivity(ResponseWriter& w, Request& r);
  void handleAnalyticsHeatmap(ResponseWriter& w, Request& r);
  void handleAnalyticsProjects(ResponseWriter& w, Request& r);
  void handleAnalyticsHourOfWeek(ResponseWriter& w, Request& r);
  void handleAnalyticsSessionShape(ResponseWriter& w, Request& r);
  void handleAnalyticsVelocity(ResponseWriter& w, Request& r);
  void handleAnalyticsTools(ResponseWriter& w, Request& r);
  void handleAnalyticsTopSessions(ResponseWriter& w, Request& r);
  void handleUploadSession(ResponseWriter& w, Request& r);
  void handleImportClaudeAI(ResponseWriter& w, Request& r);
  void handleImportChatGPT(ResponseWriter& w, Request& r);
  void handleGetAsset(ResponseWriter& w, Request& r);
  void handleExportSession(ResponseWriter& w, Request& r);
  void handlePublishSession(ResponseWriter& w, Request& r);
  void handleGetGithubConfig(ResponseWriter& w, Request& r);
  void handleSetGithubConfig(ResponseWriter& w, Request& r);
  void handleResumeSession(ResponseWriter& w, Request& r);
  void handleGetTerminalConfig(ResponseWriter& w, Request& r);
  void handleSetTerminalConfig(ResponseWriter& w, Request& r);
  void handleListOpeners(ResponseWriter& w, Request& r);
  void handleGetSessionDir(ResponseWriter& w, Request& r);
  void handleOpenSession(ResponseWriter& w, Request& r);
  void handleListArtifacts(ResponseWriter& w, Request& r);
  void handleGetArtifactContent(ResponseWriter& w, Request& r);
  void handleListConfigFiles(ResponseWriter& w, Request& r);
  void handleGetSettings(ResponseWriter& w, Request& r);
  void handleUpdateSettings(ResponseWriter& w, Request& r);
  void handleAccountStatus(ResponseWriter& w, Request& r);
  void handleAccountLogin(ResponseWriter& w, Request& r);
  void handleAccountLogout(ResponseWriter& w, Request& r);
  void handleCheckUpdate(ResponseWriter& w, Request& r);
  void handleListInsights(ResponseWriter& w, Request& r);
  void handleGetInsight(ResponseWriter& w, Request& r);
  void handleDeleteInsight(ResponseWriter& w, Request& r);
  void handleGenerateInsight(ResponseWriter& w, Request& r);
  void handleListSkills(ResponseWriter& w, Request& r);
  void handlePreviewSkill(ResponseWriter& w, Request& r);
  void handleResetSkillDefaults(ResponseWriter& w, Request& r);
  void handleGetSkill(ResponseWriter& w, Request& r);
  void handleSaveSkill(ResponseWriter& w, Request& r);
  void handleDeleteSkill(ResponseWriter& w, Request& r);

  // ---- state ----
  // Guards cfg and httpSrv while the server runs.
  mutable std::shared_mutex mu;
  config::Config cfg;
  store::Store* db = nullptr;
  sync::Engine* engine = nullptr;  // absent when serving read-only
  Router mux;
  std::unique_ptr<HttpServer> httpSrv;
  VersionInfo version;
  std::string dataDir;
  std::optional<util::Context> baseCtx;
  const WebAssets* spaFS = nullptr;
  std::string basePath;
  std::atomic<bool> loginInProgress{false};
  AccountLoginHooks loginHooks;
  WatchTimings watchTimings;
  std::function<util::Error(const std::string& id)> syncSessionFn;  // null: the engine's
  std::atomic<int> activeWatches{0};
  GithubEndpoints github;
  // Insight settings and skill list, guarded by mu.
  config::QuorlantConfig quorlant;
  util::Error quorlantLoadErr;  // set: skill writes are refused
  insight::GenerateStreamFunc generateStreamFunc;
  // True when the skill list holds `type` (read lock).
  bool validInsightType(const std::string& type) const;
  // A copy of the skill list taken under the read lock.
  std::vector<config::SkillDef> skillDefs() const;
};

// The first port from start to start+99 on which host accepts a listener;
// start when none does.
int FindAvailablePort(const std::string& host, int start);

}  // namespace quorlant::server
