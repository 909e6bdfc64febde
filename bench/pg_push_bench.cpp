// The PostgreSQL push over a generated archive of 5,000 sessions and
// 500,000 messages (every third message with a tool call and a result
// event), into a PostgreSQL 15 server of the benchmark's own: the first
// push, an incremental push after renaming 1% of the sessions, and a push
// with nothing changed. Run in this order, once each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench_util.h"
#include "db/db.h"
#include "postgres/pg_testing.h"
#include "postgres/push.h"

namespace quorlant {
namespace {

using Clock = std::chrono::steady_clock;

// With 100 messages per session this gives 500,000 messages. The rename loop below steps by 100
// over kSessions: 0, 100, …, 4900, which is 50 sessions, or 1%.
constexpr int kSessions = 5000;
constexpr int kMessagesPerSession = 100;

// Holds, for the whole process, the local archive, the shared PostgreSQL server and the target
// schema. Build must succeed before Push is called; on failure, error holds the reason.
struct World {
  bench::ScopedTempDir dir{"quorlant-pg-push-bench"};
  std::unique_ptr<db::DB> local;
  postgres::testing::TestServer* server = nullptr;
  std::string schema = "push_bench";
  std::string error;

  bool Build() {
    // A null server comes back with error filled, and Build stops before any archive is opened.
    server = postgres::testing::SharedServer(&error);
    if (server == nullptr) return false;
    auto opened = db::DB::Open(dir.path + "/sessions.db");
    if (!opened.ok()) return fail(opened.error());
    local = std::move(*opened);
    // Every session and message below is written between BeginBulkLoad and FinishBulkLoad.
    auto bulk = local->BeginBulkLoad();
    if (!bulk.ok()) return fail(bulk.error());
    bench::XorShift rng;
    for (int s = 0; s < kSessions; ++s) {
      store::Session row;
      // IDs run from session-100000 to session-104999. BM_IncrementalPushOnePercent rebuilds IDs
      // with the same formula, so the two must change together.
      row.ID = "session-" + std::to_string(100000 + s);
      row.Project = "project-" + std::to_string(s % 40);
      row.Machine = "local";
      row.Agent = s % 3 == 0 ? "codex" : "claude";
      row.FirstMessage = "Please look at module " + std::to_string(s) + " and fix the tests";
      row.StartedAt = "2024-05-01T09:00:00Z";
      row.EndedAt = "2024-05-01T10:00:00Z";
      row.MessageCount = kMessagesPerSession;
      row.UserMessageCount = kMessagesPerSession / 2;
      std::vector<store::Message> msgs;
      msgs.reserve(kMessagesPerSession);
      for (int i = 0; i < kMessagesPerSession; ++i) {
        store::Message m;
        m.SessionID = row.ID;
        m.Ordinal = i;
        m.Role = i % 2 == 0 ? "user" : "assistant";
        // 200 + Next() % 600 gives 200 to 799 filler bytes, followed by " message i".
        m.Content = std::string(200 + rng.Next() % 600, 'x') + " message " + std::to_string(i);
        m.ContentLength = static_cast<int>(m.Content.size());
        m.Timestamp = "2024-05-01T09:00:00Z";
        // Only odd ordinals, the assistant messages, carry a model and token counts.
        if (i % 2 == 1) {
          m.Model = "model-a";
          m.TokenUsage = "{\"input_tokens\":120,\"output_tokens\":40}";
          m.ContextTokens = 120;
          m.OutputTokens = 40;
          m.HasContextTokens = m.HasOutputTokens = true;
        }
        // Ordinals 1, 4, …, 97 match: 33 tool calls per session, 165,000 in all. ToolUseIDs such
        // as tu-1 repeat in every session.
        if (i % 3 == 1) {
          store::ToolCall tc;
          tc.ToolName = "Read";
          tc.Category = "Read";
          tc.ToolUseID = "tu-" + std::to_string(i);
          tc.InputJSON = "{\"file_path\":\"src/main.cpp\"}";
          tc.ResultContentLength = 300;
          tc.ResultContent = std::string(300, 'r');
          tc.ResultEvents.push_back({.ToolUseID = tc.ToolUseID,
                                     .AgentID = "",
                                     .SubagentSessionID = "",
                                     .Source = "tool",
                                     .Status = "ok",
                                     .Content = "done",
                                     .ContentLength = 4,
                                     .Timestamp = "",
                                     .EventIndex = 0});
          m.ToolCalls.push_back(tc);
          m.HasToolUse = true;
        }
        msgs.push_back(std::move(m));
      }
      if (util::Error err = local->UpsertSession(row)) return fail(err);
      if (util::Error err = local->InsertMessages(msgs)) return fail(err);
    }
    if (util::Error err = local->FinishBulkLoad()) return fail(err);
    return true;
  }

  bool fail(const util::Error& err) {
    error = err.message();
    return false;
  }

  // One push with a fresh engine, as `pg push` runs it.
  util::Result<postgres::PushResult> Push(double* seconds) {
    // Sync::New runs before the clock starts, so its cost is outside the measured seconds.
    // EnsureSchema and Push are inside them.
    auto sync =
        postgres::Sync::New(server->URL(), schema, local.get(), "bench-host", false, "", "");
    if (!sync.ok()) return sync.error();
    const auto start = Clock::now();
    if (util::Error err = (*sync)->EnsureSchema(util::Context::Background())) return err;
    auto res = (*sync)->Push(util::Context::Background(), false);
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return res;
  }
};

World& TheWorld() {
  // Built on first use by whichever benchmark runs first. A failed build ends the process, because
  // no push can be measured without it.
  static World* w = [] {
    auto* world = new World();
    const auto start = Clock::now();
    if (!world->Build()) {
      std::fprintf(stderr, "pg_push_bench: %s\n", world->error.c_str());
      std::exit(1);
    }
    std::fprintf(stderr, "archive generated in %.1fs\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
    return world;
  }();
  return *w;
}

// Times one push with a fresh engine and reports what it wrote.
void measurePush(benchmark::State& state) {
  World& w = TheWorld();
  // Each benchmark sets Iterations(1), so the body runs once. With UseManualTime, the reported
  // time is the seconds passed to SetIterationTime, not the whole loop body.
  for (auto _ : state) {
    double seconds = 0;
    auto r = w.Push(&seconds);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["sessions"] = r->SessionsPushed;
    state.counters["messages"] = r->MessagesPushed;
    state.counters["errors"] = r->Errors;
    // A push that writes no messages reports no rate rather than a rate of zero.
    if (r->MessagesPushed > 0) state.counters["messages_per_s"] = r->MessagesPushed / seconds;
  }
}

void BM_FirstPush(benchmark::State& state) { measurePush(state); }
BENCHMARK(BM_FirstPush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Google Benchmark runs benchmarks in registration order, so this push follows BM_FirstPush
// against the same schema. The renames run before measurePush and are not timed.
void BM_IncrementalPushOnePercent(benchmark::State& state) {
  World& w = TheWorld();
  // Renaming marks a session as edited locally: 1% of them, spread out.
  for (int s = 0; s < kSessions; s += 100) {
    const std::string id = "session-" + std::to_string(100000 + s);
    if (util::Error err = w.local->RenameSession(id, std::string("renamed ") + id)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  measurePush(state);
}
BENCHMARK(BM_IncrementalPushOnePercent)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs third, after both earlier pushes have stored everything, so its counters show what a push
// still sends when nothing changed.
void BM_NoChangePush(benchmark::State& state) { measurePush(state); }
BENCHMARK(BM_NoChangePush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorlant

BENCHMARK_MAIN();
