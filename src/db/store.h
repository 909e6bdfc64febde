// Store: the data-access interface through which the HTTP server, the
// insight prompt builder and the chat-export importer read and write the
// archive. Implemented by the local SQLite archive (db::DB) and by the
// read-only store over the PostgreSQL mirror.
//
// What every implementation honours:
//  1. ReadOnly() is constant for the life of the store.
//  2. A read-only store answers every write with ErrReadOnly itself and
//     changes nothing.
//  3. An absent record is an empty optional with no error (GetSession,
//     GetSessionFull, GetInsight); lists come back empty when nothing matches.
//  4. EncodeCursor's cursors are accepted by DecodeCursor of the same store;
//     a cursor that fails verification yields an error that Is(ErrInvalidCursor).
//  5. Failures caused by the context's cancellation or deadline keep
//     util::ErrCanceled / util::ErrDeadlineExceeded reachable with Is().
//
// Implementations are safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/analytics.h"
#include "db/message.h"
#include "db/records.h"
#include "db/session.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::db {

// "not available in remote mode": every write of a read-only store.
extern const util::Error ErrReadOnly;
// "invalid cursor": every failure of DecodeCursor wraps it.
extern const util::Error ErrInvalidCursor;
// "session excluded": UpsertSession of an id the user deleted for good.
extern const util::Error ErrSessionExcluded;
// "invalid search query": Search of a query the full-text engine cannot
// parse (an unbalanced quote, a bare operator, an unknown column); the
// server answers it as a bad request.
extern const util::Error ErrInvalidSearchQuery;

class Store {
 public:
  virtual ~Store() = default;

  // Writes (a read-only store answers each with ErrReadOnly).
  virtual util::Error BulkStarSessions(const std::vector<std::string>& session_ids) = 0;
  virtual util::Error DeleteInsight(int64_t id) = 0;
  // Rows deleted (0 when missing or not in the trash).
  virtual util::Result<int64_t> DeleteSessionIfTrashed(const std::string& id) = 0;
  // Number of sessions deleted.
  virtual util::Result<int> EmptyTrash() = 0;
  // The new insight's id.
  virtual util::Result<int64_t> InsertInsight(const Insight& insight) = 0;
  // The pin's id.
  virtual util::Result<int64_t> PinMessage(const std::string& session_id, int64_t message_id,
                                           const std::optional<std::string>& note) = 0;
  // An absent name clears the name.
  virtual util::Error RenameSession(const std::string& id,
                                    const std::optional<std::string>& display_name) = 0;
  virtual util::Error ReplaceSessionMessages(const std::string& session_id,
                                             const std::vector<Message>& msgs) = 0;
  // Rows changed (0 when missing or not in the trash).
  virtual util::Result<int64_t> RestoreSession(const std::string& id) = 0;
  virtual util::Error SoftDeleteSession(const std::string& id) = 0;
  // Whether the session exists.
  virtual util::Result<bool> StarSession(const std::string& session_id) = 0;
  virtual util::Error UnpinMessage(const std::string& session_id, int64_t message_id) = 0;
  virtual util::Error UnstarSession(const std::string& session_id) = 0;
  // Fails with an error that Is(ErrSessionExcluded) for an excluded id.
  virtual util::Error UpsertSession(const Session& s) = 0;

  // Cursors of the session list.
  virtual util::Result<SessionCursor> DecodeCursor(std::string_view cursor) = 0;
  virtual std::string EncodeCursor(const std::string& ended_at, const std::string& id,
                                   int total = 0) = 0;
  // Replaces the cursor signing key with a copy of the given bytes.
  virtual void SetCursorSecret(std::string_view secret) = 0;

  // Sessions.
  virtual util::Result<SessionPage> ListSessions(const util::Context& ctx,
                                                 const SessionFilter& f) = 0;
  virtual util::Result<std::optional<Session>> GetSession(const util::Context& ctx,
                                                          const std::string& id) = 0;
  virtual util::Result<std::optional<Session>> GetSessionFull(const util::Context& ctx,
                                                              const std::string& id) = 0;
  virtual util::Result<std::vector<Session>> GetChildSessions(const util::Context& ctx,
                                                              const std::string& parent_id) = 0;
  // Empty when the session is not found (any failure reads as not found).
  virtual std::optional<SessionVersion> GetSessionVersion(const std::string& id) = 0;
  virtual util::Result<std::vector<Session>> ListTrashedSessions(const util::Context& ctx) = 0;
  virtual util::Result<SessionActivityResponse> GetSessionActivity(const util::Context& ctx,
                                                                   const std::string& id) = 0;

  // Messages.
  // Ascending: ordinals >= from, lowest first; descending: ordinals <= from,
  // highest first. A limit outside 1..1000 means 100.
  virtual util::Result<std::vector<Message>> GetMessages(const util::Context& ctx,
                                                         const std::string& session_id, int from,
                                                         int limit, bool ascending) = 0;
  virtual util::Result<std::vector<Message>> GetAllMessages(const util::Context& ctx,
                                                            const std::string& session_id) = 0;

  // Filter menus and statistics.
  virtual util::Result<std::vector<ProjectInfo>> GetProjects(const util::Context& ctx,
                                                             bool exclude_one_shot,
                                                             bool exclude_automated) = 0;
  virtual util::Result<std::vector<AgentInfo>> GetAgents(const util::Context& ctx,
                                                         bool exclude_one_shot,
                                                         bool exclude_automated) = 0;
  virtual util::Result<std::vector<std::string>> GetMachines(const util::Context& ctx,
                                                             bool exclude_one_shot,
                                                             bool exclude_automated) = 0;
  virtual util::Result<std::vector<ProjectFilePath>> GetProjectFilePaths(
      const util::Context& ctx) = 0;
  virtual util::Result<Stats> GetStats(const util::Context& ctx, bool exclude_one_shot,
                                       bool exclude_automated) = 0;

  // Search.
  virtual bool HasFTS() = 0;
  virtual util::Result<SearchPage> Search(const util::Context& ctx, const SearchFilter& f) = 0;
  // Ordinals of the session's matching messages, ascending.
  virtual util::Result<std::vector<int>> SearchSession(const util::Context& ctx,
                                                       const std::string& session_id,
                                                       const std::string& query) = 0;

  // Analytics.
  virtual util::Result<ActivityResponse> GetAnalyticsActivity(const util::Context& ctx,
                                                              const AnalyticsFilter& f,
                                                              const std::string& granularity) = 0;
  virtual util::Result<HeatmapResponse> GetAnalyticsHeatmap(const util::Context& ctx,
                                                            const AnalyticsFilter& f,
                                                            const std::string& metric) = 0;
  virtual util::Result<HourOfWeekResponse> GetAnalyticsHourOfWeek(const util::Context& ctx,
                                                                  const AnalyticsFilter& f) = 0;
  virtual util::Result<ProjectsAnalyticsResponse> GetAnalyticsProjects(
      const util::Context& ctx, const AnalyticsFilter& f) = 0;
  virtual util::Result<SessionShapeResponse> GetAnalyticsSessionShape(
      const util::Context& ctx, const AnalyticsFilter& f) = 0;
  virtual util::Result<AnalyticsSummary> GetAnalyticsSummary(const util::Context& ctx,
                                                             const AnalyticsFilter& f) = 0;
  virtual util::Result<ToolsAnalyticsResponse> GetAnalyticsTools(const util::Context& ctx,
                                                                 const AnalyticsFilter& f) = 0;
  virtual util::Result<TopSessionsResponse> GetAnalyticsTopSessions(
      const util::Context& ctx, const AnalyticsFilter& f, const std::string& metric) = 0;
  virtual util::Result<VelocityResponse> GetAnalyticsVelocity(const util::Context& ctx,
                                                              const AnalyticsFilter& f) = 0;

  // Pins, stars and insights.
  // session_id "" lists the pins of every session.
  virtual util::Result<std::vector<PinnedMessage>> ListPinnedMessages(
      const util::Context& ctx, const std::string& session_id) = 0;
  virtual util::Result<std::vector<std::string>> ListStarredSessionIDs(
      const util::Context& ctx) = 0;
  virtual util::Result<std::optional<Insight>> GetInsight(const util::Context& ctx,
                                                          int64_t id) = 0;
  virtual util::Result<std::vector<Insight>> ListInsights(const util::Context& ctx,
                                                          const InsightFilter& f) = 0;

  // False for the local archive, true for a store that refuses writes.
  virtual bool ReadOnly() = 0;
};

}  // namespace quorlant::db
