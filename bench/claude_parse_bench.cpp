// Claude Code transcripts: full-parse throughput and peak memory, the cost of
// an incremental read of appended bytes, and discovery over many files.
//
//   ParseClaudeSession   a 100 MB linear transcript and a bushy 100,000-entry
//                        tree; MB/s, and peak heap (and resident set) per MB
//                        of transcript during one parse.
//   ParseClaudeSessionFrom  KB appended to a 10 or 100 MB transcript; the time
//                        must follow the appended bytes, not the file size.
//   DiscoverClaudeProjects  10,000 session files in 50 project folders.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include "bench_util.h"
#include "corpus.h"
#include "parser/claude_parser.h"
#include "parser/discovery.h"

// ---- heap accounting: live and peak bytes of every operator new ------------

namespace {
// Bytes now held through the replaced operators below, and the highest value seen since
// runFullParse last reset g_peak to g_live.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// Counts the block's usable size, which can exceed the requested size, then raises g_peak with a
// compare-exchange loop; a failed exchange reloads peak, so the loop ends once peak is at least
// live.
void noteAlloc(void* p) {
  int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                 static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}
// Subtracts the same usable size noteAlloc added, so g_live returns to its earlier level once
// every counted block is released.
void noteFree(void* p) { g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed); }

void* allocOrThrow(size_t n) {
  // A zero-byte request still gets a distinct non-null block, as operator new must return one.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void* alignedOrThrow(size_t n, std::align_val_t a) {
  size_t align = static_cast<size_t>(a);
  // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes at 64-byte alignment
  // rounds up to 128, and zero becomes one alignment unit.
  size_t size = (n + align - 1) / align * align;
  void* p = std::aligned_alloc(align, size == 0 ? align : size);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void release(void* p) noexcept {
  // Deleting null is a no-op and must not change the counters.
  if (p == nullptr) return;
  noteFree(p);
  std::free(p);
}
}  // namespace

// These replacements route every C++ heap allocation in the process, the parser's included,
// through the counters; the nothrow forms turn bad_alloc into nullptr.
void* operator new(size_t n) { return allocOrThrow(n); }
void* operator new[](size_t n) { return allocOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try { return allocOrThrow(n); } catch (...) { return nullptr; }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try { return allocOrThrow(n); } catch (...) { return nullptr; }
}
void* operator new(size_t n, std::align_val_t a) { return alignedOrThrow(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return alignedOrThrow(n, a); }
// Every delete form ends in release; the size and alignment hints are ignored because free accepts
// blocks from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }

namespace {

using quorlant::bench::ClaudeSessionSpec;
namespace qp = quorlant::parser;

// Peak resident set since the last reset (Linux: VmHWM, reset through
// /proc/self/clear_refs). -1 when unavailable.
void resetPeakRSS() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
int64_t peakRSSBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The VmHWM value is in kB and atoll stops at the unit, so "VmHWM:   204800 kB" gives
    // 209,715,200 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// Created on first use and removed with all generated inputs when the program exits.
quorlant::bench::ScopedTempDir& tmp() {
  static quorlant::bench::ScopedTempDir d("quorlant-claude-bench");
  return d;
}

void mustWrite(const std::string& path, std::string_view text) {
  std::string err;
  // Aborts, since a benchmark without its input file would measure nothing.
  if (!quorlant::bench::WriteFileText(path, text, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::abort();
  }
}

// A linear transcript of about `mb` MB (no rewinds), written once per size.
const std::string& linearTranscript(int mb) {
  // Caches the path per size, so the 100 MB file is generated once even though two benchmarks use
  // it; references into a std::map stay valid after later insertions.
  static std::map<int, std::string> paths;
  auto it = paths.find(mb);
  if (it != paths.end()) return it->second;
  ClaudeSessionSpec spec;
  spec.sessionId = "linear-" + std::to_string(mb);
  // mb << 20 bytes: 100 gives 104,857,600; the fixed seed makes every run parse the same file.
  spec.targetBytes = static_cast<size_t>(mb) << 20;
  spec.rewinds = false;
  spec.seed = 42;
  std::string path = tmp().path + "/" + spec.sessionId + ".jsonl";
  mustWrite(path, quorlant::bench::GenerateClaudeSession(spec));
  return paths[mb] = path;
}

const std::string& bushyTranscript() {
  static std::string path = [] {
    std::string p = tmp().path + "/bushy.jsonl";
    mustWrite(p, quorlant::bench::GenerateClaudeBushyTree(100000, 7));
    return p;
  }();
  return path;
}

int64_t fileSize(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

void runFullParse(benchmark::State& state, const std::string& path) {
  const int64_t size = fileSize(path);
  const double mb = static_cast<double>(size) / (1 << 20);
  size_t sessions = 0, messages = 0;
  int64_t peakHeap = 0, peakRSS = -1;
  for (auto _ : state) {
    state.PauseTiming();
    // With timing paused, the heap peak is reset to the current live bytes, so peakHeap counts
    // only what one parse adds.
    g_peak.store(g_live.load());
    const int64_t before = g_live.load();
    resetPeakRSS();
    state.ResumeTiming();
    auto r = qp::ParseClaudeSession(path, "bench", "host");
    state.PauseTiming();
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    peakHeap = std::max(peakHeap, g_peak.load() - before);
    peakRSS = std::max(peakRSS, peakRSSBytes());
    sessions = r->size();
    messages = 0;
    for (const auto& s : *r) messages += s.Messages.size();
    { auto drop = std::move(r); }  // freeing the result is not part of the parse
    state.ResumeTiming();
  }
  // Bytes per iteration are the file size, so the reported rate is transcript MB per second.
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MB"] = mb;
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["messages"] = static_cast<double>(messages);
  // Peak parse heap per byte of transcript: 300 MiB of peak growth on a 100 MiB file gives 3.0.
  state.counters["peak_heap_per_MB"] = static_cast<double>(peakHeap) / mb / (1 << 20);
  if (peakRSS > 0) state.counters["peak_rss_MB"] = static_cast<double>(peakRSS) / (1 << 20);
}

void BM_ParseClaudeSession_Linear(benchmark::State& state) {
  runFullParse(state, linearTranscript(static_cast<int>(state.range(0))));
}
// Five fixed iterations, since each parses a 100 MB file.
BENCHMARK(BM_ParseClaudeSession_Linear)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ParseClaudeSession_Bushy100k(benchmark::State& state) { runFullParse(state, bushyTranscript()); }
BENCHMARK(BM_ParseClaudeSession_Bushy100k)->Unit(benchmark::kMillisecond)->Iterations(10);

// `appendKB` KB appended to a `fileMB` MB transcript; each iteration reads
// the appended part from the old end of the file.
void BM_ParseClaudeSessionFrom(benchmark::State& state) {
  const int fileMB = static_cast<int>(state.range(0));
  // KB to bytes: 16 gives 16,384.
  const size_t appendBytes = static_cast<size_t>(state.range(1)) << 10;
  const std::string& base = linearTranscript(fileMB);
  std::string text;
  {
    std::ifstream in(base, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The old file size is the offset of the first appended byte, where each iteration starts
  // reading.
  const int64_t offset = static_cast<int64_t>(text.size());
  // The appended exchange continues from the transcript's last entry, so it attaches to the
  // existing chain.
  std::string appended = quorlant::bench::GenerateClaudeAppend(quorlant::bench::LastEntryUuid(text), appendBytes);
  const std::string path = tmp().path + "/append-" + std::to_string(fileMB) + "-" + std::to_string(state.range(1)) + ".jsonl";
  text += appended;
  mustWrite(path, text);
  // Frees the in-memory copy before timing starts.
  text.clear();
  text.shrink_to_fit();
  size_t messages = 0;
  for (auto _ : state) {
    auto r = qp::ParseClaudeSessionFrom(path, offset, 1000);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    messages = r->Messages.size();
    benchmark::DoNotOptimize(r);
  }
  // The rate is measured against the appended bytes only, so equal rates for 10 and 100 MB files
  // at the same append size show that time follows the append.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(appended.size()));
  state.counters["appended_bytes"] = static_cast<double>(appended.size());
  state.counters["new_messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_ParseClaudeSessionFrom)
    ->Args({100, 1})
    ->Args({100, 16})
    ->Args({100, 256})
    ->Args({10, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_DiscoverClaudeProjects(benchmark::State& state) {
  // Builds the 10,000-file tree once per process, on the first call.
  static const std::string root = [] {
    std::string r = tmp().path + "/discovery";
    std::string err;
    if (!quorlant::bench::WriteClaudeDiscoveryTree(r, 10000, 50, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::abort();
    }
    return r;
  }();
  size_t files = 0;
  for (auto _ : state) {
    qp::Discovery found = qp::DiscoverClaudeProjects(root);
    files = found.Files.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["files"] = static_cast<double>(files);
  // Items are files found per iteration, giving files per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files));
}
BENCHMARK(BM_DiscoverClaudeProjects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
