// Keeping the archive current: how soon a write to a transcript shows in the
// archive through the file watcher, and what a full resync costs.
//
//   BM_WriteToVisible/append   a few kilobytes appended to a single-session
//                              transcript (read incrementally)
//   BM_WriteToVisible/large    the same appended to the corpus's largest
//                              transcript (forks: parsed whole again)
//   BM_WriteToVisible/new      a new transcript of about 200 KB
//        Each: the time from the end of the write until a reader of the
//        archive sees the new messages, through the watcher (500 ms
//        debounce) and the changed-path sync; median and maximum of the
//        samples. The debounce alone accounts for 0.5 to 1 s of it (a path
//        is handed over at the first 500 ms tick at which it has been quiet
//        for 500 ms); writes are spread over the tick.
//   BM_Resync                  a full resync of the synced corpus: total time,
//        messages/s and MB/s of the corpus (and the same for the first sync
//        into the empty archive), and the window in which the archive is
//        unavailable, measured by a reader that queries it every millisecond
//        throughout (the longest run of failed reads, from the last success
//        before it to the first after).
//   BM_RawLoad                 the baseline of both: the archive's rows
//        written with raw SQLite calls into a fresh file, indexes and
//        full-text index built once at the end (bench/raw_load.h); with
//        resync_over_raw and first_sync_over_raw, their throughput as a
//        fraction of this one's.
//
// The corpus (bench/corpus.h) is written under /tmp and removed at exit; its
// size is QUORLANT_RESYNC_BENCH_MB (default 1024).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_util.h"
#include "corpus.h"
#include "db/db.h"
#include "parser/types.h"
#include "raw_load.h"
#include "sync/engine.h"
#include "sync/watcher.h"
#include "util/log.h"

namespace {

using namespace quorlant;
using Clock = std::chrono::steady_clock;

using bench::MakeTempDir;

// A generated corpus with a synced archive and an engine over it.
struct World {
  World() : root(MakeTempDir("quorlant-resync-bench")) {
    // QUORLANT_RESYNC_BENCH_LOG keeps the engine's log on standard error.
    if (std::getenv("QUORLANT_RESYNC_BENCH_LOG") == nullptr) util::SetLogSink([](std::string_view) {});
    bench::CorpusOptions opt;
    size_t mb = 1024;
    if (const char* v = std::getenv("QUORLANT_RESYNC_BENCH_MB")) mb = std::strtoull(v, nullptr, 10);
    opt.totalBytes = mb << 20;
    std::string err;
    if (!bench::WriteCorpus(root + "/corpus", opt, &stats, &err)) {
      std::fprintf(stderr, "writing corpus: %s\n", err.c_str());
      std::exit(1);
    }
    util::Result<std::unique_ptr<db::DB>> d = db::DB::Open(root + "/data/sessions.db");
    if (!d.ok()) {
      std::fprintf(stderr, "opening archive: %s\n", d.error().message().c_str());
      std::exit(1);
    }
    archive = std::move(*d);
    claudeDir = root + "/corpus/claude/projects";
    engine = sync::NewEngine(archive.get(),
                             {{parser::AgentClaude, {claudeDir}},
                              {parser::AgentCodex, {root + "/corpus/codex/sessions"}}},
                             "local", {"Read", "Glob"});
    Clock::time_point start = Clock::now();
    sync::SyncStats st = engine->SyncAll(util::Context::Background());
    firstSyncSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    firstSyncMessages = Count("SELECT COUNT(*) FROM messages");
    std::fprintf(stderr, "corpus: %.0f MB, %zu claude + %zu subagent + %zu codex files; first sync %.1f s (%d synced, %d failed)\n",
                 static_cast<double>(stats.bytes) / (1 << 20), stats.claudeSessions, stats.subagentFiles,
                 stats.codexSessions, firstSyncSeconds, st.Synced, st.Failed);
  }
  ~World() {
    engine.reset();
    archive.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Stored messages of the file's sessions, or (newest) the largest stored
  // modification time among them.
  int64_t MessagesOf(const std::string& path) { return Query("COALESCE(SUM(message_count), 0)", path); }
  int64_t StoredMtime(const std::string& path) { return Query("COALESCE(MAX(file_mtime), 0)", path); }
  int64_t Query(const std::string& what, const std::string& path) {
    util::Result<db::Pool::Lease> lease = archive->Reader()->Acquire();
    if (!lease.ok()) return -1;
    util::Result<db::Stmt> st =
        (*lease)->Prepare("SELECT " + what + " FROM sessions WHERE file_path = ?");
    if (!st.ok()) return -1;
    st->BindText(1, path);
    util::Result<bool> row = st->Step();
    return row.ok() && *row ? st->Int(0) : -1;
  }
  int64_t Count(const std::string& sql) {
    util::Result<db::Pool::Lease> lease = archive->Reader()->Acquire();
    if (!lease.ok()) return -1;
    util::Result<db::Stmt> st = (*lease)->Prepare(sql);
    if (!st.ok()) return -1;
    util::Result<bool> row = st->Step();
    return row.ok() && *row ? st->Int(0) : -1;
  }
  double CorpusMB() const { return static_cast<double>(stats.bytes) / (1 << 20); }

  std::string root;
  std::string claudeDir;
  bench::CorpusStats stats;
  std::unique_ptr<db::DB> archive;
  std::unique_ptr<sync::Engine> engine;
  double firstSyncSeconds = 0;
  int64_t firstSyncMessages = 0;  // stored
  double resyncSeconds = 0;
};

World& TheWorld() {
  static World* w = new World;
  static std::unique_ptr<World> owner(w);  // removes the files at exit
  return *w;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string LargestTranscript(const std::string& dir) {
  std::string best;
  uintmax_t size = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    if (e.path().parent_path().filename() == "subagents") continue;
    if (e.file_size() > size) {
      size = e.file_size();
      best = e.path().string();
    }
  }
  return best;
}

int64_t MtimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Waits (polling every 2 ms, at most 60 s) until the archive's row for
// `path` records the file as it is now (its modification time); answers the
// seconds since `t0`.
double WaitVisible(World& w, const std::string& path, Clock::time_point t0) {
  const int64_t mtime = MtimeOf(path);
  Clock::time_point limit = t0 + std::chrono::seconds(60);
  while (Clock::now() < limit) {
    if (w.StoredMtime(path) == mtime) return std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

void Report(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2] * 1000;
  state.counters["max_ms"] = samples.back() * 1000;
  state.counters["min_ms"] = samples.front() * 1000;
  state.counters["samples"] = static_cast<double>(samples.size());
}

// mode: 0 append, 1 large, 2 new.
void BM_WriteToVisible(benchmark::State& state, int mode) {
  World& w = TheWorld();
  util::Result<std::unique_ptr<sync::Watcher>> watcher = sync::NewWatcher(
      std::chrono::milliseconds(500),
      [&](const std::vector<std::string>& paths) { w.engine->SyncPaths(paths); }, {});
  if (!watcher.ok()) {
    state.SkipWithError(watcher.error().message().c_str());
    return;
  }
  (*watcher)->WatchRecursive(w.claudeDir);
  (*watcher)->Start();

  std::string path;
  if (mode == 0) {
    // A single-session transcript, synced before the measurement.
    bench::ClaudeSessionSpec spec;
    spec.sessionId = "bench-append";
    spec.targetBytes = 200 << 10;
    spec.rewinds = false;
    spec.subagents = false;
    path = w.claudeDir + "/-Users-dev-code-bench/bench-append.jsonl";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bench::GenerateClaudeSession(spec);
    w.engine->SyncPaths({path});
  } else if (mode == 1) {
    path = LargestTranscript(w.claudeDir);
  }

  std::vector<double> samples;
  int n = 0;
  int noNewMessages = 0;  // writes whose row updated without more stored messages
  for (auto _ : state) {
    // Writes fall at spread-out points of the watcher's 500 ms tick, as
    // real ones do (not right after the previous batch's tick).
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(600 + (n * 137) % 500));
    state.ResumeTiming();
    double seconds;
    if (mode == 2) {
      bench::ClaudeSessionSpec spec;
      spec.sessionId = "bench-new-" + std::to_string(n);
      spec.targetBytes = 200 << 10;
      spec.seed = 100 + n;
      path = w.claudeDir + "/-Users-dev-code-bench/" + spec.sessionId + ".jsonl";
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::string text = bench::GenerateClaudeSession(spec);
      std::ofstream(path, std::ios::binary) << text;
      seconds = WaitVisible(w, path, Clock::now());
    } else {
      int64_t before = w.MessagesOf(path);
      std::string text = bench::GenerateClaudeAppend(bench::LastEntryUuid(ReadAll(path)), 4096, 7 + n);
      std::ofstream(path, std::ios::binary | std::ios::app) << text;
      seconds = WaitVisible(w, path, Clock::now());
      if (seconds >= 0 && w.MessagesOf(path) <= before) ++noNewMessages;
    }
    ++n;
    if (seconds < 0) {
      state.SkipWithError("the write never became visible");
      break;
    }
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  (*watcher)->Stop();
  if (!samples.empty()) Report(state, samples);
  state.counters["no_new_messages"] = noNewMessages;
  if (mode == 1) state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}
BENCHMARK_CAPTURE(BM_WriteToVisible, append, 0)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteToVisible, large, 1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteToVisible, new, 2)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Resync(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    double longestGap = 0;  // seconds without a successful read
    long failedReads = 0, reads = 0;
    std::thread reader([&] {
      Clock::time_point lastOK = Clock::now();
      bool failing = false;
      while (!stop.load()) {
        util::Result<db::Pool::Lease> lease = w.archive->Reader()->Acquire();
        bool ok = false;
        if (lease.ok()) {
          util::Result<db::Stmt> st = (*lease)->Prepare("SELECT COUNT(*) FROM starred_sessions");
          ok = st.ok() && st->Step().ok();
        }
        ++reads;
        Clock::time_point now = Clock::now();
        if (ok) {
          if (failing) longestGap = std::max(longestGap, std::chrono::duration<double>(now - lastOK).count());
          failing = false;
          lastOK = now;
        } else {
          failing = true;
          ++failedReads;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Clock::time_point start = Clock::now();
    sync::SyncStats st = w.engine->ResyncAll(util::Context::Background());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    reader.join();
    if (st.Aborted) {
      state.SkipWithError("the resync was aborted");
      return;
    }
    state.SetIterationTime(seconds);
    w.resyncSeconds = seconds;
    const double messages = static_cast<double>(w.Count("SELECT COUNT(*) FROM messages"));
    state.counters["messages"] = messages;
    state.counters["messages_per_s"] = messages / seconds;
    state.counters["MB_per_s"] = w.CorpusMB() / seconds;
    state.counters["first_sync_messages_per_s"] = static_cast<double>(w.firstSyncMessages) / w.firstSyncSeconds;
    state.counters["first_sync_MB_per_s"] = w.CorpusMB() / w.firstSyncSeconds;
    state.counters["unavailable_ms"] = longestGap * 1000;
    state.counters["failed_reads"] = static_cast<double>(failedReads);
    state.counters["reads"] = static_cast<double>(reads);
    state.counters["sessions"] = st.Synced;
    state.counters["first_sync_s"] = w.firstSyncSeconds;
    state.counters["corpus_MB"] = static_cast<double>(w.stats.bytes) / (1 << 20);
  }
}
BENCHMARK(BM_Resync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RawLoad(benchmark::State& state) {
  World& w = TheWorld();
  bench::ArchiveRows rows;
  std::string err;
  if (!rows.Read(w.archive->Path(), &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const std::string dir = MakeTempDir("quorlant-resync-bench-raw");
    const std::string path = dir + "/sessions.db";
    {
      util::Result<std::unique_ptr<db::DB>> d = db::DB::Open(path);  // the schema
      if (!d.ok()) {
        state.SkipWithError(d.error().message().c_str());
        return;
      }
      (void)(*d)->Close();
    }
    seconds = rows.LoadInto(path, &err);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (seconds < 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  const double messages = static_cast<double>(rows.Rows("messages"));
  state.counters["messages"] = messages;
  state.counters["messages_per_s"] = messages / seconds;
  state.counters["MB_per_s"] = w.CorpusMB() / seconds;
  state.counters["first_sync_over_raw"] = seconds / w.firstSyncSeconds;
  if (w.resyncSeconds > 0) state.counters["resync_over_raw"] = seconds / w.resyncSeconds;
}
BENCHMARK(BM_RawLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
