// Endpoints whose features are not part of this build yet. Each answers
// 501 {"error": "not implemented"}; an endpoint moves out of this file when
// its feature is built.
#include "server/server.h"

namespace quorlant::server {

// The nine analytics endpoints. Each passes its writer and request straight to notImplemented, so
// no path or query value is read or checked before the answer.
void Server::handleAnalyticsSummary(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAnalyticsActivity(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAnalyticsHeatmap(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAnalyticsProjects(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAnalyticsHourOfWeek(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAnalyticsSessionShape(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAnalyticsVelocity(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAnalyticsTools(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAnalyticsTopSessions(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// Session upload and the two chat-history imports take the same path, so a request body is never
// read here.
void Server::handleUploadSession(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleImportClaudeAI(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleImportChatGPT(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// Asset, export and publish endpoints; a session id in the path is not validated before the
// answer.
void Server::handleGetAsset(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleExportSession(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handlePublishSession(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// The GitHub configuration pair, read and write, both answer identically whatever the method.
void Server::handleGetGithubConfig(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleSetGithubConfig(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// Resuming a session, the terminal configuration pair and the session-opening endpoints that
// follow all forward to the same call.
void Server::handleResumeSession(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleGetTerminalConfig(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleSetTerminalConfig(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleListOpeners(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleGetSessionDir(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleOpenSession(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// Artifact listing and artifact content, then the config-file listing.
void Server::handleListArtifacts(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleGetArtifactContent(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleListConfigFiles(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// Reading and updating settings; an update body is never parsed.
void Server::handleGetSettings(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleUpdateSettings(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// The three account endpoints: status, login and logout.
void Server::handleAccountStatus(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAccountLogin(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleAccountLogout(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// The update check, then the four insight endpoints.
void Server::handleCheckUpdate(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleListInsights(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleGetInsight(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleDeleteInsight(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleGenerateInsight(ResponseWriter& w, Request& r) { notImplemented(w, r); }
// The six skill endpoints, covering listing, preview, resetting defaults, get, save and delete.
void Server::handleListSkills(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handlePreviewSkill(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleResetSkillDefaults(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleGetSkill(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleSaveSkill(ResponseWriter& w, Request& r) { notImplemented(w, r); }
void Server::handleDeleteSkill(ResponseWriter& w, Request& r) { notImplemented(w, r); }

}  // namespace quorlant::server
