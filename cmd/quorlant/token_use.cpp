/*
 * Implements the token-use command. It loads the minimal configuration and checks whether a server
 * owns the data directory, then opens the archive. Only when no server was detected does it
 * re-sync the one session from its agent file. It then reads the session row and prints it as
 * indented, escaped JSON. Server detection runs twice, before and after the archive opens, and a
 * server found by either pass skips the sync. A failed sync is only a warning, so an unknown
 * session still ends in the later "session not found" error.
 */
#include "quorlant/token_use.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/db.h"
#include "parser/agents.h"
#include "quorlant/files.h"
#include "quorlant/serve.h"
#include "server/instance.h"
#include "sync/engine.h"
#include "util/context.h"

namespace quorlant::cmd {

namespace {

// Upper bound for waiting on a server that reports itself as starting; both detection passes use
// it, and the first also prints it in its give-up message.
constexpr auto kStartupWait = std::chrono::seconds(30);

// JSON text with <, >, & and the two Unicode line separators escaped.
// These characters appear only inside texts here; written escaped, the
// output is safe to embed in HTML and in JavaScript.
std::string escapeForHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (json.compare(i, 3, "\xe2\x80\xa8") == 0 || json.compare(i, 3, "\xe2\x80\xa9") == 0) {
      // Both sequences share their first two bytes, so the third picks the escape; i += 2 plus the
      // loop's ++i moves past all three bytes.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first look at the instance files, before the archive is opened.
bool detectServerBeforeOpen(const std::string& dataDir) {
  // Only when the files say active but no running server is found is the answer refined, by
  // waiting for a startup or by asking again.
  bool active = server::IsServerActive(dataDir);
  if (active && !server::FindRunningServer(dataDir)) {
    if (server::isServerStarting(dataDir)) {
      std::fputs("server is starting up, waiting...\n", stderr);
      std::fflush(stderr);
      // On timeout while still starting, active stays true so the archive is only read; otherwise
      // the starting server may have quit and the files are asked again.
      if (!server::WaitForStartup(dataDir, kStartupWait)) {
        if (server::isServerStarting(dataDir)) {
          std::fprintf(stderr, "server still starting after %s, reading DB as-is\n",
                       util::FormatElapsed(kStartupWait).c_str());
          std::fflush(stderr);
        } else {
          active = server::IsServerActive(dataDir);
        }
      }
    } else {
      // Neither running nor starting: the files are checked once more and that second answer is
      // used.
      active = server::IsServerActive(dataDir);
    }
  }
  return active;
}

// A second look once the archive is open: a server may have begun meanwhile.
bool detectServerAfterOpen(const std::string& dataDir) {
  bool active = server::IsServerActive(dataDir);
  // This pass waits only when a server reports starting, prints no give-up line, and keeps active
  // true after a timeout while it still reports starting.
  if (active && !server::FindRunningServer(dataDir) && server::isServerStarting(dataDir)) {
    std::fputs("server is starting up, waiting...\n", stderr);
    std::fflush(stderr);
    if (!server::WaitForStartup(dataDir, kStartupWait) && !server::isServerStarting(dataDir)) {
      active = server::IsServerActive(dataDir);
    }
  }
  return active;
}

}  // namespace

std::string encodeTokenUse(const tokenUseOutput& out) {
  // ordered_json keeps insertion order, so keys print in the order set below, which the tests
  // compare byte for byte.
  nlohmann::ordered_json j;
  j["session_id"] = out.session_id;
  j["agent"] = out.agent;
  j["project"] = out.project;
  j["total_output_tokens"] = out.total_output_tokens;
  j["peak_context_tokens"] = out.peak_context_tokens;
  j["server_running"] = out.server_running;
  // Indent 2, no ASCII escaping, and replace mode, so invalid UTF-8 in a session text becomes
  // U+FFFD instead of throwing; the HTML escaping then runs over the dumped text.
  return escapeForHTML(j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
         "\n";
}

util::Error tokenUse(const std::string& sessionID) {
  util::Result<config::Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) return util::Error::Wrap("loading config", cfg.error());
  // Created before server detection reads the data directory and before the archive is opened.
  if (util::Error err = mkdirAll(cfg->DataDir, 0755)) {
    return util::Error::Wrap("creating data dir", err);
  }
  bool running = detectServerBeforeOpen(cfg->DataDir);

  util::Result<std::unique_ptr<db::DB>> opened = db::DB::Open(cfg->DBPath);
  if (!opened.ok()) return util::Error::Wrap("opening database", opened.error());
  std::unique_ptr<db::DB> database = std::move(*opened);
  // closer is declared after database and so is destroyed first: every return from here on runs
  // Close before the unique_ptr frees the DB. Close's error is ignored.
  struct closer {
    db::DB* d;
    ~closer() { (void)d->Close(); }
  } closeOnReturn{database.get()};
  // An empty secret leaves the cursor secret unset; a non-empty one must decode as standard base64
  // or the command fails.
  if (!cfg->CursorSecret.empty()) {
    util::Result<std::string> key = decodeStdBase64(cfg->CursorSecret);
    if (!key.ok()) return util::Error::Wrap("invalid cursor secret", key.error());
    database->SetCursorSecret(*key);
  }

  // Asked again only when the first pass found nothing, since a server may have started while the
  // archive was opening.
  if (!running) running = detectServerAfterOpen(cfg->DataDir);

  if (!running) {
    // The sync covers only sessionID. Its failure, for example when no agent file holds that ID,
    // is a warning, and any stored row is still printed.
    std::unique_ptr<sync::Engine> engine = sync::NewEngine(database.get(), cfg->AgentDirs, "local",
                                                           cfg->ResultContentBlockedCategories);
    if (util::Error err = engine->SyncSingleSession(sessionID)) {
      std::fprintf(stderr, "warning: sync failed: %s\n", err.message().c_str());
      std::fflush(stderr);
    }
  }

  util::Result<std::optional<db::Session>> got =
      database->GetSession(util::Context::Background(), sessionID);
  if (!got.ok()) return util::Error::Wrap("querying session", got.error());
  // The query succeeded but matched no row.
  if (!got->has_value()) return util::Error::Format("session not found: %s", sessionID.c_str());
  const db::Session& s = **got;

  tokenUseOutput out;
  out.session_id = s.ID;
  out.agent = s.Agent;
  // When the row has no agent, the agent definition whose prefix matches the ID supplies it; with
  // no match, agent stays empty.
  if (out.agent.empty()) {
    if (const parser::AgentDef* def = parser::AgentByPrefix(s.ID)) out.agent = def->Type.str();
  }
  out.project = s.Project;
  out.total_output_tokens = s.TotalOutputTokens;
  out.peak_context_tokens = s.PeakContextTokens;
  out.server_running = running;
  std::fputs(encodeTokenUse(out).c_str(), stdout);
  std::fflush(stdout);
  return util::Error();
}

// Exactly one argument is accepted; zero or two print the usage and return 1 before any
// configuration is read.
int runTokenUse(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: quorlant token-use <session-id>\n", stderr);
    return 1;
  }
  if (util::Error err = tokenUse(args[0])) {
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quorlant::cmd
