// The aggregation behind every analytics answer, fed row by row by either
// store: each store selects the sessions in scope and their facts in its own
// SQL, keeps the rows whose local start day is in range, and hands them to
// these builders, so that the same sessions give the same answer whichever
// store holds them. Plain values; one builder per call, on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/analytics.h"
#include "timeutil/zone.h"
#include "util/time.h"

namespace quorlant::store::analytics {

// Headline figures over the kept sessions.
class SummaryBuilder {
 public:
  // One kept session: its local start day, message count, agent, project
  // and output tokens (counted only when it reports them).
  void Add(const std::string& day, int messages, const std::string& agent,
           const std::string& project, int64_t output_tokens, bool has_tokens);
  AnalyticsSummary Finish();

 private:
  AnalyticsSummary out_;
  std::set<std::string> days_;
  std::map<std::string, int64_t> project_msgs_;
  std::vector<int> counts_;
};

// One line of figures per project, largest message total first (equal
// totals keep the order in which their projects were first added).
class ProjectsBuilder {
 public:
  void Add(const std::string& project, const std::string& day, int messages,
           const std::string& agent);
  ProjectsAnalyticsResponse Finish();

 private:
  struct ProjectData {
    ProjectAnalytics p;
    std::vector<int> counts;
    std::set<std::string> days;
  };
  std::vector<ProjectData> projects_;  // in first-seen order
  std::map<std::string, size_t> index_;
};

// A session's stored messages by kind.
struct MessageKinds {
  int64_t all = 0;
  int64_t user = 0;  // role "user", not system text
  int64_t assistant = 0;
  int64_t thinking = 0;
};

// Sessions, messages and tool calls per bucket of the sessions' local start
// days; granularity "" means "day".
class ActivityBuilder {
 public:
  explicit ActivityBuilder(std::string granularity);
  const std::string& granularity() const { return granularity_; }
  // A kept session (counted once however often it comes) with messages of
  // its own to add to its bucket.
  void Add(const std::string& id, const std::string& day, const std::string& agent,
           const MessageKinds& kinds);
  // The sessions added so far, in first-seen order.
  const std::vector<std::string>& ids() const { return ids_; }
  void AddToolCalls(const std::string& id, int64_t calls);
  ActivityResponse Finish();

 private:
  std::string granularity_;
  std::map<std::string, ActivityEntry> entries_;                   // by bucket day
  std::unordered_map<std::string, const std::string*> bucket_of_;  // session id -> bucket day
  std::vector<std::string> ids_;
};

// One value per local day with its quartile level.
class HeatmapBuilder {
 public:
  void Add(const std::string& day, int64_t messages, int64_t output_tokens, bool has_tokens);
  // Metric "" means "messages"; entries run from the later of From and 365
  // days before To, up to To.
  HeatmapResponse Finish(const std::string& metric, const std::string& from,
                         const std::string& to) const;

 private:
  std::map<std::string, int64_t> messages_, sessions_, tokens_;
};

// Messages by local weekday and hour: always 168 cells, Monday 0:00 first.
class HourOfWeekGrid {
 public:
  void Add(const timeutil::LocalTime& t);
  HourOfWeekResponse Finish() const;

 private:
  std::array<int, 7 * 24> cells_{};
};

// Sessions by length, duration and autonomy.
class ShapeBuilder {
 public:
  // A kept session; minutes is nullopt when its start or end is unknown
  // (a negative duration is left out of the duration distribution too).
  void AddSession(int64_t messages, std::optional<double> minutes);
  // One session's non-system user messages and tool-using assistant
  // messages; sessions without a user message count in no autonomy bucket.
  void AddAutonomy(int64_t users, int64_t tool_using_replies);
  SessionShapeResponse Finish() const;

 private:
  int count_ = 0;
  std::array<int, 6> length_{}, duration_{}, autonomy_{};
};

// Tool calls by category, per agent and per week of the sessions' local
// start days.
class ToolsBuilder {
 public:
  void AddSession(const std::string& id, const std::string& day, const std::string& agent);
  const std::vector<std::string>& ids() const { return ids_; }
  // n calls of one category made in a session added before.
  void AddCalls(const std::string& id, const std::string& category, int n);
  ToolsAnalyticsResponse Finish();

 private:
  struct SessInfo {
    std::string week;  // Monday of the local start day's week
    std::string agent;
  };
  std::unordered_map<std::string, SessInfo> info_;
  std::vector<std::string> ids_;
  int total_ = 0;
  std::map<std::string, int> overall_;
  std::map<std::string, std::map<std::string, int>> by_agent_, by_week_;
};

// One message as velocity needs it: never its content.
struct VelocityMsg {
  enum class Role : uint8_t { kOther, kUser, kAssistant };
  int64_t ns = 0;  // Unix nanoseconds of the timestamp, when valid
  int32_t content_length = 0;
  Role role = Role::kOther;
  bool valid = false;

  // From the stored role and timestamp text ("" or unreadable: not valid).
  static VelocityMsg Of(std::string_view role, std::string_view timestamp, int64_t content_length);
  // The same with the time already read (nullopt: not valid).
  static VelocityMsg At(std::string_view role, std::optional<util::Time> time,
                        int64_t content_length);
};

// The measures of one group of sessions (all, one agent, one size).
struct VelocityAccumulator {
  std::vector<double> turn_cycles;
  std::vector<double> first_responses;
  int64_t total_msgs = 0;
  int64_t total_chars = 0;
  int64_t total_tool_calls = 0;
  // Kept in whole nanoseconds: the sum is exact whatever order sessions come in.
  int64_t active_ns = 0;
  int sessions = 0;

  VelocityOverview Compute();
};

// Turn cycles, first responses and work per active minute, overall, per
// agent and per session size.
class VelocityBuilder {
 public:
  // One kept session's messages in ordinal order and its tool-call count.
  // Sessions of fewer than two messages count nowhere.
  void AddSession(const std::string& agent, int64_t message_count,
                  const std::vector<VelocityMsg>& msgs, int64_t tool_calls);
  VelocityResponse Finish();

 private:
  VelocityAccumulator overall_;
  std::map<std::string, VelocityAccumulator> by_agent_;
  std::array<VelocityAccumulator, 3> by_class_;
  std::array<bool, 3> class_seen_{};
};

// Sessions listed by the top-sessions answer.
inline constexpr size_t kTopSessions = 10;
// The metric the top-sessions answer uses: "duration" and "output_tokens"
// as given, anything else "messages".
std::string TopSessionsMetric(const std::string& metric);

}  // namespace quorlant::store::analytics
