/*
 * Checks the console text for progress and summaries, the roots that collectWatchRoots picks from
 * a temporary tree, and that periodicTask's Stop returns once a pass bound to a context is
 * cancelled.
 */
#include "quorlant/sync_drivers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using namespace std::chrono_literals;

TEST(SyncProgress, LineAndRounding) {
  auto line = [](int done, int total, int msgs) {
    sync::Progress p;
    p.SessionsDone = done;
    p.SessionsTotal = total;
    p.MessagesIndexed = msgs;
    return formatSyncProgress(p);
  };
  EXPECT_EQ(line(0, 0, 0), "");
  EXPECT_EQ(line(3, 3, 12), "\r  3/3 sessions (100%) \u00b7 12 messages");
  // 12.5 prints as 12.
  EXPECT_EQ(line(1, 8, 0), "\r  1/8 sessions (12%) \u00b7 0 messages");
  // 62.5 rounds to the even neighbour.
  EXPECT_EQ(line(5, 8, 7), "\r  5/8 sessions (62%) \u00b7 7 messages");
}

TEST(SyncSummary, Clauses) {
  sync::SyncStats s;
  s.Synced = 4;
  // Zero counts add no clause; FormatElapsed shows 1234ms as 1.234s and 850ms as 850ms.
  EXPECT_EQ(formatSyncSummary(s, 1234ms), "\nSync complete: 4 sessions synced in 1.234s\n");
  s.OrphanedCopied = 2;
  s.Failed = 1;
  EXPECT_EQ(
      formatSyncSummary(s, 850ms),
      "\nSync complete: 4 sessions synced, 2 archived sessions preserved, 1 failed in 850ms\n");
  // The count is of fileWarnings entries; the "1 line" inside the text plays no part.
  s.fileWarnings = {"skipped 1 line in /p/a.jsonl: 1 not valid JSON"};
  EXPECT_EQ(formatSyncSummary(s, 850ms),
            "\nSync complete: 4 sessions synced, 2 archived sessions preserved, 1 failed, 1 warning in "
            "850ms\n");
  s.fileWarnings.push_back("cannot list /p/b: Permission denied; the sessions in it are not synced");
  s.OrphanedCopied = 0;
  s.Failed = 0;
  EXPECT_EQ(formatSyncSummary(s, 850ms), "\nSync complete: 4 sessions synced, 2 warnings in 850ms\n");
}

TEST(CollectWatchRoots, ExistingRootsInTableOrder) {
  testing::TempDir dir;
  // claudeMissing is never created, so only claudeA survives, after it in configured order.
  const std::string claudeA = dir / "claudeA", claudeMissing = dir / "nope", codex = dir / "codex";
  const std::string copilotBare = dir / "copilot1", copilot = dir / "copilot2",
                    vscode = dir / "vscode";
  // copilot1 has no session-state and yields no root; opencode exists but is skipped because it is
  // not file-based.
  for (const std::string& d : {claudeA, codex, copilotBare, copilot + "/session-state",
                               vscode + "/globalStorage", dir / "opencode"}) {
    testing::World::mkdirs(d);
  }
  config::Config cfg;
  cfg.AgentDirs = {
      {parser::AgentType("claude"), {claudeMissing, claudeA}},
      {parser::AgentType("codex"), {codex}},
      {parser::AgentType("copilot"), {copilotBare, copilot}},
      {parser::AgentType("vscode-copilot"), {vscode}},
      {parser::AgentType("opencode"), {dir / "opencode"}},  // not file-based
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const watchRoot& r : collectWatchRoots(cfg)) got.emplace_back(r.dir, r.root);
  const std::vector<std::pair<std::string, std::string>> want = {
      {claudeA, claudeA},
      {codex, codex},
      {copilot, copilot + "/session-state"},
      {vscode, vscode + "/globalStorage"},
  };
  // The expected order follows the agent registry, not the map or the directory names.
  EXPECT_EQ(got, want);
}

TEST(PeriodicTask, StopCancelsARunningPass) {
  // The pass runs until its context is cancelled, like a sync pass; the
  // clean-up cancels first and then stops the task.
  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  std::atomic<int> passes{0};
  std::atomic<bool> running{false};
  // A 1 ms interval makes the first pass start almost at once.
  periodicTask task(1ms, [&] {
    running = true;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    ++passes;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(running);
  // Cancelling first is required: Stop joins, and the pass only returns once ctx is done, so the
  // reverse order would hang.
  ctx.Cancel();
  task.Stop();
  EXPECT_GE(passes.load(), 1);
}

}  // namespace
}  // namespace quorlant::cmd
