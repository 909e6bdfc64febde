// postgres::Store: the archive read from the shared PostgreSQL mirror that
// `pg push` fills. It answers every read of store::Store with SQL on the
// mirror's tables (sessions, messages, tool_calls, tool_result_events),
// refuses every write with store::ErrReadOnly (through store::ReadOnlyStore),
// and answers what only a local archive has (stars, pins, insights, trash,
// project files) with empty results that need no connection.
//
// Values reach the server only as numbered parameters; statement text is
// made of fixed fragments. Timestamps arrive in UTC (the pool's sessions run
// with TimeZone UTC) and are written with FormatISO8601. The mirror keeps no
// source-file data: file fields of every Session are null, every Message id
// and ToolCall message id is 0.
//
// Safe for concurrent use: the pool is, and the cursor key is copied out
// under a shared lock. The store keeps no other state.
//
// The implementation is spread over store_*.cpp by subject: sessions and
// cursor (store_sessions.cpp), messages and search (store_messages.cpp,
// store_search.cpp), summaries and activity (store_summaries.cpp), analytics
// (store_analytics_*.cpp).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "postgres/pool.h"
#include "store/read_only_store.h"

namespace quorlant::postgres {

class Store final : public store::ReadOnlyStore {
 public:
  // Opens the pool (Open, with the same three values); its failure is
  // returned unchanged and no store is made. The cursor key starts empty.
  static util::Result<std::unique_ptr<Store>> NewStore(const std::string& url,
                                                       const std::string& schema,
                                                       bool allow_insecure);
  explicit Store(std::unique_ptr<Pool> pool);
  ~Store() override;

  // The pool, for the schema routines (EnsureSchema, CheckSchemaCompat).
  Pool& DB() { return *pg_; }
  // Closes the pool; the store is not used afterwards.
  util::Error Close();

  // ---- cursor and sessions
  util::Result<store::SessionCursor> DecodeCursor(std::string_view cursor) override;
  std::string EncodeCursor(const std::string& ended_at, const std::string& id,
                           int total = 0) override;
  void SetCursorSecret(std::string_view secret) override;
  util::Result<store::SessionPage> ListSessions(const util::Context& ctx,
                                                const store::SessionFilter& f) override;
  util::Result<std::optional<store::Session>> GetSession(const util::Context& ctx,
                                                         const std::string& id) override;
  util::Result<std::optional<store::Session>> GetSessionFull(const util::Context& ctx,
                                                             const std::string& id) override;
  util::Result<std::vector<store::Session>> GetChildSessions(const util::Context& ctx,
                                                             const std::string& parent_id) override;
  std::optional<store::SessionVersion> GetSessionVersion(const std::string& id) override;

  // ---- summaries and the session timeline
  util::Result<std::vector<store::ProjectInfo>> GetProjects(const util::Context& ctx,
                                                            bool exclude_one_shot,
                                                            bool exclude_automated) override;
  util::Result<std::vector<store::AgentInfo>> GetAgents(const util::Context& ctx,
                                                        bool exclude_one_shot,
                                                        bool exclude_automated) override;
  util::Result<std::vector<std::string>> GetMachines(const util::Context& ctx,
                                                     bool exclude_one_shot,
                                                     bool exclude_automated) override;
  util::Result<store::Stats> GetStats(const util::Context& ctx, bool exclude_one_shot,
                                      bool exclude_automated) override;
  util::Result<store::SessionActivityResponse> GetSessionActivity(const util::Context& ctx,
                                                                  const std::string& id) override;

  // ---- messages and search
  util::Result<std::vector<store::Message>> GetMessages(const util::Context& ctx,
                                                        const std::string& session_id, int from,
                                                        int limit, bool ascending) override;
  util::Result<std::vector<store::Message>> GetAllMessages(const util::Context& ctx,
                                                           const std::string& session_id) override;
  bool HasFTS() override { return true; }
  util::Result<store::SearchPage> Search(const util::Context& ctx,
                                         const store::SearchFilter& f) override;
  util::Result<std::vector<int>> SearchSession(const util::Context& ctx,
                                               const std::string& session_id,
                                               const std::string& query) override;

  // ---- analytics
  util::Result<store::AnalyticsSummary> GetAnalyticsSummary(
      const util::Context& ctx, const store::AnalyticsFilter& f) override;
  util::Result<store::ProjectsAnalyticsResponse> GetAnalyticsProjects(
      const util::Context& ctx, const store::AnalyticsFilter& f) override;
  util::Result<store::ActivityResponse> GetAnalyticsActivity(
      const util::Context& ctx, const store::AnalyticsFilter& f,
      const std::string& granularity) override;
  util::Result<store::HeatmapResponse> GetAnalyticsHeatmap(const util::Context& ctx,
                                                           const store::AnalyticsFilter& f,
                                                           const std::string& metric) override;
  util::Result<store::HourOfWeekResponse> GetAnalyticsHourOfWeek(
      const util::Context& ctx, const store::AnalyticsFilter& f) override;
  util::Result<store::SessionShapeResponse> GetAnalyticsSessionShape(
      const util::Context& ctx, const store::AnalyticsFilter& f) override;
  util::Result<store::ToolsAnalyticsResponse> GetAnalyticsTools(
      const util::Context& ctx, const store::AnalyticsFilter& f) override;
  util::Result<store::VelocityResponse> GetAnalyticsVelocity(
      const util::Context& ctx, const store::AnalyticsFilter& f) override;
  util::Result<store::TopSessionsResponse> GetAnalyticsTopSessions(
      const util::Context& ctx, const store::AnalyticsFilter& f,
      const std::string& metric) override;

  // ---- what only a local archive keeps: empty, with no statement sent
  util::Result<std::vector<store::Session>> ListTrashedSessions(const util::Context& ctx) override;
  util::Result<std::vector<store::ProjectFilePath>> GetProjectFilePaths(
      const util::Context& ctx) override;
  util::Result<std::vector<store::PinnedMessage>> ListPinnedMessages(
      const util::Context& ctx, const std::string& session_id) override;
  util::Result<std::vector<std::string>> ListStarredSessionIDs(const util::Context& ctx) override;
  util::Result<std::optional<store::Insight>> GetInsight(const util::Context& ctx,
                                                         int64_t id) override;
  util::Result<std::vector<store::Insight>> ListInsights(const util::Context& ctx,
                                                         const store::InsightFilter& f) override;

 private:
  // A copy of the cursor key, taken under the shared lock.
  std::string cursorKey() const;

  std::unique_ptr<Pool> pg_;
  mutable std::shared_mutex cursorMu_;
  std::string cursorSecret_;
};

}  // namespace quorlant::postgres
