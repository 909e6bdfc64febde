// Store: the data-access interface through which the HTTP server, the
// insight prompt builder and the chat-export importer read and write the
// archive. Implemented by the local SQLite archive (db::DB) and by stores
// that only read (see read_only_store.h).
//
// What every implementation honours:
//  1. ReadOnly() is constant for the life of the store.
//  2. A read-only store answers every write with ErrReadOnly itself and
//     changes nothing.
//  3. An absent record is an empty optional with no error (GetSession,
//     GetSessionFull, GetInsight); lists come back empty when nothing matches.
//  4. EncodeCursor's cursors are accepted by DecodeCursor of the same store;
//     a cursor that fails verification yields an error that Is(ErrInvalidCursor).
//  5. The records carry the HTTP API's JSON keys (store/json.h): the server
//     writes them unchanged.
//  6. Failures caused by the context's cancellation or deadline keep
//     util::ErrCanceled / util::ErrDeadlineExceeded reachable with Is().
//
// Implementations are safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/analytics.h"
#include "store/message.h"
#include "store/records.h"
#include "store/session.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::store {

// "not available in remote mode": every write of a read-only store.
extern const util::Error ErrReadOnly;
// "invalid cursor": every failure of DecodeCursor wraps it.
extern const util::Error ErrInvalidCursor;
// "session excluded": UpsertSession of an id the user deleted for good.
extern const util::Error ErrSessionExcluded;
// "invalid search query": Search of a query the store's search engine cannot
// parse (an unbalanced quote, a bare operator, an unknown column); the
// server answers it as a bad request.
extern const util::Error ErrInvalidSearchQuery;

class Store {
 public:
  virtual ~Store() = default;

  // ---- writes (a read-only store answers each with ErrReadOnly)

  // Stars every listed session that exists, all or nothing; ids without a
  // session are passed over. An empty list does nothing.
  virtual util::Error BulkStarSessions(const std::vector<std::string>& session_ids) = 0;
  // Deletes the insight; a missing id is no error.
  virtual util::Error DeleteInsight(int64_t id) = 0;
  // Deletes the session for good when it is in the trash (its id then stays
  // excluded from later upserts). The rows deleted: 0 when missing or not
  // in the trash.
  virtual util::Result<int64_t> DeleteSessionIfTrashed(const std::string& id) = 0;
  // Deletes every trashed session for good, as DeleteSessionIfTrashed; the
  // number deleted.
  virtual util::Result<int> EmptyTrash() = 0;
  // Stores the insight under a new id and creation time of the store's
  // choosing (the record's own are ignored); the new id.
  virtual util::Result<int64_t> InsertInsight(const Insight& insight) = 0;
  // Pins a message of the session (pinning again replaces only the note).
  // The pin's id; 0 when the session has no message with that id.
  virtual util::Result<int64_t> PinMessage(const std::string& session_id, int64_t message_id,
                                           const std::optional<std::string>& note) = 0;
  // Names a session that is not in the trash; an absent name clears the
  // name. A missing id is no error.
  virtual util::Error RenameSession(const std::string& id,
                                    const std::optional<std::string>& display_name) = 0;
  // Replaces every stored message of the session (with tool calls and
  // result events) by msgs in one step; pins follow their ordinals.
  virtual util::Error ReplaceSessionMessages(const std::string& session_id,
                                             const std::vector<Message>& msgs) = 0;
  // Takes the session out of the trash. Rows changed: 0 when missing or not
  // in the trash.
  virtual util::Result<int64_t> RestoreSession(const std::string& id) = 0;
  // Moves the session to the trash; a missing or trashed id is no error.
  virtual util::Error SoftDeleteSession(const std::string& id) = 0;
  // Stars the session (a second star keeps the first one's time). Whether
  // the session exists.
  virtual util::Result<bool> StarSession(const std::string& session_id) = 0;
  // Removes the pin; a missing pin is no error.
  virtual util::Error UnpinMessage(const std::string& session_id, int64_t message_id) = 0;
  // Removes the star; a missing star is no error.
  virtual util::Error UnstarSession(const std::string& session_id) = 0;
  // Inserts or updates the session row (not its messages). Fails with an
  // error that Is(ErrSessionExcluded) for an id deleted for good.
  virtual util::Error UpsertSession(const Session& s) = 0;

  // ---- cursors of the session list (the text form of store/cursor.h)

  // Reads a cursor signed with this store's key. Every failure wraps
  // ErrInvalidCursor; the unsigned form is accepted with Total 0.
  virtual util::Result<SessionCursor> DecodeCursor(std::string_view cursor) = 0;
  // The signed cursor of the given activity time, id and total (left out at 0).
  virtual std::string EncodeCursor(const std::string& ended_at, const std::string& id,
                                   int total = 0) = 0;
  // Replaces the signing key with a copy of the given bytes; cursors signed
  // before then no longer verify.
  virtual void SetCursorSecret(std::string_view secret) = 0;

  // ---- sessions

  // One page of the sessions matching f that have messages and are not in
  // the trash, newest activity (end, else start, else creation) first, ties
  // by id descending. A limit outside 1..500 means 200. NextCursor is set
  // when a further page exists; Total counts every match and is carried by
  // the cursor. A bad cursor fails with ErrInvalidCursor before any read.
  virtual util::Result<SessionPage> ListSessions(const util::Context& ctx,
                                                 const SessionFilter& f) = 0;
  // The session unless it is missing or in the trash (then empty), with the
  // list fields only.
  virtual util::Result<std::optional<Session>> GetSession(const util::Context& ctx,
                                                          const std::string& id) = 0;
  // The session, trashed or not, with its file fields where the store has
  // them; empty when missing.
  virtual util::Result<std::optional<Session>> GetSessionFull(const util::Context& ctx,
                                                              const std::string& id) = 0;
  // The sessions whose parent is parent_id, earliest start first; empty for
  // an unknown parent.
  virtual util::Result<std::vector<Session>> GetChildSessions(const util::Context& ctx,
                                                              const std::string& parent_id) = 0;
  // The message count and a change marker of the session, trashed or not,
  // for the live watch; empty when it is not found (any failure reads as
  // not found).
  virtual std::optional<SessionVersion> GetSessionVersion(const std::string& id) = 0;
  // The sessions in the trash, most recently trashed first, at most 500.
  virtual util::Result<std::vector<Session>> ListTrashedSessions(const util::Context& ctx) = 0;
  // The session's activity timeline: equal time buckets from its first to
  // its last dated message. No buckets and a total of 0 for an unknown id.
  virtual util::Result<SessionActivityResponse> GetSessionActivity(const util::Context& ctx,
                                                                   const std::string& id) = 0;

  // ---- messages (each with its tool calls and their result events)

  // Ascending: ordinals >= from, lowest first; descending: ordinals <= from,
  // highest first. A limit outside 1..1000 means 100. Empty for an unknown
  // session or a from beyond the last ordinal.
  virtual util::Result<std::vector<Message>> GetMessages(const util::Context& ctx,
                                                         const std::string& session_id, int from,
                                                         int limit, bool ascending) = 0;
  // The messages GetMessages answers, handed to `each` one at a time in the
  // same order, for answers too large to hold whole. A store may read them
  // in parts, and holds no read resource while `each` runs; so a page can
  // mix rows from before and after a write made while it is being read. An
  // error of `each` stops the read and is returned as it is. This default
  // reads the page with GetMessages.
  virtual util::Error StreamMessages(const util::Context& ctx, const std::string& session_id,
                                     int from, int limit, bool ascending,
                                     const std::function<util::Error(const Message&)>& each);
  // Every message of the session in ordinal order; empty for an unknown id.
  virtual util::Result<std::vector<Message>> GetAllMessages(const util::Context& ctx,
                                                            const std::string& session_id) = 0;

  // ---- filter menus and statistics, over sessions not in the trash; the
  // two flags hide one-shot and automated sessions as SessionFilter's do.

  // Every project with its count of listed sessions (with messages, no
  // subagents or forks), by name.
  virtual util::Result<std::vector<ProjectInfo>> GetProjects(const util::Context& ctx,
                                                             bool exclude_one_shot,
                                                             bool exclude_automated) = 0;
  // Every agent with its session count, by name.
  virtual util::Result<std::vector<AgentInfo>> GetAgents(const util::Context& ctx,
                                                         bool exclude_one_shot,
                                                         bool exclude_automated) = 0;
  // The distinct machine names, sorted.
  virtual util::Result<std::vector<std::string>> GetMachines(const util::Context& ctx,
                                                             bool exclude_one_shot,
                                                             bool exclude_automated) = 0;
  // One stored transcript path per project, by project; empty where the
  // store keeps no file paths.
  virtual util::Result<std::vector<ProjectFilePath>> GetProjectFilePaths(
      const util::Context& ctx) = 0;
  // Session, message, project and machine totals over the listed sessions
  // and the earliest start (null when no session counts).
  virtual util::Result<Stats> GetStats(const util::Context& ctx, bool exclude_one_shot,
                                       bool exclude_automated) = 0;

  // ---- search

  // Whether Search can answer; the server does not call Search otherwise.
  virtual bool HasFTS() = 0;
  // One hit per session that is not in the trash: the best matching message
  // of each (harness-written and system messages never match), then the
  // sessions whose name or first message holds the text (ordinal -1). f.Query
  // is the text as the user typed it; each store turns it into its own query
  // syntax. A limit outside 1..500 means 50; NextCursor is the next offset,
  // 0 on the last page. A query the engine cannot parse fails with
  // ErrInvalidSearchQuery.
  virtual util::Result<SearchPage> Search(const util::Context& ctx, const SearchFilter& f) = 0;
  // Ordinals, ascending, of the session's messages whose text or tool
  // result holds the query as a substring (ASCII case folded); harness and
  // system messages excluded. Empty for an empty query.
  virtual util::Result<std::vector<int>> SearchSession(const util::Context& ctx,
                                                       const std::string& session_id,
                                                       const std::string& query) = 0;

  // ---- analytics, over the sessions that f selects (see AnalyticsFilter)

  // Sessions and messages per day, week or month (granularity).
  virtual util::Result<ActivityResponse> GetAnalyticsActivity(const util::Context& ctx,
                                                              const AnalyticsFilter& f,
                                                              const std::string& granularity) = 0;
  // One entry per day of the range with the metric's value and level.
  virtual util::Result<HeatmapResponse> GetAnalyticsHeatmap(const util::Context& ctx,
                                                            const AnalyticsFilter& f,
                                                            const std::string& metric) = 0;
  // Messages per weekday and hour.
  virtual util::Result<HourOfWeekResponse> GetAnalyticsHourOfWeek(const util::Context& ctx,
                                                                  const AnalyticsFilter& f) = 0;
  // Per-project totals and trends.
  virtual util::Result<ProjectsAnalyticsResponse> GetAnalyticsProjects(
      const util::Context& ctx, const AnalyticsFilter& f) = 0;
  // Distributions of session length, duration and autonomy.
  virtual util::Result<SessionShapeResponse> GetAnalyticsSessionShape(
      const util::Context& ctx, const AnalyticsFilter& f) = 0;
  // Totals, averages and the busiest project.
  virtual util::Result<AnalyticsSummary> GetAnalyticsSummary(const util::Context& ctx,
                                                             const AnalyticsFilter& f) = 0;
  // Tool calls by category, by agent and over time.
  virtual util::Result<ToolsAnalyticsResponse> GetAnalyticsTools(const util::Context& ctx,
                                                                 const AnalyticsFilter& f) = 0;
  // The sessions ranking highest by the metric.
  virtual util::Result<TopSessionsResponse> GetAnalyticsTopSessions(
      const util::Context& ctx, const AnalyticsFilter& f, const std::string& metric) = 0;
  // Turn-cycle and response-time percentiles and rates per active minute.
  virtual util::Result<VelocityResponse> GetAnalyticsVelocity(const util::Context& ctx,
                                                              const AnalyticsFilter& f) = 0;

  // ---- pins, stars and insights

  // The session's pins, newest first; session_id "" lists the pins of every
  // session not in the trash with their message and session (at most 500).
  virtual util::Result<std::vector<PinnedMessage>> ListPinnedMessages(
      const util::Context& ctx, const std::string& session_id) = 0;
  // Ids of the starred sessions, most recently starred first.
  virtual util::Result<std::vector<std::string>> ListStarredSessionIDs(
      const util::Context& ctx) = 0;
  // The insight; empty when missing.
  virtual util::Result<std::optional<Insight>> GetInsight(const util::Context& ctx,
                                                          int64_t id) = 0;
  // The insights matching f, newest first, at most 500.
  virtual util::Result<std::vector<Insight>> ListInsights(const util::Context& ctx,
                                                          const InsightFilter& f) = 0;

  // False for the local archive, true for a store that refuses writes.
  virtual bool ReadOnly() = 0;
};

}  // namespace quorlant::store
