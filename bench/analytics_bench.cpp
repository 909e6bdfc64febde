// Every analytics call of the archive over a one-year range, on an archive
// of 20,000 sessions and 1,000,000 messages spread over 2025 (with tool
// calls, system and thinking messages, several agents and projects). Each
// case reports p50 and p95 of one call (p50_ms, p95_ms); velocity, which
// reads every message in scope, also reports its peak memory above what
// was in use when the call began: heap_peak_mb for the program's own
// allocations and sqlite_peak_mb for SQLite's (page cache included).
//
// The archive is generated on the first run and kept at QUORLANT_BENCH_DB
// (default /tmp/quorlant-analytics-bench/sessions.db).
//
//   build/rel/bench/analytics_bench --benchmark_filter=velocity
// QUORLANT_BENCH_SAMPLES sets the calls per case (default 20).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/db.h"

// The program's heap in use and its peak, counted by the global operator
// new and delete of this executable.
namespace {
// Bytes in use now and the highest value since the last reset, both in malloc_usable_size units
// and shared by all threads.
std::atomic<int64_t> g_heap_now{0};
std::atomic<int64_t> g_heap_peak{0};

// Backs both forms of operator new. A zero-byte request gets one byte, so each new returns a
// distinct non-null pointer. Failure throws bad_alloc as operator new must.
void* Counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the usable size of the block, not n, so the delete side can subtract the same figure
  // without knowing the requested size.
  const int64_t now = g_heap_now += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  // A lock-free maximum: on failure compare_exchange_weak reloads peak, and the loop ends once the
  // stored peak is at least now.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (p == nullptr) return;
  // Uses the same usable-size measure as Counted, so each block adds and removes an equal amount.
  g_heap_now -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
// The sized deletes ignore the size for that reason.
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }

namespace {

namespace fs = std::filesystem;
using quorlant::bench::XorShift;
using quorlant::db::DB;
using quorlant::store::AnalyticsFilter;
using quorlant::util::Result;

constexpr int kSessions = 20000;
constexpr int kMessages = 1000000;
constexpr int64_t kYearStart = 1735689600;  // 2025-01-01T00:00:00Z

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string Stamp(int64_t unix_ms) {
  return quorlant::util::Time::FromUnixMillis(unix_ms).FormatRFC3339Millis();
}

// Writes the archive's rows with plain SQLite calls in one transaction. The
// full-text index is left empty (its insert trigger is dropped for the load
// and put back after): no analytics call reads it.
void Generate(const std::string& path) {
  sqlite3* db = nullptr;
  // SQLITE_DONE and SQLITE_ROW count as success too, so the same check serves open, exec and step.
  auto check = [&](int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
      Die(std::string(what) + ": " + sqlite3_errmsg(db));
    }
  };
  check(sqlite3_open(path.c_str(), &db), "open");
  // WAL with synchronous off serves the one-off bulk load. Dropping messages_ai fails, and so ends
  // the program, if the schema has no such trigger. BEGIN opens the single transaction that is
  // committed after the loop.
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;"
                     "DROP TRIGGER messages_ai; BEGIN;",
                     nullptr, nullptr, nullptr),
        "begin");
  // Three statements are prepared once and rebound for each row. A session row is written after
  // its messages, because its counts and end time are known only then.
  sqlite3_stmt *ss = nullptr, *ms = nullptr, *ts = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO sessions (id, project, machine, agent, first_message,"
                           " started_at, ended_at, message_count, user_message_count,"
                           " relationship_type, total_output_tokens, has_total_output_tokens,"
                           " created_at) VALUES (?,?,'local',?,?,?,?,?,?,?,?,?,?)",
                           -1, &ss, nullptr),
        "prepare sessions");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO messages (session_id, ordinal, role, content, timestamp,"
                           " has_thinking, has_tool_use, content_length, is_system)"
                           " VALUES (?,?,?,?,?,?,?,?,?)",
                           -1, &ms, nullptr),
        "prepare messages");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO tool_calls (message_id, session_id, tool_name, category)"
                           " VALUES (?,?,?,?)",
                           -1, &ts, nullptr),
        "prepare tool_calls");

  XorShift rng;
  const std::vector<std::string> words = quorlant::bench::RandomWords(rng, 2000);
  // Repeats weight the draw: four sessions in ten are claude, two each are codex and gemini, and
  // one each is cursor and copilot.
  const char* agents[] = {"claude", "claude", "claude", "claude", "codex",
                          "codex",  "gemini", "gemini", "cursor", "copilot"};
  const char* categories[] = {"Bash", "Read", "Edit", "Write", "Grep",
                              "Glob", "Task", "Tool", "Other"};
  int messages_left = kMessages;
  int spread = 0;
  for (int i = 0; i < kSessions; ++i) {
    // Lengths from 5 to 95 in pairs around 50: exactly kMessages in all.
    int n;
    // Each pair shares one draw of spread in 0..45: the even session gets 50 + spread and the odd
    // one 50 - spread. Each pair holds 100 messages, and 10,000 pairs make exactly 1,000,000. For
    // example, spread 30 gives 80 and 20.
    if (i % 2 == 0) {
      spread = static_cast<int>(rng.Next() % 46);
      n = 50 + spread;
    } else {
      n = 50 - spread;
    }
    // The last session takes what remains. With pairs summing to 100 this equals the pair rule's
    // own value, so the total stays exact.
    if (i == kSessions - 1) n = messages_left;
    messages_left -= n;

    char id[32];
    // Ids run from s000000 to s019999. The buffer is reused for each session, so its binds copy it
    // (SQLITE_TRANSIENT).
    std::snprintf(id, sizeof id, "s%06d", i);
    // The start falls at a random second in the 365 days from kYearStart and is kept in
    // milliseconds.
    const int64_t start_ms = (kYearStart + static_cast<int64_t>(rng.Next() % (365 * 86400))) * 1000;
    int64_t at = start_ms;
    int users = 0;
    for (int k = 0; k < n; ++k) {
      // Even ordinals are user messages and odd ones assistant. system is set only on users (1 in
      // 20); thinking (3 in 10) and tool use (1 in 2) are set only on assistants.
      const bool user = k % 2 == 0;
      const bool system = user && rng.Next() % 20 == 0;
      const bool thinking = !user && rng.Next() % 10 < 3;
      const bool tool = !user && rng.Next() % 2 == 0;
      // user_message_count counts users that are not system messages.
      if (user && !system) users++;
      std::string content;
      const int nwords = 5 + static_cast<int>(rng.Next() % 60);
      for (int w = 0; w < nwords; ++w) {
        if (w) content += ' ';
        content += words[rng.Next() % words.size()];
      }
      sqlite3_bind_text(ms, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ms, 2, k);
      sqlite3_bind_text(ms, 3, user ? "user" : "assistant", -1, SQLITE_STATIC);
      sqlite3_bind_text(ms, 4, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
      const std::string stamp = Stamp(at);
      sqlite3_bind_text(ms, 5, stamp.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ms, 6, thinking);
      sqlite3_bind_int(ms, 7, tool);
      sqlite3_bind_int(ms, 8, static_cast<int>(content.size()));
      sqlite3_bind_int(ms, 9, system);
      check(sqlite3_step(ms), "insert message");
      sqlite3_reset(ms);
      // The insert has already run before the reset, so last_insert_rowid gives its id for the
      // tool calls.
      const int64_t message_id = sqlite3_last_insert_rowid(db);
      // A tool-use message gets one or two tool_calls rows; other messages get none.
      for (int c = tool ? 1 + static_cast<int>(rng.Next() % 2) : 0; c > 0; --c) {
        sqlite3_bind_int64(ts, 1, message_id);
        sqlite3_bind_text(ts, 2, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ts, 3, "tool", -1, SQLITE_STATIC);
        sqlite3_bind_text(ts, 4, categories[rng.Next() % 9], -1, SQLITE_STATIC);
        check(sqlite3_step(ts), "insert tool call");
        sqlite3_reset(ts);
      }
      // The next message comes 2 to 601 seconds later. This gap is added after the last message
      // too, so ended_at lies past the last message's time.
      at += (2 + static_cast<int64_t>(rng.Next() % 600)) * 1000;
    }
    char project[32];
    // The number is the product of two draws in 0..7. It lies in 0..49 and is skewed toward low
    // values, with project-00 the most common.
    std::snprintf(project, sizeof project, "project-%02d",
                  static_cast<int>(rng.Next() % 8 * (rng.Next() % 8)));
    const std::string started = Stamp(start_ms), ended = Stamp(at);
    sqlite3_bind_text(ss, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ss, 2, project, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ss, 3, agents[rng.Next() % 10], -1, SQLITE_STATIC);
    sqlite3_bind_text(ss, 4, words[rng.Next() % words.size()].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ss, 5, started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ss, 6, ended.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ss, 7, n);
    sqlite3_bind_int(ss, 8, users);
    // About one session in 50 is a subagent; the rest get an empty type.
    sqlite3_bind_text(ss, 9, rng.Next() % 50 == 0 ? "subagent" : "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ss, 10, static_cast<int64_t>(rng.Next() % 200000));
    // About four sessions in five mark their output token total as present.
    sqlite3_bind_int(ss, 11, rng.Next() % 5 != 0);
    // created_at equals started_at.
    sqlite3_bind_text(ss, 12, started.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(ss), "insert session");
    sqlite3_reset(ss);
  }
  sqlite3_finalize(ss);
  sqlite3_finalize(ms);
  sqlite3_finalize(ts);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  // After the commit, the full-text script puts back the dropped trigger, leaving the index empty
  // for the rows loaded without it.
  check(sqlite3_exec(db, quorlant::db::DefaultFTSScript().c_str(), nullptr, nullptr, nullptr),
        "full-text triggers");
  // TRUNCATE folds the WAL into the main file and empties it, so later opens start without a large
  // log.
  check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
        "checkpoint");
  sqlite3_close(db);
}

DB& Archive() {
  // Built once on first use; every case goes through this single handle.
  static std::unique_ptr<DB> db = [] {
    const char* env = std::getenv("QUORLANT_BENCH_DB");
    const fs::path path = env ? env : "/tmp/quorlant-analytics-bench/sessions.db";
    fs::create_directories(path.parent_path());
    // An existing file is reused as it stands, whatever its contents. Deleting it makes the next
    // run regenerate it.
    if (!fs::exists(path)) {
      auto t0 = std::chrono::steady_clock::now();
      {
        Result<std::unique_ptr<DB>> made = DB::Open(path.string());  // the schema
        if (!made.ok()) Die("open: " + made.error().message());
      }
      Generate(path.string());
      std::fprintf(stderr, "generated %d sessions, %d messages in %.0f s\n", kSessions, kMessages,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    Result<std::unique_ptr<DB>> opened = DB::Open(path.string());
    if (!opened.ok()) Die("open: " + opened.error().message());
    return std::move(*opened);
  }();
  return *db;
}

int Samples(int fallback) {
  const char* env = std::getenv("QUORLANT_BENCH_SAMPLES");
  // A non-numeric or non-positive setting counts as 1, since atoi gives 0 for a non-number.
  return env ? std::max(1, std::atoi(env)) : fallback;
}

// The dashboard's default question: all of 2025 in a zone with daylight
// saving time, one-shot sessions hidden.
AnalyticsFilter Year() {
  // Dates are given as whole days. Every case starts from this filter, so ExcludeOneShot applies
  // to all of them.
  AnalyticsFilter f;
  f.From = "2025-01-01";
  f.To = "2025-12-31";
  f.Timezone = "Europe/Berlin";
  f.ExcludeOneShot = true;
  return f;
}

using Call = std::function<quorlant::util::Error(const AnalyticsFilter&)>;

// Reduces any Result to its error so that all cases fit one Call type. An ok result gives a
// default Error, which tests false in Timed.
template <typename T>
quorlant::util::Error ErrorOf(const Result<T>& r) {
  return r.ok() ? quorlant::util::Error() : r.error();
}

void Timed(benchmark::State& state, const Call& call, AnalyticsFilter f, bool memory) {
  // Touching the archive here opens or generates it before the first timed call.
  DB& db = Archive();
  (void)db;
  std::vector<double> ms;
  int64_t heap_peak = 0, sqlite_peak = 0;
  for (auto _ : state) {
    sqlite3_int64 cur = 0, hi = 0;
    // Reset flag 1 sets SQLite's high-water mark to current use, so the mark read later covers
    // this call only.
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &cur, &hi, 1);  // resets the high-water mark
    const int64_t heap_base = g_heap_now.load();
    // Starting the peak at the current level limits heap_peak to growth during this call.
    // Allocations made on other threads count too.
    g_heap_peak = heap_base;
    auto t0 = std::chrono::steady_clock::now();
    quorlant::util::Error err = call(f);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    // Peak growth above the heap in use at the start of the call, as the maximum over all samples.
    heap_peak = std::max(heap_peak, g_heap_peak.load() - heap_base);
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &cur, &hi, 0);
    // The SQLite figure is its high-water mark since the reset minus what it holds when the call
    // returns, taking the largest over all samples.
    sqlite_peak = std::max<int64_t>(sqlite_peak, hi - cur);
  }
  std::sort(ms.begin(), ms.end());
  // A nearest-rank percentile on the sorted times: index floor(q * n), capped at n - 1. With 20
  // samples, p50 is element 10 and p95 is element 19.
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  if (memory) {
    state.counters["heap_peak_mb"] = static_cast<double>(heap_peak) / (1 << 20);
    state.counters["sqlite_peak_mb"] = static_cast<double>(sqlite_peak) / (1 << 20);
  }
}

const quorlant::util::Context kCtx = quorlant::util::Context::Background();

struct Case {
  const char* name;
  Call call;
  // When set, registration puts Hour = 14 on the filter.
  bool hour_filter = false;
  // Adds the heap and SQLite peak counters; only velocity sets it.
  bool memory = false;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"summary",
       [](const AnalyticsFilter& f) { return ErrorOf(Archive().GetAnalyticsSummary(kCtx, f)); }},
      {"summary_hour_filter",
       [](const AnalyticsFilter& f) { return ErrorOf(Archive().GetAnalyticsSummary(kCtx, f)); },
       true},
      {"projects",
       [](const AnalyticsFilter& f) { return ErrorOf(Archive().GetAnalyticsProjects(kCtx, f)); }},
      {"activity_day",
       [](const AnalyticsFilter& f) {
         return ErrorOf(Archive().GetAnalyticsActivity(kCtx, f, "day"));
       }},
      {"activity_week",
       [](const AnalyticsFilter& f) {
         return ErrorOf(Archive().GetAnalyticsActivity(kCtx, f, "week"));
       }},
      {"heatmap",
       [](const AnalyticsFilter& f) {
         return ErrorOf(Archive().GetAnalyticsHeatmap(kCtx, f, "messages"));
       }},
      {"hour_of_week",
       [](const AnalyticsFilter& f) { return ErrorOf(Archive().GetAnalyticsHourOfWeek(kCtx, f)); }},
      {"session_shape",
       [](const AnalyticsFilter& f) {
         return ErrorOf(Archive().GetAnalyticsSessionShape(kCtx, f));
       }},
      {"top_messages",
       [](const AnalyticsFilter& f) {
         return ErrorOf(Archive().GetAnalyticsTopSessions(kCtx, f, "messages"));
       }},
      {"top_duration",
       [](const AnalyticsFilter& f) {
         return ErrorOf(Archive().GetAnalyticsTopSessions(kCtx, f, "duration"));
       }},
      {"top_messages_hour_filter",
       [](const AnalyticsFilter& f) {
         return ErrorOf(Archive().GetAnalyticsTopSessions(kCtx, f, "messages"));
       },
       true},
      {"tools",
       [](const AnalyticsFilter& f) { return ErrorOf(Archive().GetAnalyticsTools(kCtx, f)); }},
      {"velocity",
       [](const AnalyticsFilter& f) { return ErrorOf(Archive().GetAnalyticsVelocity(kCtx, f)); },
       false, true},
  };
  return cases;
}

// Registration runs during static initialization, before the main of BENCHMARK_MAIN. Each lambda
// holds c by reference, which stays valid because Cases() returns a function-local static, and
// keeps its own copy of the filter.
const bool kRegistered = [] {
  for (const Case& c : Cases()) {
    AnalyticsFilter f = Year();
    if (c.hour_filter) f.Hour = 14;
    // Iterations are fixed to the sample count, so each iteration is one timed call. The wall
    // clock is used instead of CPU time.
    benchmark::RegisterBenchmark(
        (std::string("analytics/") + c.name).c_str(),
        [&c, f](benchmark::State& state) { Timed(state, c.call, f, c.memory); })
        ->Iterations(Samples(20))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
