/*
 * Runs the pg sub-commands: runPG picks push, status or serve by the first argument and hands on
 * the rest. Push and status each parse their flags, load the configuration and create the data
 * directory and log, resolve and check the PostgreSQL settings, open the local database, build a
 * postgres::Sync and call it under a signal context. Push also refreshes credentials, syncs the
 * local archive first and creates the schema before pushing. Failures go through fatal or
 * logFatalf rather than being returned.
 */
#include "quorlant/pg_command.h"

#include <cstdio>

#include "auth/device.h"
#include "config/flags.h"
#include "config/pg.h"
#include "postgres/connect.h"
#include "postgres/push.h"
#include "quorlant/fatal.h"
#include "quorlant/files.h"
#include "quorlant/logfile.h"
#include "quorlant/pg_serve.h"
#include "quorlant/serve.h"
#include "quorlant/signals.h"
#include "quorlant/sync_command.h"
#include "util/time.h"

namespace quorlant::cmd {
namespace {

// Parses a flag set that ends the process on a rejected command line:
// status 2 after the message and the usage, 0 after the usage for -h.
void parseOrExit(config::FlagSet& fs, const std::vector<std::string>& args) {
  // A -h request comes back as ErrHelp; only other errors print their message before the usage.
  util::Error err = fs.Parse(args);
  if (!err) return;
  if (!err.Is(config::ErrHelp)) std::fprintf(stderr, "%s\n", err.message().c_str());
  std::fprintf(stderr, "%s", fs.Usage().c_str());
  exitNow(err.Is(config::ErrHelp) ? 0 : 2);
}

// Configuration, data directory and debug.log, as every pg command starts.
config::Config loadPGConfig() {
  util::Result<config::Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) logFatalf("loading config: %s", cfg.error().message().c_str());
  // Owner-only like the other commands: the directory holds every transcript.
  if (util::Error err = mkdirAll(cfg->DataDir, 0700)) {
    logFatalf("creating data dir: %s", err.message().c_str());
  }
  // The log goes into the data directory, which therefore has to be created first.
  setupLogFile(cfg->DataDir);
  return std::move(*cfg);
}

}  // namespace

// Three checks in order: ResolvePG's own error, an empty URL, then postgres::ValidateConfig on the
// URL with the insecure flag; the first failure ends the process with the given prefix.
config::ResolvedPG mustResolvePG(const config::Config& cfg, const char* name) {
  util::Result<config::ResolvedPG> pg = config::ResolvePG(cfg);
  if (!pg.ok()) fatal("%s: %s", name, pg.error().message().c_str());
  if (pg->URL.empty()) fatal("%s: url not configured", name);
  if (util::Error err = postgres::ValidateConfig(pg->URL, pg->AllowInsecure)) {
    fatal("%s: %s", name, err.message().c_str());
  }
  return std::move(*pg);
}

void requireAuth(config::Config& cfg) {
  // Without a client id authentication is not configured and cfg.Auth stays as loaded.
  if (cfg.WorkOSClientID.empty()) return;
  auto fresh = auth::EnsureValidToken(util::Context::Background(), cfg, cfg.WorkOSClientID,
                                      auth::TokenURL(auth::ResolveWorkOSAPIURL(cfg)));
  if (!fresh.ok()) fatal("authentication required: %s", fresh.error().message().c_str());
  cfg.Auth = *fresh;
}

void runPGPush(const std::vector<std::string>& args) {
  config::FlagSet fs("pg push");
  bool* full = fs.Bool("full", false, "Force full local resync and PG push");
  parseOrExit(fs, args);

  config::Config cfg = loadPGConfig();
  requireAuth(cfg);
  config::ResolvedPG pg = mustResolvePG(cfg, "pg push");
  std::unique_ptr<db::DB> database = mustOpenDB(cfg);
  // The local archive is brought up to date before anything is pushed; the push below is full when
  // either this sync reported full or -full was given.
  localSyncResult local = runLocalSync(*database, *full, cfg);

  // User id and email come from cfg.Auth, left as loaded when requireAuth returned early.
  auto sync = postgres::Sync::New(pg.URL, pg.Schema, database.get(), pg.MachineName,
                                  pg.AllowInsecure, cfg.Auth.UserID, cfg.Auth.UserEmail);
  if (!sync.ok()) fatal("pg push: %s", sync.error().message().c_str());

  // Schema creation and the push both run under the context of this signal handler, and Restore is
  // called once they are done.
  std::unique_ptr<signalContext> signals = signalContext::Install(util::Context::Background());
  if (util::Error err = (*sync)->EnsureSchema(signals->ctx())) {
    fatal("pg push schema: %s", err.message().c_str());
  }
  util::Result<postgres::PushResult> res = (*sync)->Push(signals->ctx(), local.full || *full);
  if (!res.ok()) fatal("pg push: %s", res.error().message().c_str());

  std::printf("Pushed %d sessions, %d messages in %s\n", res->SessionsPushed, res->MessagesPushed,
              util::FormatElapsed(res->Duration).c_str());
  // The deletion line is printed only when something was deleted.
  if (res->SessionsDeleted > 0) {
    std::printf("Deleted %d sessions from remote\n", res->SessionsDeleted);
  }
  // Output is flushed before the fatal for failed sessions, so the summary still appears.
  std::fflush(stdout);
  if (res->Errors > 0) fatal("pg push: %d session(s) failed", res->Errors);

  signals->Restore();
  (void)(*sync)->Close();
  (void)database->Close();
}

// No flags are defined, so only -h and unknown flags matter. The database is opened with
// db::DB::Open before the PostgreSQL settings are resolved, so even a missing URL leaves
// sessions.db behind; there is no auth step and no local sync.
void runPGStatus(const std::vector<std::string>& args) {
  config::FlagSet fs("pg status");
  parseOrExit(fs, args);  // arguments after the flags are ignored

  config::Config cfg = loadPGConfig();
  util::Result<std::unique_ptr<db::DB>> opened = db::DB::Open(cfg.DBPath);
  if (!opened.ok()) fatal("opening database: %s", opened.error().message().c_str());
  std::unique_ptr<db::DB> database = std::move(*opened);
  config::ResolvedPG pg = mustResolvePG(cfg, "pg status");

  // Status sends an empty user id and email.
  auto sync = postgres::Sync::New(pg.URL, pg.Schema, database.get(), pg.MachineName,
                                  pg.AllowInsecure, "", "");
  if (!sync.ok()) fatal("pg status: %s", sync.error().message().c_str());
  std::unique_ptr<signalContext> signals = signalContext::Install(util::Context::Background());
  util::Result<postgres::PushStatus> st = (*sync)->Status(signals->ctx());
  if (!st.ok()) fatal("pg status: %s", st.error().message().c_str());

  std::printf("Machine:     %s\n", st->Machine.c_str());
  // An empty last-push time is shown as "never".
  std::printf("Last push:   %s\n", st->LastPushAt.empty() ? "never" : st->LastPushAt.c_str());
  std::printf("PG sessions: %lld\n", static_cast<long long>(st->PGSessions));
  std::printf("PG messages: %lld\n", static_cast<long long>(st->PGMessages));
  std::fflush(stdout);

  signals->Restore();
  (void)(*sync)->Close();
  (void)database->Close();
}

// Empty arguments print the usage with status 1, and so does an unknown name, compared
// case-sensitively ("Push" is rejected). Known sub-commands return 0 because they end the process
// themselves on failure.
int runPG(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: quorlant pg <push|status|serve>\n");
    return 1;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "push") {
    runPGPush(rest);
    return 0;
  }
  if (args[0] == "status") {
    runPGStatus(rest);
    return 0;
  }
  if (args[0] == "serve") {
    runPGServe(rest);
    return 0;
  }
  std::fprintf(stderr, "unknown pg command: %s\n", args[0].c_str());
  return 1;
}

}  // namespace quorlant::cmd
