// Sync engine: a cold pass over about 1 GB of generated Claude Code and
// Codex transcripts, and a pass over 10,000 unchanged files.
//
//   BM_ColdPass/<workers>   a full pass into an empty archive with 2 or 8
//                           workers: MB/s, files/s, messages/s, and the peak
//                           resident set of the process that ran the pass
//                           (each pass runs in a child process of its own so
//                           that ru_maxrss is that pass's alone; it includes
//                           SQLite's page cache and memory-mapped archive),
//                           the peak of the C++ heap during the pass (the
//                           engine's own memory), and the largest transcript
//                           of the corpus.
//   BM_RawLoad              the baseline of the cold pass: the rows such a
//                           pass stores (read from an archive it filled
//                           beforehand) written with raw SQLite calls into a
//                           fresh file, indexes and full-text index built
//                           once at the end (bench/raw_load.h): messages/s,
//                           MB/s of the corpus, and cold_over_raw, the
//                           8-worker cold pass's throughput as a fraction of
//                           this one's.
//   BM_UnchangedPass/<workers>  a full pass over 10,000 small transcripts that
//                           an earlier pass stored: the wall time of the
//                           pass (stat, skip tests, skip-cache write).
//
// The corpora are written under /tmp and removed at exit. The corpus size
// can be changed with QUORLANT_SYNC_BENCH_MB (default 1024).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "bench_util.h"
#include "corpus.h"
#include "db/db.h"
#include "parser/types.h"
#include "raw_load.h"
#include "sync/engine.h"
#include "util/log.h"

// The heap counted here is what the engine itself holds: parsed transcripts,
// queued results, the pending batch; SQLite's page cache and memory map are
// not in it.
#include "heap_count.h"

namespace {

using namespace quorlant;

using bench::MakeTempDir;

// A directory removed when the program ends.
struct TempTree {
  explicit TempTree(const char* prefix) : root(MakeTempDir(prefix)) {}
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

struct Corpus {
  TempTree dir{"quorlant-sync-bench"};
  bench::CorpusStats stats;
};

const Corpus& BigCorpus() {
  static Corpus* c = [] {
    auto* corpus = new Corpus;
    static std::unique_ptr<Corpus> owner(corpus);  // removes the files at exit
    bench::CorpusOptions opt;
    size_t mb = 1024;
    if (const char* v = std::getenv("QUORLANT_SYNC_BENCH_MB")) mb = std::strtoull(v, nullptr, 10);
    opt.totalBytes = mb << 20;
    std::string err;
    if (!bench::WriteCorpus(corpus->dir.root, opt, &corpus->stats, &err)) {
      std::fprintf(stderr, "writing corpus: %s\n", err.c_str());
      std::exit(1);
    }
    return corpus;
  }();
  return *c;
}

sync::AgentDirs DirsOf(const std::string& root) {
  return {{parser::AgentClaude, {root + "/claude/projects"}},
          {parser::AgentCodex, {root + "/codex/sessions"}}};
}

struct PassResult {
  double seconds = 0;
  long maxRssKB = 0;
  int64_t peakHeap = 0;
  int files = 0;
  int synced = 0;
  int failed = 0;
  long long messages = 0;  // parsed, as the progress reports count them
  long long stored = 0;    // rows of the messages table afterwards
  bool ok = false;
};

// The 8-worker cold pass's time, for the baseline's comparison.
double g_coldSeconds = 0;

long long CountMessages(db::DB& d) {
  util::Result<db::Pool::Lease> lease = d.Reader()->Acquire();
  if (!lease.ok()) return -1;
  util::Result<db::Stmt> st = (*lease)->Prepare("SELECT COUNT(*) FROM messages");
  if (!st.ok()) return -1;
  util::Result<bool> row = st->Step();
  return row.ok() && *row ? st->Int(0) : -1;
}

// One full pass into a fresh archive, in a child process.
PassResult ColdPassInChild(const std::string& corpusRoot, int workers) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The child ends with _exit: the parent's clean-up (the corpus) must not run here.
    close(fds[0]);
    util::SetLogSink([](std::string_view) {});
    PassResult r;
    {
      TempTree archive("quorlant-sync-bench-db");
      util::Result<std::unique_ptr<db::DB>> d = db::DB::Open(archive.root + "/sessions.db");
      if (d.ok()) {
        std::unique_ptr<sync::Engine> eng =
            sync::NewEngine(d->get(), DirsOf(corpusRoot), "local", {"Read", "Glob"});
        eng->SetWorkers(workers);
        sync::Progress last;
        g_peak.store(g_live.load());
        auto start = std::chrono::steady_clock::now();
        sync::SyncStats st =
            eng->SyncAll(util::Context::Background(), [&](sync::Progress p) { last = p; });
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        r.maxRssKB = ru.ru_maxrss;
        r.peakHeap = g_peak.load();
        r.files = st.TotalSessions;
        r.synced = st.Synced;
        r.failed = st.Failed;
        r.messages = last.MessagesIndexed;
        r.stored = CountMessages(**d);
        r.ok = true;
        eng.reset();
        (void)(*d)->Close();
      }
    }
    ssize_t n = write(fds[1], &r, sizeof r);
    (void)n;
    _exit(0);
  }
  close(fds[1]);
  PassResult r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

void BM_ColdPass(benchmark::State& state) {
  const Corpus& corpus = BigCorpus();
  const int workers = static_cast<int>(state.range(0));
  PassResult r;
  for (auto _ : state) {
    r = ColdPassInChild(corpus.dir.root, workers);
    if (!r.ok) {
      state.SkipWithError("the pass did not complete");
      return;
    }
    state.SetIterationTime(r.seconds);
  }
  const double mb = static_cast<double>(corpus.stats.bytes) / (1 << 20);
  state.counters["corpus_MB"] = mb;
  state.counters["MB_per_s"] = mb / r.seconds;
  state.counters["files"] = r.files;
  state.counters["files_per_s"] = r.files / r.seconds;
  state.counters["messages"] = static_cast<double>(r.messages);
  state.counters["messages_per_s"] = static_cast<double>(r.messages) / r.seconds;
  state.counters["stored_messages"] = static_cast<double>(r.stored);
  state.counters["stored_messages_per_s"] = static_cast<double>(r.stored) / r.seconds;
  state.counters["failed"] = r.failed;
  state.counters["peak_rss_MB"] = static_cast<double>(r.maxRssKB) / 1024;
  state.counters["peak_heap_MB"] = static_cast<double>(r.peakHeap) / (1 << 20);
  state.counters["largest_file_MB"] = static_cast<double>(corpus.stats.largestFile) / (1 << 20);
  if (workers == 8) g_coldSeconds = r.seconds;
}
BENCHMARK(BM_ColdPass)->Arg(2)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RawLoad(benchmark::State& state) {
  const Corpus& corpus = BigCorpus();
  util::SetLogSink([](std::string_view) {});
  bench::ArchiveRows rows;
  {
    // The rows: those a cold pass stores.
    TempTree source("quorlant-sync-bench-src");
    util::Result<std::unique_ptr<db::DB>> d = db::DB::Open(source.root + "/sessions.db");
    if (!d.ok()) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    sync::NewEngine(d->get(), DirsOf(corpus.dir.root), "local", {"Read", "Glob"})
        ->SyncAll(util::Context::Background());
    (void)(*d)->Close();
    std::string err;
    if (!rows.Read(source.root + "/sessions.db", &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  double seconds = 0;
  for (auto _ : state) {
    TempTree target("quorlant-sync-bench-raw");
    const std::string path = target.root + "/sessions.db";
    util::Result<std::unique_ptr<db::DB>> d = db::DB::Open(path);  // the schema
    if (!d.ok()) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    (void)(*d)->Close();
    std::string err;
    seconds = rows.LoadInto(path, &err);
    if (seconds < 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  util::SetLogSink(nullptr);
  const double mb = static_cast<double>(corpus.stats.bytes) / (1 << 20);
  const double messages = static_cast<double>(rows.Rows("messages"));
  state.counters["corpus_MB"] = mb;
  state.counters["MB_per_s"] = mb / seconds;
  state.counters["messages"] = messages;
  state.counters["messages_per_s"] = messages / seconds;
  if (g_coldSeconds > 0) state.counters["cold_over_raw"] = seconds / g_coldSeconds;
}
BENCHMARK(BM_RawLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UnchangedPass(benchmark::State& state) {
  static TempTree tree("quorlant-sync-bench-small");
  static bool written = [] {
    std::string err;
    if (!bench::WriteClaudeDiscoveryTree(tree.root + "/claude/projects", 10000, 50, &err)) {
      std::fprintf(stderr, "writing tree: %s\n", err.c_str());
      std::exit(1);
    }
    return true;
  }();
  (void)written;
  util::SetLogSink([](std::string_view) {});
  TempTree archive("quorlant-sync-bench-db");
  util::Result<std::unique_ptr<db::DB>> d = db::DB::Open(archive.root + "/sessions.db");
  if (!d.ok()) {
    state.SkipWithError(d.error().message().c_str());
    return;
  }
  std::unique_ptr<sync::Engine> eng = sync::NewEngine(d->get(), DirsOf(tree.root), "local", {"Read", "Glob"});
  eng->SetWorkers(static_cast<int>(state.range(0)));
  sync::SyncStats cold = eng->SyncAll(util::Context::Background());
  sync::SyncStats st;
  for (auto _ : state) st = eng->SyncAll(util::Context::Background());
  state.counters["files"] = st.TotalSessions;
  state.counters["skipped"] = st.Skipped;
  state.counters["cold_synced"] = cold.Synced;
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(st.TotalSessions), benchmark::Counter::kIsIterationInvariantRate);
  eng.reset();
  (void)(*d)->Close();
  util::SetLogSink(nullptr);
}
BENCHMARK(BM_UnchangedPass)->Arg(2)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
