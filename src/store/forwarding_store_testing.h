// A Store that passes every call on to another Store, for tests that
// change a few calls (an injected failure, a counted call) and keep the
// rest real. Header-only; for *_test.cpp files.
#pragma once

#include "store/store.h"

namespace quorlant::store::testing {

// Every override hands its arguments unchanged to in_ and returns in_'s result as is. The class
// keeps no state of its own, so a test subclass overrides only the calls it changes and reaches
// the real behaviour through in_ or ForwardingStore::Name.
class ForwardingStore : public Store {
 public:
  // Keeps a reference, not a copy: the wrapped Store must outlive this object, and every write
  // made through it lands in in_, where the test can look.
  explicit ForwardingStore(Store& in) : in_(in) {}

  // The whole id list goes to in_ in one call; nothing is split or checked here, so any
  // partial-failure behaviour is in_'s.
  util::Error BulkStarSessions(const std::vector<std::string>& session_ids) override {
    return in_.BulkStarSessions(session_ids);
  }
  util::Error DeleteInsight(int64_t id) override { return in_.DeleteInsight(id); }
  util::Result<int64_t> DeleteSessionIfTrashed(const std::string& id) override {
    return in_.DeleteSessionIfTrashed(id);
  }
  // The count comes straight from in_, so a test that wraps the call sees the inner store's
  // number.
  util::Result<int> EmptyTrash() override { return in_.EmptyTrash(); }
  util::Result<int64_t> InsertInsight(const Insight& insight) override {
    return in_.InsertInsight(insight);
  }
  util::Result<int64_t> PinMessage(const std::string& session_id, int64_t message_id,
                                   const std::optional<std::string>& note) override {
    return in_.PinMessage(session_id, message_id, note);
  }
  util::Error RenameSession(const std::string& id,
                            const std::optional<std::string>& display_name) override {
    return in_.RenameSession(id, display_name);
  }
  // The message vector is passed by reference straight through, so in_ sees the caller's own
  // vector with no copy made here.
  util::Error ReplaceSessionMessages(const std::string& session_id,
                                     const std::vector<Message>& msgs) override {
    return in_.ReplaceSessionMessages(session_id, msgs);
  }
  util::Result<int64_t> RestoreSession(const std::string& id) override {
    return in_.RestoreSession(id);
  }
  util::Error SoftDeleteSession(const std::string& id) override {
    return in_.SoftDeleteSession(id);
  }
  util::Result<bool> StarSession(const std::string& session_id) override {
    return in_.StarSession(session_id);
  }
  util::Error UnpinMessage(const std::string& session_id, int64_t message_id) override {
    return in_.UnpinMessage(session_id, message_id);
  }
  util::Error UnstarSession(const std::string& session_id) override {
    return in_.UnstarSession(session_id);
  }
  util::Error UpsertSession(const Session& s) override { return in_.UpsertSession(s); }
  // All three cursor calls go to in_, so cursors are signed and verified with in_'s key. A cursor
  // made through this wrapper verifies on in_, and the reverse also holds.
  util::Result<SessionCursor> DecodeCursor(std::string_view cursor) override {
    return in_.DecodeCursor(cursor);
  }
  // A default argument on a virtual function comes from the static type at the call, so calls
  // through a Store& use Store's default for total, not this declaration's.
  std::string EncodeCursor(const std::string& ended_at, const std::string& id,
                           int total = 0) override {
    return in_.EncodeCursor(ended_at, id, total);
  }
  // Returning a void expression from a void function is valid C++; the secret is installed only in
  // in_.
  void SetCursorSecret(std::string_view secret) override { return in_.SetCursorSecret(secret); }
  // The caller's context reaches in_ unchanged, so whatever in_ does with it applies to calls made
  // through the wrapper.
  util::Result<SessionPage> ListSessions(const util::Context& ctx,
                                         const SessionFilter& f) override {
    return in_.ListSessions(ctx, f);
  }
  util::Result<std::optional<Session>> GetSession(const util::Context& ctx,
                                                  const std::string& id) override {
    return in_.GetSession(ctx, id);
  }
  util::Result<std::optional<Session>> GetSessionFull(const util::Context& ctx,
                                                      const std::string& id) override {
    return in_.GetSessionFull(ctx, id);
  }
  util::Result<std::vector<Session>> GetChildSessions(const util::Context& ctx,
                                                      const std::string& parent_id) override {
    return in_.GetChildSessions(ctx, parent_id);
  }
  // Takes no context, unlike the other reads; the optional from in_ is returned as is.
  std::optional<SessionVersion> GetSessionVersion(const std::string& id) override {
    return in_.GetSessionVersion(id);
  }
  util::Result<std::vector<Session>> ListTrashedSessions(const util::Context& ctx) override {
    return in_.ListTrashedSessions(ctx);
  }
  util::Result<SessionActivityResponse> GetSessionActivity(const util::Context& ctx,
                                                           const std::string& id) override {
    return in_.GetSessionActivity(ctx, id);
  }
  util::Result<std::vector<Message>> GetMessages(const util::Context& ctx,
                                                 const std::string& session_id, int from, int limit,
                                                 bool ascending) override {
    return in_.GetMessages(ctx, session_id, from, limit, ascending);
  }
  // The callback is passed on by reference, and in_ alone decides when to call it and what to do
  // with an error it returns.
  util::Error StreamMessages(const util::Context& ctx, const std::string& session_id, int from,
                             int limit, bool ascending,
                             const std::function<util::Error(const Message&)>& each) override {
    return in_.StreamMessages(ctx, session_id, from, limit, ascending, each);
  }
  util::Result<std::vector<Message>> GetAllMessages(const util::Context& ctx,
                                                    const std::string& session_id) override {
    return in_.GetAllMessages(ctx, session_id);
  }
  // The exclusion flags are passed in the same order, and in_ applies them to the answer.
  util::Result<std::vector<ProjectInfo>> GetProjects(const util::Context& ctx,
                                                     bool exclude_one_shot,
                                                     bool exclude_automated) override {
    return in_.GetProjects(ctx, exclude_one_shot, exclude_automated);
  }
  util::Result<std::vector<AgentInfo>> GetAgents(const util::Context& ctx, bool exclude_one_shot,
                                                 bool exclude_automated) override {
    return in_.GetAgents(ctx, exclude_one_shot, exclude_automated);
  }
  util::Result<std::vector<std::string>> GetMachines(const util::Context& ctx,
                                                     bool exclude_one_shot,
                                                     bool exclude_automated) override {
    return in_.GetMachines(ctx, exclude_one_shot, exclude_automated);
  }
  util::Result<std::vector<ProjectFilePath>> GetProjectFilePaths(
      const util::Context& ctx) override {
    return in_.GetProjectFilePaths(ctx);
  }
  util::Result<Stats> GetStats(const util::Context& ctx, bool exclude_one_shot,
                               bool exclude_automated) override {
    return in_.GetStats(ctx, exclude_one_shot, exclude_automated);
  }
  // Reports in_'s index. A subclass that overrides only this call changes the answer but not what
  // in_'s Search does.
  bool HasFTS() override { return in_.HasFTS(); }
  util::Result<SearchPage> Search(const util::Context& ctx, const SearchFilter& f) override {
    return in_.Search(ctx, f);
  }
  util::Result<std::vector<int>> SearchSession(const util::Context& ctx,
                                               const std::string& session_id,
                                               const std::string& query) override {
    return in_.SearchSession(ctx, session_id, query);
  }
  util::Result<ActivityResponse> GetAnalyticsActivity(const util::Context& ctx,
                                                      const AnalyticsFilter& f,
                                                      const std::string& granularity) override {
    return in_.GetAnalyticsActivity(ctx, f, granularity);
  }
  util::Result<HeatmapResponse> GetAnalyticsHeatmap(const util::Context& ctx,
                                                    const AnalyticsFilter& f,
                                                    const std::string& metric) override {
    return in_.GetAnalyticsHeatmap(ctx, f, metric);
  }
  util::Result<HourOfWeekResponse> GetAnalyticsHourOfWeek(const util::Context& ctx,
                                                          const AnalyticsFilter& f) override {
    return in_.GetAnalyticsHourOfWeek(ctx, f);
  }
  util::Result<ProjectsAnalyticsResponse> GetAnalyticsProjects(const util::Context& ctx,
                                                               const AnalyticsFilter& f) override {
    return in_.GetAnalyticsProjects(ctx, f);
  }
  util::Result<SessionShapeResponse> GetAnalyticsSessionShape(const util::Context& ctx,
                                                              const AnalyticsFilter& f) override {
    return in_.GetAnalyticsSessionShape(ctx, f);
  }
  util::Result<AnalyticsSummary> GetAnalyticsSummary(const util::Context& ctx,
                                                     const AnalyticsFilter& f) override {
    return in_.GetAnalyticsSummary(ctx, f);
  }
  util::Result<ToolsAnalyticsResponse> GetAnalyticsTools(const util::Context& ctx,
                                                         const AnalyticsFilter& f) override {
    return in_.GetAnalyticsTools(ctx, f);
  }
  util::Result<TopSessionsResponse> GetAnalyticsTopSessions(const util::Context& ctx,
                                                            const AnalyticsFilter& f,
                                                            const std::string& metric) override {
    return in_.GetAnalyticsTopSessions(ctx, f, metric);
  }
  util::Result<VelocityResponse> GetAnalyticsVelocity(const util::Context& ctx,
                                                      const AnalyticsFilter& f) override {
    return in_.GetAnalyticsVelocity(ctx, f);
  }
  util::Result<std::vector<PinnedMessage>> ListPinnedMessages(
      const util::Context& ctx, const std::string& session_id) override {
    return in_.ListPinnedMessages(ctx, session_id);
  }
  util::Result<std::vector<std::string>> ListStarredSessionIDs(const util::Context& ctx) override {
    return in_.ListStarredSessionIDs(ctx);
  }
  util::Result<std::optional<Insight>> GetInsight(const util::Context& ctx, int64_t id) override {
    return in_.GetInsight(ctx, id);
  }
  util::Result<std::vector<Insight>> ListInsights(const util::Context& ctx,
                                                  const InsightFilter& f) override {
    return in_.ListInsights(ctx, f);
  }
  // A wrapper over a read-only store reports read-only too, unless a subclass overrides this.
  bool ReadOnly() override { return in_.ReadOnly(); }

 protected:
  // Protected, so subclasses can call the inner store directly from their overrides.
  Store& in_;
};

}  // namespace quorlant::store::testing
