// OpenCode sessions read from OpenCode's own SQLite database: 5,000 sessions
// of 50 parts each (5 turns: a user prompt, and an assistant message with
// step boundaries, reasoning, two texts and four tool calls).
//
//   BM_ListOpenCodeSessionMeta   the listing alone: sessions/s.
//   BM_ParseOpenCodeSessions/one_reader:0  the listing plus
//                                ParseOpenCodeSession of every session:
//                                sessions/s, parts/s and MB/s of JSON data
//                                read (the message and part "data" columns),
//                                to set beside the Claude Code parser's MB/s
//                                (claude_parse_bench).
//   BM_ParseOpenCodeSessions/one_reader:1  the same through one
//                                OpenCodeReader, as a sync pass reads.
//   BM_OpenCodeSync/first        a full pass of the sync engine into an
//                                empty archive (every session parsed and
//                                written one by one).
//   BM_OpenCodeSync/unchanged    the same pass again with nothing changed
//                                (the listing and one stored-time lookup per
//                                session): what every watcher batch that
//                                names the database costs.
//
// The database and archives are written under /tmp and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_util.h"
#include "db/db.h"
#include "parser/opencode_parser.h"
#include "parser/opencode_testing.h"
#include "sync/engine.h"
#include "util/log.h"

namespace {

namespace qp = quorlant::parser;
using qp::testing::OpenCodeTestDB;

constexpr int kSessions = 5000;
constexpr int kTurns = 5;  // 10 parts each: 50 per session

quorlant::bench::ScopedTempDir& tmp() {
  static quorlant::bench::ScopedTempDir d("quorlant-opencode-bench");
  return d;
}

// Deterministic prose of about `n` bytes.
std::string prose(int seed, size_t n) {
  static const char* words[] = {"parser", "session", "the",    "database", "reads",
                                "a",      "message", "tool",   "call",     "with",
                                "input",  "and",     "writes", "archive",  "row"};
  std::string out;
  unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    if (!out.empty()) out += ' ';
    out += words[(x >> 16) % 15];
  }
  return out;
}

struct Corpus {
  std::string dir;
  std::string dbPath;
  int64_t dataBytes = 0;
  int64_t parts = 0;
};

const Corpus& corpus() {
  static Corpus c = [] {
    Corpus out;
    out.dir = tmp().path + "/opencode";
    std::filesystem::create_directories(out.dir);
    out.dbPath = out.dir + "/opencode.db";
    OpenCodeTestDB db(out.dbPath, OpenCodeTestDB::Journal::kWAL);
    db.Exec("BEGIN");
    for (int p = 0; p < 20; ++p)
      db.Project("prj_" + std::to_string(p), "/nonexistent/work/app-" + std::to_string(p));
    for (int s = 0; s < kSessions; ++s) {
      const std::string sid = "ses_" + std::to_string(100000 + s);
      const int64_t t0 = 1700000000000 + static_cast<int64_t>(s) * 100000;
      db.Session(sid, "prj_" + std::to_string(s % 20),
                 s % 3 == 0 ? "New session - 2025-01-01T00:00:00.000Z" : prose(s, 40), t0, t0 + 99000);
      for (int t = 0; t < kTurns; ++t) {
        const int64_t at = t0 + t * 10000;
        const std::string u = sid + "_u" + std::to_string(t), a = sid + "_a" + std::to_string(t);
        db.User(u, sid, at);
        db.Text(u + "_1", u, sid, prose(s * 31 + t, 200), at + 1);
        db.Assistant(a, sid, at + 100);
        db.Steps(a + "_s", a, sid, at + 101, at + 900);
        db.Reasoning(a + "_2", a, sid, prose(s * 37 + t, 400), at + 110);
        db.Text(a + "_3", a, sid, prose(s * 41 + t, 800), at + 120);
        for (int k = 0; k < 4; ++k) {
          db.Tool(a + "_t" + std::to_string(k), a, sid, k % 2 == 0 ? "bash" : "read",
                  "call_" + std::to_string(k),
                  R"({"command":")" + prose(s + k, 120) + R"(","description":"step"})", at + 130 + k);
        }
        db.Text(a + "_9", a, sid, prose(s * 43 + t, 300), at + 200);
      }
    }
    db.Exec("COMMIT");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db.handle(),
        "SELECT (SELECT SUM(length(data)) FROM message) + (SELECT SUM(length(data)) FROM part), "
        "(SELECT COUNT(*) FROM part)",
        -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) {
      out.dataBytes = sqlite3_column_int64(st, 0);
      out.parts = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    return out;
  }();
  return c;
}

void BM_ListOpenCodeSessionMeta(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t n = 0;
  for (auto _ : state) {
    auto r = qp::ListOpenCodeSessionMeta(c.dbPath);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    n = r->Sessions.size();
  }
  state.counters["sessions"] = static_cast<double>(n);
  state.counters["sessions_per_s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListOpenCodeSessionMeta)->Unit(benchmark::kMillisecond);

// state.range(0): 0 parses each session with ParseOpenCodeSession (a
// connection of its own each), 1 with one OpenCodeReader (as a sync pass).
void BM_ParseOpenCodeSessions(benchmark::State& state) {
  const Corpus& c = corpus();
  const bool oneReader = state.range(0) == 1;
  size_t sessions = 0, messages = 0;
  for (auto _ : state) {
    auto listed = qp::ListOpenCodeSessionMeta(c.dbPath);
    if (!listed.ok()) {
      state.SkipWithError(listed.error().message().c_str());
      return;
    }
    auto reader = qp::OpenCodeReader::Open(c.dbPath);
    if (!reader.ok()) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    sessions = messages = 0;
    for (const qp::OpenCodeSessionMeta& m : listed->Sessions) {
      auto r = oneReader ? (*reader)->Parse(m.SessionID, "host")
                         : qp::ParseOpenCodeSession(c.dbPath, m.SessionID, "host");
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      if (r->Result) {
        ++sessions;
        messages += r->Result->Messages.size();
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * c.dataBytes);
  state.counters["data_MB"] = static_cast<double>(c.dataBytes) / (1 << 20);
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["sessions_per_s"] =
      benchmark::Counter(static_cast<double>(sessions) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["parts_per_s"] =
      benchmark::Counter(static_cast<double>(c.parts) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOpenCodeSessions)
    ->ArgName("one_reader")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// state.range(0): 0 for a pass into an empty archive, 1 for a pass with
// nothing changed.
void BM_OpenCodeSync(benchmark::State& state) {
  const Corpus& c = corpus();
  const bool unchanged = state.range(0) == 1;
  quorlant::util::SetLogSink([](std::string_view) {});  // the pass's timing lines stay off the report
  int round = 0;
  int synced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string archive =
        tmp().path + "/archive-" + std::to_string(state.range(0)) + "-" + std::to_string(round++) + ".db";
    auto d = quorlant::db::DB::Open(archive);
    if (!d.ok()) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    quorlant::sync::AgentDirs dirs = {{qp::AgentOpenCode, {c.dir}}};
    auto engine = quorlant::sync::NewEngine(d->get(), dirs, "host", {});
    if (unchanged) engine->SyncAll(quorlant::util::Context::Background());
    state.ResumeTiming();
    quorlant::sync::SyncStats s = engine->SyncAll(quorlant::util::Context::Background());
    state.PauseTiming();
    synced = s.Synced;
    engine.reset();
    d->reset();
    std::filesystem::remove(archive);
    state.ResumeTiming();
  }
  state.counters["synced"] = synced;
  state.counters["sessions_per_s"] =
      benchmark::Counter(static_cast<double>(kSessions) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenCodeSync)
    ->ArgName("unchanged")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
