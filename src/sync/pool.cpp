// The worker pool and the collector of a pass.
#include <algorithm>
#include <exception>
#include <thread>

#include "sync/engine.h"
#include "util/log.h"
#include "util/time.h"

namespace quorlant::sync {

using Clock = std::chrono::steady_clock;

namespace {

// A batch is written once it holds this many sessions...
constexpr size_t kBatchSessions = 100;
// ...or this many bytes of parsed text, whichever comes first, so that a run
// of very long transcripts is not held in memory a hundred at a time.
constexpr size_t kBatchBytes = 32u << 20;
// A bulk load commits less often: every commit writes the index pages it
// touched to the log again (500 and 64 MiB measured about 8% faster than
// 100 and 32 MiB on a cold pass; larger batches gained nothing more).
constexpr size_t kBulkBatchSessions = 500;
constexpr size_t kBulkBatchBytes = 64u << 20;

// How often the collector looks at the context while no result is ready.
constexpr std::chrono::milliseconds kCancelPoll{50};

size_t approxBytes(const parser::ParseResult& r) {
  size_t n = 512;
  for (const parser::ParsedMessage& m : r.Messages) {
    n += 256 + m.Content.size() + m.TokenUsage.size() + m.Model.size();
    for (const parser::ParsedToolCall& c : m.ToolCalls) {
      n += 128 + c.InputJSON.size();
      for (const parser::ParsedToolResultEvent& e : c.ResultEvents) n += 128 + e.Content.size();
    }
    for (const parser::ParsedToolResult& res : m.ToolResults) n += 64 + res.ContentRaw.size();
  }
  return n;
}

}  // namespace

void Engine::noteWarning(SyncStats& stats, std::string text) {
  util::Logf("warning: %s", text.c_str());
  stats.fileWarnings.push_back(std::move(text));
}

int Engine::workerCount() const {
  int n = workers_.load();
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

std::unique_ptr<workerPool> Engine::startWorkers(const util::Context& ctx,
                                                 std::vector<parser::DiscoveredFile> files) {
  const int workers = workerCount();
  // Parsed files wait here for the collector; the bound keeps at most a few
  // of them in memory when writing is slower than parsing.
  auto pool = std::make_unique<workerPool>(std::move(files), static_cast<size_t>(workers));
  const int started = std::min<int>(workers, static_cast<int>(pool->files.size()));
  for (int w = 0; w < started; ++w) {
    pool->threads.emplace_back([this, ctx, p = pool.get()] {
      for (;;) {
        size_t i = p->next.fetch_add(1);
        if (i >= p->files.size()) return;
        const parser::DiscoveredFile& f = p->files[i];
        syncJob job;
        job.path = f.Path;
        if (ctx.Done()) {
          job.result.err = ctx.Err();
        } else {
          try {
            job.result = processFile(f.Path, f.Project, f.Agent);
            // Converted here, beside the parse, so that the collector only writes.
            for (parser::ParseResult& res : job.result.results) {
              const size_t bytes = approxBytes(res);
              pendingWrite pw{std::move(res.Session), std::move(res.Messages)};
              job.sessions.push_back(convertSession(blockedResultCategories_, pw));
              job.sessions.back().bytes = bytes;
            }
            job.result.results.clear();
          } catch (const std::exception& e) {
            // One bad file must not end the process or stall the pass.
            job.result = processResult();
            job.sessions.clear();
            job.result.err = util::Error::Format("processing %s: %s", f.Path.c_str(), e.what());
          }
        }
        p->results.Push(std::move(job));
      }
    });
  }
  return pool;
}

SyncStats Engine::collectAndBatch(const util::Context& ctx, workerPool& pool, int count,
                                  const ProgressFunc& progress) {
  SyncStats stats;
  stats.TotalSessions = count;
  stats.filesDiscovered = count;
  Progress prog;
  prog.Phase = PhaseSyncing;
  prog.SessionsTotal = count;
  auto report = [&] {
    if (progress) progress(prog);
  };

  std::vector<convertedSession> pending;
  size_t pendingBytes = 0;
  auto flush = [&] {
    if (pending.empty()) return;
    for (const convertedSession& c : pending) prog.MessagesIndexed += c.parsedMessages;
    writeCounts wc = writeBatch(pending);
    stats.Synced += wc.synced;
    stats.Failed += static_cast<int>(wc.failed.size());
    stats.writesFailed += static_cast<int>(wc.failed.size());
    for (FileFailure& f : wc.failed) stats.failures.push_back(std::move(f));
    pending.clear();
    pendingBytes = 0;
  };

  int received = 0;
  while (received < count) {
    // Cancellation wins over results that are ready.
    if (ctx.Done()) {
      stats.Aborted = true;
      break;
    }
    syncJob job;
    if (!pool.results.PopFor(&job, kCancelPoll)) continue;
    ++received;
    processResult& r = job.result;
    for (std::string& w : r.warnings) noteWarning(stats, std::move(w));

    if (r.err.Is(errNotRegularFile)) {
      // Nothing to read there, and nothing broken on this side: passed over,
      // and named again by every pass while the path stays as it is.
      noteWarning(stats, "skipped " + r.err.message());
      stats.RecordSkip();
      ++prog.SessionsDone;
      report();
      continue;
    }

    if (r.err) {
      if (ctx.Done()) {
        stats.Aborted = true;
        break;
      }
      stats.RecordFailed();
      stats.failures.push_back({job.path, r.err.message()});
      // Not read again until it changes.
      if (r.mtime != 0) cacheSkip(job.path, r.mtime);
      util::Logf("sync error: %s", r.err.message().c_str());
      continue;
    }

    if (r.skip) {
      stats.RecordSkip();
      ++prog.SessionsDone;
      report();
      continue;
    }

    if (!job.sessions.empty() || r.incremental) {
      clearSkip(job.path);
      ++stats.filesOK;
      if (r.incremental) {
        int newMessages = static_cast<int>(r.incremental->msgs.size());
        if (util::Error err = writeIncremental(*r.incremental)) {
          util::Logf("%s", err.message().c_str());
          stats.RecordFailed();
          ++stats.writesFailed;
          stats.failures.push_back({job.path, err.message()});
          continue;
        }
        stats.RecordSynced(1);
        prog.MessagesIndexed += newMessages;
      } else {
        for (convertedSession& c : job.sessions) {
          pendingBytes += c.bytes;
          pending.push_back(std::move(c));
        }
        const bool bulk = bulkLoad_ != nullptr;
        if (pending.size() >= (bulk ? kBulkBatchSessions : kBatchSessions) ||
            pendingBytes >= (bulk ? kBulkBatchBytes : kBatchBytes)) {
          flush();
        }
      }
      ++prog.SessionsDone;
      report();
      continue;
    }

    // The parser found no session in the file.
    cacheSkip(job.path, r.mtime);
    ++prog.SessionsDone;
    report();
  }

  // Every file yields one result; the rest are dropped unread.
  for (; received < count; ++received) (void)pool.results.Pop();

  flush();
  // A bulk load builds its indexes before the subagent links, which look
  // sessions up through them.
  if (bulkLoad_ != nullptr) {
    if (ctx.Done()) {
      stats.indexesPending = true;  // left to the next pass, or to the next open
    } else {
      prog.BuildingSearchIndex = true;
      report();
      prog.BuildingSearchIndex = false;
      Clock::time_point start = Clock::now();
      if (util::Error err = finishBulkLoad()) {
        stats.indexesPending = true;
        noteWarning(stats, "search index not built: " + err.message() +
                               "; the next sync or start builds it");
      } else if (!progress) {
        util::Logf("bulk load: indexes and search index built in %s",
                   util::FormatElapsed(Clock::now() - start).c_str());
      }
    }
  }
  if (util::Error err = db_->LinkSubagentSessions()) {
    util::Logf("link subagent sessions: %s", err.message().c_str());
  }
  prog.Phase = PhaseDone;
  report();
  return stats;
}

}  // namespace quorlant::sync
