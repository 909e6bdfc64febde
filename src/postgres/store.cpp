/*
 * Store is the PostgreSQL-backed store. NewStore opens a Pool from the URL, schema and insecure
 * flag and hands it to a Store, which owns it through pg_. A cursor secret is kept under a
 * reader-writer mutex, so SetCursorSecret can replace it while other threads copy it through
 * cursorKey. The local-archive queries at the end return empty results.
 */
#include "postgres/store.h"

#include <mutex>

#include "postgres/connect.h"

namespace quorlant::postgres {

using util::Result;

Result<std::unique_ptr<Store>> Store::NewStore(const std::string& url, const std::string& schema,
                                               bool allow_insecure) {
  auto pool = Open(url, schema, allow_insecure);
  if (!pool.ok()) return pool.error();
  return std::make_unique<Store>(std::move(*pool));
}

Store::Store(std::unique_ptr<Pool> pool) : pg_(std::move(pool)) {}

Store::~Store() = default;

util::Error Store::Close() { return pg_->Close(); }

void Store::SetCursorSecret(std::string_view secret) {
  // An exclusive lock guards the write. cursorKey takes a shared lock and returns a copy, so no
  // reader sees the string mid-assignment.
  std::unique_lock lock(cursorMu_);
  cursorSecret_.assign(secret.data(), secret.size());
}

std::string Store::cursorKey() const {
  std::shared_lock lock(cursorMu_);
  return cursorSecret_;
}

// What only a local archive keeps. These never touch the pool, so they
// answer the same while the database is unreachable.

Result<std::vector<store::Session>> Store::ListTrashedSessions(const util::Context&) {
  return std::vector<store::Session>{};
}

Result<std::vector<store::ProjectFilePath>> Store::GetProjectFilePaths(const util::Context&) {
  return std::vector<store::ProjectFilePath>{};
}

Result<std::vector<store::PinnedMessage>> Store::ListPinnedMessages(const util::Context&,
                                                                    const std::string&) {
  return std::vector<store::PinnedMessage>{};
}

Result<std::vector<std::string>> Store::ListStarredSessionIDs(const util::Context&) {
  return std::vector<std::string>{};
}

// The empty optional reports "no insight" for every id.
Result<std::optional<store::Insight>> Store::GetInsight(const util::Context&, int64_t) {
  return std::optional<store::Insight>{};
}

Result<std::vector<store::Insight>> Store::ListInsights(const util::Context&,
                                                        const store::InsightFilter&) {
  return std::vector<store::Insight>{};
}

}  // namespace quorlant::postgres
