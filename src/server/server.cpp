/*
 * Assembles the HTTP server. Options configure a Server, New installs defaults and registers every
 * API route on its router, and Listen, Serve and Shutdown drive the underlying HttpServer. New
 * applies defaults first, then each Option in order, so options override defaults and a later
 * option overrides an earlier one that sets the same field. Serve works only after a successful
 * Listen. The shared mutex mu guards cfg and httpSrv across threads.
 */
#include "server/server.h"

#include <unistd.h>

#include <cstdlib>

#include <mutex>
#include <nlohmann/json.hpp>

#include "server/http_server.h"
#include "server/pipeline.h"
#include "server/respond.h"
#include "server/web_assets.h"
#include "util/log.h"

namespace quorlant::server {

// ordered_json keeps keys in insertion order: version, commit, build_date, then read_only, which
// appears only when true.
nlohmann::ordered_json ToJSON(const VersionInfo& v) {
  nlohmann::ordered_json j;
  j["version"] = v.Version;
  j["commit"] = v.Commit;
  j["build_date"] = v.BuildDate;
  if (v.ReadOnly) j["read_only"] = true;
  return j;
}

// Each Option captures its value and sets one field only when New applies it to the Server.
Option WithVersion(VersionInfo v) {
  return [v = std::move(v)](Server& s) { s.version = v; };
}

Option WithDataDir(std::string dir) {
  return [dir = std::move(dir)](Server& s) { s.dataDir = dir; };
}

Option WithBaseContext(util::Context ctx) {
  return [ctx](Server& s) { s.baseCtx = ctx; };
}

// Trailing slashes are trimmed once, when the option is made: "/app//" becomes "/app" and "/"
// becomes "".
Option WithBasePath(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return [path = std::move(path)](Server& s) { s.basePath = path; };
}

Option WithWebAssets(const WebAssets* assets) {
  return [assets](Server& s) { s.spaFS = assets; };
}

Option WithWatchTimings(WatchTimings timings) {
  return [timings](Server& s) { s.watchTimings = timings; };
}

Option WithSessionSyncFunc(std::function<util::Error(const std::string& id)> fn) {
  return [fn = std::move(fn)](Server& s) { s.syncSessionFn = fn; };
}

Option WithGithubEndpoints(GithubEndpoints endpoints) {
  return [endpoints = std::move(endpoints)](Server& s) { s.github = endpoints; };
}

std::unique_ptr<Server> Server::New(config::Config cfg, store::Store* store, sync::Engine* engine,
                                    std::vector<Option> options) {
  // Defaults go in before the options so that WithWebAssets or any other option can replace them.
  std::unique_ptr<Server> s(new Server());
  s->spaFS = &EmbeddedWebAssets();
  s->cfg = std::move(cfg);
  s->db = store;
  s->engine = engine;
  s->generateStreamFunc = insight::GenerateStream;
  for (auto& opt : options) opt(*s);
  // The check runs after the options, so it tests whichever asset set is finally in use. A missing
  // index.html ends the process with status 1 through std::_Exit, which skips destructors and
  // atexit handlers.
  if (!s->spaFS->Find("index.html")) {
    util::Logf("embedded frontend not found: %s", "index.html missing");
    std::_Exit(1);
  }
  // Registered once, after the options. Each timed handler's timeout is read from cfg.WriteTimeout
  // here, so later changes to cfg do not alter it.
  s->routes();
  return s;
}

Server::~Server() {
  // The connection threads run our handlers; they end before anything else
  // of the server goes away.
  httpSrv.reset();
}

// The configured write timeout is converted to the Clock's duration type and captured in the
// wrapped handler.
server::Handler Server::withTimeout(server::Handler h) const {
  return server::withTimeout(std::move(h),
                             std::chrono::duration_cast<Clock::duration>(cfg.WriteTimeout));
}

void Server::routes() {
  using Method = void (Server::*)(ResponseWriter&, Request&);
  // Turns a member function into a Handler that calls it on this Server. The Server must therefore
  // outlive every request it serves.
  auto bind = [this](Method m) -> server::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // timed routes are wrapped with the write timeout. untimed ones, such as watch, sync, the
  // imports, export, login, insight generation and the SPA catch-all, run without it.
  auto timed = [&](std::string_view pattern, Method m) { mux.Handle(pattern, withTimeout(bind(m))); };
  auto untimed = [&](std::string_view pattern, Method m) { mux.Handle(pattern, bind(m)); };

  // The router chooses by specificity, so registration order matters only between patterns of
  // equal score.
  timed("GET /api/v1/sessions", &Server::handleListSessions);
  timed("GET /api/v1/sessions/{id}", &Server::handleGetSession);
  timed("GET /api/v1/sessions/{id}/messages", &Server::handleGetMessages);
  timed("GET /api/v1/sessions/{id}/children", &Server::handleGetChildSessions);
  timed("GET /api/v1/sessions/{id}/activity", &Server::handleGetSessionActivity);
  timed("GET /api/v1/sessions/{id}/search", &Server::handleSearchSession);
  timed("GET /api/v1/search", &Server::handleSearch);

  timed("PATCH /api/v1/sessions/{id}/rename", &Server::handleRenameSession);
  timed("DELETE /api/v1/sessions/{id}", &Server::handleDeleteSession);
  timed("POST /api/v1/sessions/{id}/restore", &Server::handleRestoreSession);
  timed("DELETE /api/v1/sessions/{id}/permanent", &Server::handlePermanentDeleteSession);
  timed("GET /api/v1/trash", &Server::handleListTrash);
  timed("DELETE /api/v1/trash", &Server::handleEmptyTrash);
  timed("GET /api/v1/starred", &Server::handleListStarred);
  timed("PUT /api/v1/sessions/{id}/star", &Server::handleStarSession);
  timed("DELETE /api/v1/sessions/{id}/star", &Server::handleUnstarSession);
  timed("POST /api/v1/starred/bulk", &Server::handleBulkStar);
  timed("GET /api/v1/pins", &Server::handleListPins);
  timed("GET /api/v1/sessions/{id}/pins", &Server::handleListSessionPins);
  timed("POST /api/v1/sessions/{id}/messages/{messageId}/pin", &Server::handlePinMessage);
  timed("DELETE /api/v1/sessions/{id}/messages/{messageId}/pin", &Server::handleUnpinMessage);

  untimed("GET /api/v1/sessions/{id}/watch", &Server::handleWatchSession);
  untimed("POST /api/v1/sync", &Server::handleTriggerSync);
  untimed("POST /api/v1/resync", &Server::handleTriggerResync);
  timed("GET /api/v1/sync/status", &Server::handleSyncStatus);
  timed("GET /api/v1/projects", &Server::handleListProjects);
  timed("GET /api/v1/machines", &Server::handleListMachines);
  timed("GET /api/v1/agents", &Server::handleListAgents);
  timed("GET /api/v1/stats", &Server::handleGetStats);

  timed("GET /api/v1/analytics/summary", &Server::handleAnalyticsSummary);
  timed("GET /api/v1/analytics/activity", &Server::handleAnalyticsActivity);
  timed("GET /api/v1/analytics/heatmap", &Server::handleAnalyticsHeatmap);
  timed("GET /api/v1/analytics/projects", &Server::handleAnalyticsProjects);
  timed("GET /api/v1/analytics/hour-of-week", &Server::handleAnalyticsHourOfWeek);
  timed("GET /api/v1/analytics/sessions", &Server::handleAnalyticsSessionShape);
  timed("GET /api/v1/analytics/velocity", &Server::handleAnalyticsVelocity);
  timed("GET /api/v1/analytics/tools", &Server::handleAnalyticsTools);
  timed("GET /api/v1/analytics/top-sessions", &Server::handleAnalyticsTopSessions);

  timed("POST /api/v1/sessions/upload", &Server::handleUploadSession);
  untimed("POST /api/v1/import/claude-ai", &Server::handleImportClaudeAI);
  untimed("POST /api/v1/import/chatgpt", &Server::handleImportChatGPT);
  untimed("GET /api/v1/assets/{filename}", &Server::handleGetAsset);

  untimed("GET /api/v1/sessions/{id}/export", &Server::handleExportSession);
  timed("POST /api/v1/sessions/{id}/publish", &Server::handlePublishSession);
  timed("GET /api/v1/config/github", &Server::handleGetGithubConfig);
  timed("POST /api/v1/config/github", &Server::handleSetGithubConfig);

  timed("POST /api/v1/sessions/{id}/resume", &Server::handleResumeSession);
  timed("GET /api/v1/config/terminal", &Server::handleGetTerminalConfig);
  timed("POST /api/v1/config/terminal", &Server::handleSetTerminalConfig);

  timed("GET /api/v1/openers", &Server::handleListOpeners);
  timed("GET /api/v1/sessions/{id}/directory", &Server::handleGetSessionDir);
  timed("POST /api/v1/sessions/{id}/open", &Server::handleOpenSession);

  timed("GET /api/v1/artifacts", &Server::handleListArtifacts);
  timed("GET /api/v1/artifacts/content", &Server::handleGetArtifactContent);
  timed("GET /api/v1/config/files", &Server::handleListConfigFiles);

  timed("GET /api/v1/settings", &Server::handleGetSettings);
  timed("PUT /api/v1/settings", &Server::handleUpdateSettings);
  timed("GET /api/v1/account/status", &Server::handleAccountStatus);
  untimed("POST /api/v1/account/login", &Server::handleAccountLogin);
  timed("POST /api/v1/account/logout", &Server::handleAccountLogout);
  timed("GET /api/v1/update/check", &Server::handleCheckUpdate);

  timed("GET /api/v1/insights", &Server::handleListInsights);
  timed("GET /api/v1/insights/{id}", &Server::handleGetInsight);
  timed("DELETE /api/v1/insights/{id}", &Server::handleDeleteInsight);
  untimed("POST /api/v1/insights/generate", &Server::handleGenerateInsight);
  timed("GET /api/v1/skills", &Server::handleListSkills);
  timed("POST /api/v1/skills/preview", &Server::handlePreviewSkill);
  // This literal outranks "{slug}" only for POST. A GET, PUT or DELETE of the same path reaches
  // the {slug} routes below.
  timed("POST /api/v1/skills/reset-defaults", &Server::handleResetSkillDefaults);
  timed("GET /api/v1/skills/{slug}", &Server::handleGetSkill);
  timed("PUT /api/v1/skills/{slug}", &Server::handleSaveSkill);
  timed("DELETE /api/v1/skills/{slug}", &Server::handleDeleteSkill);

  timed("GET /api/v1/version", &Server::handleGetVersion);
  // No method and no segments: every request no API pattern matches, of any method, including
  // unknown /api/v1 paths, goes to the SPA handler.
  untimed("/", &Server::handleSPA);
}

util::Error Server::ListenAndServe() {
  // Serve runs only when Listen returns no error. Otherwise Listen's error is returned unchanged.
  if (util::Error err = Listen(); err) return err;
  return Serve();
}

util::Error Server::Listen() {
  std::string host;
  int port;
  {
    // A second Listen after success is refused. Host and port are copied under the shared lock so
    // the socket work below runs without holding mu.
    std::shared_lock lk(mu);
    if (httpSrv) return util::Error::New("server already started");
    host = cfg.Host;
    port = cfg.Port;
  }
  HttpServerOptions opts;
  opts.read_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::seconds(120);
  if (baseCtx) opts.base_ctx = *baseCtx;
  // The pipeline is built once the port is known (port 0 picks one).
  auto pipeline = std::make_shared<server::Handler>();
  auto http = std::make_unique<HttpServer>(
      [pipeline](ResponseWriter& w, Request& r) { (*pipeline)(w, r); }, opts);
  // On failure nothing is stored in httpSrv, so Listen can be called again.
  if (util::Error err = http->Listen(host, port); err) return err;
  {
    std::unique_lock lk(mu);
    // With port 0 the system picks a free port. It is written back to cfg so later readers see the
    // real number.
    if (port == 0) cfg.Port = http->Port();
  }
  *pipeline = Handler();
  const std::string addr = JoinHostPort(host, http->Port());
  {
    std::unique_lock lk(mu);
    // Only now does httpSrv become visible, so Port, Serve and Shutdown see the server only once
    // it is listening.
    httpSrv = std::move(http);
  }
  util::Logf("Starting server at http://%s", addr.c_str());
  return util::Error();
}

util::Error Server::Serve() {
  HttpServer* http;
  {
    std::shared_lock lk(mu);
    // Only the pointer is read under the lock. Serve then blocks without holding mu, so Shutdown
    // and Port can still take it.
    http = httpSrv.get();
  }
  if (http == nullptr) return util::Error::New("serve: not listening");
  return http->Serve();
}

util::Error Server::Shutdown(const util::Context& ctx) {
  HttpServer* http;
  {
    std::shared_lock lk(mu);
    http = httpSrv.get();
  }
  // Shutting down a server that never listened succeeds and does nothing.
  if (http == nullptr) return util::Error();
  return http->Shutdown(ctx);
}

int Server::Port() const {
  std::shared_lock lk(mu);
  // Returns 0 until Listen has succeeded.
  return httpSrv ? httpSrv->Port() : 0;
}

std::string Server::githubToken() const {
  std::shared_lock lk(mu);
  // Returned by value under the shared lock, so the caller never holds a reference into cfg.
  return cfg.GithubToken;
}

bool Server::mayRevealToken(const Request& r) const {
  // The token may be revealed only to a localhost request, and only while neither a proxy mode nor
  // a public URL is configured.
  if (!isLocalhostRequest(r)) return false;
  std::shared_lock lk(mu);
  return cfg.Proxy.Mode.empty() && cfg.PublicURL.empty();
}

void Server::handleGetVersion(ResponseWriter& w, Request& r) { writeJSON(w, 200, ToJSON(version)); }

int FindAvailablePort(const std::string& host, int start) {
  // Tries start through start + 99; for 8080, that is ports 8080 to 8179. Each listener that opens
  // is closed at once, so the port is only known to have been free.
  for (int port = start; port < start + 100; port++) {
    auto fd = OpenListener(host, port);
    if (fd.ok()) {
      ::close(*fd);
      return port;
    }
  }
  // When none of the hundred ports opens, start itself is returned.
  return start;
}

}  // namespace quorlant::server
