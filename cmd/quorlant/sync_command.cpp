/*
 * Runs the one-shot sync command: it parses the single -full flag, loads the minimal config,
 * prepares the data directory and log file, opens the archive, runs one pass through runLocalSync,
 * closes the archive and turns the pass's statistics into an exit status. The flag helpers print
 * on standard error before they return an error, so commandLineError only adds the final "error:"
 * line. runLocalSync chooses between a full resync and an incremental sync, and prints the archive
 * totals after the engine is released.
 */
#include "quorlant/sync_command.h"

#include <cstdio>

#include "config/flags.h"
#include "quorlant/fatal.h"
#include "quorlant/files.h"
#include "quorlant/logfile.h"
#include "quorlant/serve.h"
#include "quorlant/sync_drivers.h"
#include "sync/engine.h"
#include "util/context.h"

namespace quorlant::cmd {

// Flushed before returning so the usage text is complete before the caller writes its own "error:"
// line.
util::Error parseCommandFlags(config::FlagSet& fs, const std::vector<std::string>& args) {
  util::Error err = fs.Parse(args);
  if (err) {
    // For -h only the usage is printed. Any other error prints its message, then the usage, and
    // commandLineError later repeats the message after "error: ".
    if (!err.Is(config::ErrHelp)) std::fprintf(stderr, "%s\n", err.message().c_str());
    std::fprintf(stderr, "%s", fs.Usage().c_str());
    std::fflush(stderr);
  }
  return err;
}

int commandLineError(const util::Error& err) {
  // A help request is no failure: status 0 and no error line.
  if (err.Is(config::ErrHelp)) return 0;
  std::fprintf(stderr, "error: %s\n", err.message().c_str());
  return 1;
}

util::Result<bool> parseSyncFlags(const std::vector<std::string>& args) {
  config::FlagSet fs("sync");
  bool* full = fs.Bool("full", false, "Force a full resync regardless of data version");
  // Leftover arguments are checked only after the flags parsed, so a bad flag is the error
  // reported even when stray arguments follow it.
  if (util::Error err = parseCommandFlags(fs, args)) return err;
  if (util::Error err = rejectLeftoverArgs(fs)) return err;
  return *full;
}

util::Error rejectLeftoverArgs(const config::FlagSet& fs) {
  if (fs.NArg() == 0) return util::Error();
  // Leftovers {"a", "b"} are joined as "a b", giving "unexpected arguments: a b".
  std::string joined;
  for (const std::string& a : fs.Args()) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return util::Error::Format("unexpected arguments: %s", joined.c_str());
}

localSyncResult runLocalSync(db::DB& database, bool full, const config::Config& cfg) {
  warnConfiguredAgentDirs(cfg);
  removeResyncLeftovers(cfg.DBPath);
  // The same blocked result categories as serve, so an archive looks the
  // same whichever command stored a session.
  std::unique_ptr<sync::Engine> engine =
      sync::NewEngine(&database, cfg.AgentDirs, "local", cfg.ResultContentBlockedCategories);
  localSyncResult res;
  // Full when asked or when the archive reports it needs a resync, so "sync --full" takes the
  // resync path even on a current archive.
  res.full = full || database.NeedsResync();
  const util::Context ctx = util::Context::Background();
  res.stats =
      res.full ? runInitialResync(ctx, *engine, &res.resyncAborted) : runInitialSync(ctx, *engine);
  // The engine, which was handed a pointer to the database, is released before the stats query and
  // before the caller closes the database.
  engine.reset();
  // Ends the progress output, which is why the totals follow a blank line.
  std::fputs("\n", stdout);
  util::Result<store::Stats> stats = database.GetStats(ctx, false, false);
  // A failed stats query only drops the totals line; runLocalSync never fails.
  if (stats.ok()) {
    std::printf("Database: %d sessions, %lld messages\n", stats->SessionCount,
                static_cast<long long>(stats->MessageCount));
  }
  std::fflush(stdout);
  return res;
}

int runSync(const std::vector<std::string>& args) {
  util::Result<bool> full = parseSyncFlags(args);
  if (!full.ok()) return commandLineError(full.error());
  util::Result<config::Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) logFatalf("loading config: %s", cfg.error().message().c_str());
  // Created with mode 0700, so the archive and log are not open to other users.
  if (util::Error err = mkdirAll(cfg->DataDir, 0700)) {
    logFatalf("creating data dir: %s", err.message().c_str());
  }
  warnExposedDataDir(cfg->DataDir);
  setupLogFile(cfg->DataDir);
  std::unique_ptr<db::DB> database = mustOpenDB(*cfg);
  localSyncResult res = runLocalSync(*database, *full, *cfg);
  (void)database->Close();
  database.reset();

  // A pass that did not finish, one in which every session that needed work
  // failed, or one that could not store what it read, is not a success. A
  // transcript that cannot be read or parsed alone is left to the summary.
  if (res.resyncAborted) {
    std::fprintf(stderr, "error: full resync aborted; the existing archive was kept\n");
    return 1;
  }
  if (res.stats.Aborted) {
    std::fprintf(stderr, "error: sync aborted before it finished\n");
    return 1;
  }
  // Failures alone with some sessions synced are a success. Synced=1 and Failed=1 returns 0, while
  // Synced=0 and Failed=1 returns 1.
  if (res.stats.Synced == 0 && res.stats.Failed > 0) {
    std::fprintf(stderr, "error: no sessions synced, %d failed\n", res.stats.Failed);
    return 1;
  }
  // Checked even when other sessions synced: one stored and one refused session still gives status
  // 1.
  if (res.stats.writesFailed > 0) {
    std::fprintf(stderr, "error: %d sessions could not be written to the archive\n",
                 res.stats.writesFailed);
    return 1;
  }
  return 0;
}

}  // namespace quorlant::cmd
