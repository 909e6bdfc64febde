/*
 * Builds the analytics responses from per-session figures. Each builder takes one Add per session
 * (the activity, tools and velocity builders take further per-session calls), keeps running totals
 * in maps keyed by day, project, agent or bucket, and assembles its response in Finish.
 * ActivityBuilder and ToolsBuilder remember the bucket of each session id, so that tool-call
 * counts given later join that session's day or week; counts for an id that was never added are
 * dropped. The Finish methods of ProjectsBuilder, ActivityBuilder and ToolsBuilder move their
 * state into the response, so each is to be called once, after every Add. Day strings are compared
 * as text, which orders YYYY-MM-DD by date.
 */
#include "store/analytics_build.h"

#include <algorithm>

#include "store/analytics_calendar.h"

namespace quorlant::store::analytics {

// ---- summary and projects

void SummaryBuilder::Add(const std::string& day, int messages, const std::string& agent,
                         const std::string& project, int64_t output_tokens, bool has_tokens) {
  out_.TotalSessions++;
  out_.TotalMessages += messages;
  // Token totals cover only sessions that report tokens, so a session without tokens does not pull
  // the sum toward zero.
  if (has_tokens) {
    out_.TotalOutputTokens += output_tokens;
    out_.TokenReportingSessions++;
  }
  days_.insert(day);
  project_msgs_[project] += messages;
  AgentSummary& a = out_.Agents[agent];
  a.Sessions++;
  a.Messages += messages;
  counts_.push_back(messages);
}

AnalyticsSummary SummaryBuilder::Finish() {
  out_.ActiveDays = static_cast<int>(days_.size());
  out_.ActiveProjects = static_cast<int>(project_msgs_.size());
  // With no sessions, the average, median, P90, MostActive and Concentration keep their defaults,
  // and Finish never divides by a zero TotalSessions.
  if (counts_.empty()) return out_;

  out_.AvgMessages = Round(static_cast<double>(out_.TotalMessages) / out_.TotalSessions, 1);
  // counts_ is sorted before Median and Percentile read it.
  std::sort(counts_.begin(), counts_.end());
  out_.MedianMessages = Median(counts_);
  out_.P90Messages = Percentile(counts_, 0.9);
  // best starts at -1 so that a project still wins when every project has 0 messages; for example,
  // a single project "a" with 0 messages becomes MostActive.
  int64_t best = -1;
  for (const auto& [name, msgs] : project_msgs_) {  // names ascending: ties keep the first
    if (msgs > best) {
      best = msgs;
      out_.MostActive = name;
    }
  }
  if (out_.TotalMessages > 0) {
    std::vector<int64_t> totals;
    for (const auto& [name, msgs] : project_msgs_) totals.push_back(msgs);
    // With project totals 50, 30, 10 and 10 out of 100, the top three add up to 90, giving a
    // Concentration of 0.9.
    std::sort(totals.begin(), totals.end(), std::greater<>());
    int64_t top = 0;
    for (size_t i = 0; i < totals.size() && i < 3; ++i) top += totals[i];
    out_.Concentration = Round(static_cast<double>(top) / out_.TotalMessages, 3);
  }
  return out_;
}

void ProjectsBuilder::Add(const std::string& project, const std::string& day, int messages,
                          const std::string& agent) {
  // A new project gets the next index, so projects_ stays in order of first appearance. The stable
  // sort in Finish keeps that order among projects with equal message counts.
  auto [it, fresh] = index_.emplace(project, projects_.size());
  if (fresh) {
    projects_.emplace_back();
    projects_.back().p.Name = project;
  }
  ProjectData& d = projects_[it->second];
  d.p.Sessions++;
  d.p.Messages += messages;
  d.counts.push_back(messages);
  d.p.Agents[agent]++;
  d.days.insert(day);
  // An empty FirstSession means none has been set yet; LastSession needs no such check, because
  // any day sorts after "".
  if (d.p.FirstSession.empty() || day < d.p.FirstSession) d.p.FirstSession = day;
  if (day > d.p.LastSession) d.p.LastSession = day;
}

ProjectsAnalyticsResponse ProjectsBuilder::Finish() {
  ProjectsAnalyticsResponse out;
  for (ProjectData& d : projects_) {
    if (!d.counts.empty()) {
      d.p.AvgMessages = Round(static_cast<double>(d.p.Messages) / d.counts.size(), 1);
      std::sort(d.counts.begin(), d.counts.end());
      d.p.MedianMessages = Median(d.counts);
    }
    if (!d.days.empty()) {
      // For example, 30 messages over 4 distinct days gives a DailyTrend of 7.5.
      d.p.DailyTrend = Round(static_cast<double>(d.p.Messages) / d.days.size(), 1);
    }
    out.Projects.push_back(std::move(d.p));
  }
  // Sorts by messages, most first; projects with equal counts keep their first-seen order.
  std::stable_sort(
      out.Projects.begin(), out.Projects.end(),
      [](const ProjectAnalytics& a, const ProjectAnalytics& b) { return a.Messages > b.Messages; });
  return out;
}

// ---- activity

ActivityBuilder::ActivityBuilder(std::string granularity)
    : granularity_(granularity.empty() ? "day" : std::move(granularity)) {}

void ActivityBuilder::Add(const std::string& id, const std::string& day, const std::string& agent,
                          const MessageKinds& kinds) {
  // Finds or creates the bucket of this day for the chosen granularity, which is "day" when none
  // was given.
  auto entry = entries_.try_emplace(BucketDate(day, granularity_)).first;
  ActivityEntry& e = entry->second;
  // A session is counted only once, in the bucket of its first Add. The key pointer stored here
  // lets AddToolCalls find that bucket again; later Adds for the same id still add their messages
  // to their own day's bucket.
  if (bucket_of_.try_emplace(id, &entry->first).second) {
    ids_.push_back(id);
    e.Sessions++;
  }
  // A session with no messages still counts as a session but adds nothing else.
  if (kinds.all == 0) return;
  e.Messages += static_cast<int>(kinds.all);
  e.ByAgent[agent] += static_cast<int>(kinds.all);
  e.UserMessages += static_cast<int>(kinds.user);
  e.AssistantMessages += static_cast<int>(kinds.assistant);
  e.ThinkingMessages += static_cast<int>(kinds.thinking);
}

void ActivityBuilder::AddToolCalls(const std::string& id, int64_t calls) {
  auto it = bucket_of_.find(id);
  // Tool calls go to the session's first bucket; calls for an id never passed to Add are dropped.
  if (it != bucket_of_.end()) entries_[*it->second].ToolCalls += static_cast<int>(calls);
}

ActivityResponse ActivityBuilder::Finish() {
  ActivityResponse out;
  out.Granularity = granularity_;
  for (auto& [day, e] : entries_) {
    // Entries are created empty, so their Date comes from the key here; moving them out makes a
    // second Finish call return empty entries.
    e.Date = day;
    out.Series.push_back(std::move(e));
  }
  return out;
}

// ---- heatmap and hour of week

namespace {

constexpr util::Duration kDay = std::chrono::hours(24);

// The first day shown: From, or the day 365 days before To when From lies
// further back, so the heatmap covers at most 366 days.
std::string ClampFrom(const std::string& from, const std::string& to) {
  std::optional<util::Time> f = ParseDay(from);
  std::optional<util::Time> t = ParseDay(to);
  // When either day cannot be parsed, From is kept as it is.
  if (!f || !t) return from;
  // Going back 365 days from To and counting both ends gives 366 days.
  util::Time earliest = t->Add(-kDay * 365);
  return *f < earliest ? FormatDay(earliest) : from;
}

// One entry per day from `from` to `to`; none when either is not a day.
std::vector<HeatmapEntry> BuildDateEntries(const std::string& from, const std::string& to,
                                           const std::map<std::string, int64_t>& values,
                                           const HeatmapLevels& lv) {
  std::vector<HeatmapEntry> out;
  std::optional<util::Time> f = ParseDay(from);
  std::optional<util::Time> t = ParseDay(to);
  if (!f || !t) return out;
  // The loop includes `to`; when `from` lies after `to`, no entries are made.
  for (util::Time d = *f; d <= *t; d = d.Add(kDay)) {
    HeatmapEntry e;
    e.Date = FormatDay(d);
    auto it = values.find(e.Date);
    e.Value = it == values.end() ? 0 : static_cast<int>(it->second);
    // With levels {1, 2, 5, 9}, a value of 3 is above L2 and at most L3, so level 2; a value of 10
    // is level 4. L1 plays no part in choosing the level.
    if (e.Value <= 0) {
      e.Level = 0;
    } else if (e.Value <= lv.L2) {
      e.Level = 1;
    } else if (e.Value <= lv.L3) {
      e.Level = 2;
    } else if (e.Value <= lv.L4) {
      e.Level = 3;
    } else {
      e.Level = 4;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void HeatmapBuilder::Add(const std::string& day, int64_t messages, int64_t output_tokens,
                         bool has_tokens) {
  messages_[day] += messages;
  sessions_[day] += 1;
  // A day enters the token table only through a session that reports tokens.
  if (has_tokens) tokens_[day] += output_tokens;
}

HeatmapResponse HeatmapBuilder::Finish(const std::string& metric_in, const std::string& from,
                                       const std::string& to) const {
  const std::string metric = metric_in.empty() ? "messages" : metric_in;
  const std::map<std::string, int64_t>& values = metric == "sessions"        ? sessions_
                                                 : metric == "output_tokens" ? tokens_
                                                                             : messages_;
  HeatmapResponse out;
  out.Metric = metric;
  out.EntriesFrom = ClampFrom(from, to);
  // When no session reported tokens, the levels stay all 0, unlike the 1, 2, 3, 4 that other
  // metrics get when no day is active.
  if (metric == "output_tokens" && tokens_.empty()) return out;  // levels all 0, no entries

  std::vector<int64_t> active;
  // Only days with a positive value inside the shown range count toward the levels.
  for (const auto& [day, v] : values) {
    if (day >= out.EntriesFrom && day <= to && v > 0) active.push_back(v);
  }
  std::sort(active.begin(), active.end());
  const size_t n = active.size();
  if (n > 0) {
    // Picks values by index from the sorted list: with 8 active days, indices 0, 2, 4 and 6.
    out.Levels = {static_cast<int>(active[0]), static_cast<int>(active[n / 4]),
                  static_cast<int>(active[n / 2]), static_cast<int>(active[3 * n / 4])};
  } else {
    out.Levels = {1, 2, 3, 4};
  }
  out.Entries = BuildDateEntries(out.EntriesFrom, to, values, out.Levels);
  return out;
}

void HourOfWeekGrid::Add(const timeutil::LocalTime& t) {
  // The index is weekday times 24 plus hour, with Monday as 0; for example, Tuesday at 13:00 goes
  // to cell 37.
  cells_[static_cast<size_t>(t.WeekdayFromMonday() * 24 + t.hour)]++;
}

HourOfWeekResponse HourOfWeekGrid::Finish() const {
  HourOfWeekResponse out;
  out.Cells.reserve(cells_.size());
  // Lists all 168 cells, empty ones included, day by day and then hour by hour.
  for (int d = 0; d < 7; ++d) {
    for (int h = 0; h < 24; ++h)
      out.Cells.push_back({d, h, cells_[static_cast<size_t>(d * 24 + h)]});
  }
  return out;
}

// ---- session shape

namespace {

using BucketOrder = std::array<const char*, 6>;
// Each list of labels lines up with the indices returned by LengthBucket, DurationBucket and
// AutonomyBucket.
constexpr BucketOrder kLengthBucketOrder = {"1-5", "6-15", "16-30", "31-60", "61-120", "121+"};
constexpr BucketOrder kDurationBucketOrder = {"<5m", "5-15m", "15-30m", "30-60m", "1-2h", "2h+"};
constexpr BucketOrder kAutonomyBucketOrder = {"<0.5", "0.5-1", "1-2", "2-5", "5-10", "10+"};

// Counts per bucket position, listed in position order; buckets no session
// reached are left out.
std::vector<DistributionBucket> MapToBuckets(const std::array<int, 6>& counts,
                                             const BucketOrder& order) {
  std::vector<DistributionBucket> out;
  for (size_t i = 0; i < order.size(); ++i) {
    if (counts[i] > 0) out.push_back({order[i], counts[i]});
  }
  return out;
}

size_t LengthBucket(int64_t messages) {
  // Upper bounds are inclusive; a count of 0 or less also lands in "1-5".
  if (messages <= 5) return 0;
  if (messages <= 15) return 1;
  if (messages <= 30) return 2;
  if (messages <= 60) return 3;
  if (messages <= 120) return 4;
  return 5;
}

size_t DurationBucket(double minutes) {
  // Upper bounds are exclusive here, so exactly 5 minutes is "5-15m".
  if (minutes < 5) return 0;
  if (minutes < 15) return 1;
  if (minutes < 30) return 2;
  if (minutes < 60) return 3;
  if (minutes < 120) return 4;
  return 5;
}

size_t AutonomyBucket(double ratio) {
  // The ratio is tool-using replies per user message; for example, 4 replies to 3 messages is
  // 1.33, which is "1-2".
  if (ratio < 0.5) return 0;
  if (ratio < 1) return 1;
  if (ratio < 2) return 2;
  if (ratio < 5) return 3;
  if (ratio < 10) return 4;
  return 5;
}

}  // namespace

void ShapeBuilder::AddSession(int64_t messages, std::optional<double> minutes) {
  count_++;
  // Every session counts toward the length distribution, but only sessions with a known duration
  // count toward the duration distribution.
  length_[LengthBucket(messages)]++;
  // A session that ended before it started has no duration.
  if (minutes && *minutes >= 0) duration_[DurationBucket(*minutes)]++;
}

void ShapeBuilder::AddAutonomy(int64_t users, int64_t tool_using_replies) {
  if (users <= 0) return;  // no prompt to measure against
  autonomy_[AutonomyBucket(static_cast<double>(tool_using_replies) / static_cast<double>(users))]++;
}

SessionShapeResponse ShapeBuilder::Finish() const {
  SessionShapeResponse out;
  out.Count = count_;
  out.LengthDistribution = MapToBuckets(length_, kLengthBucketOrder);
  out.DurationDistribution = MapToBuckets(duration_, kDurationBucketOrder);
  out.AutonomyDistribution = MapToBuckets(autonomy_, kAutonomyBucketOrder);
  return out;
}

// ---- tools

namespace {

// One count per category with its share of total in percent (one decimal),
// most first and, between equal counts, by name.
std::vector<ToolCategoryCount> CategoryCounts(const std::map<std::string, int>& counts, int total) {
  std::vector<ToolCategoryCount> out;
  for (const auto& [cat, n] : counts) {
    // For example, 1 call out of 3 gives 333.33, which rounds to 333 and is then divided by 10 to
    // give 33.3.
    out.push_back({cat, n, Round(static_cast<double>(n) / total * 1000, 0) / 10});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ToolCategoryCount& a, const ToolCategoryCount& b) {
                     return a.Count > b.Count;  // names are already ascending
                   });
  return out;
}

}  // namespace

void ToolsBuilder::AddSession(const std::string& id, const std::string& day,
                              const std::string& agent) {
  // A repeated id replaces its week and agent but is appended to ids_ only once; calls counted
  // before the repeat stay in the groups they were counted in.
  if (info_.insert_or_assign(id, SessInfo{BucketDate(day, "week"), agent}).second) {
    ids_.push_back(id);
  }
}

void ToolsBuilder::AddCalls(const std::string& id, const std::string& category, int n) {
  auto it = info_.find(id);
  // Calls for an unknown session count toward no total at all.
  if (it == info_.end()) return;
  total_ += n;
  overall_[category] += n;
  by_agent_[it->second.agent][category] += n;
  by_week_[it->second.week][category] += n;
}

ToolsAnalyticsResponse ToolsBuilder::Finish() {
  ToolsAnalyticsResponse out;
  out.TotalCalls = total_;
  // With no calls, ByCategory, ByAgent and Trend stay empty.
  if (total_ == 0) return out;
  out.ByCategory = CategoryCounts(overall_, total_);
  for (const auto& [agent, cats] : by_agent_) {
    int total = 0;
    for (const auto& [cat, n] : cats) total += n;
    out.ByAgent.push_back({agent, total, CategoryCounts(cats, total)});
  }
  // Weeks come out in the map's order, and their counts are moved out of by_week_.
  for (auto& [week, cats] : by_week_) out.Trend.push_back({week, std::move(cats)});
  return out;
}

// ---- velocity

namespace {

constexpr int64_t kSecondNs = 1000000000;
// A turn cycle longer than this is the user coming back later, not a wait.
constexpr int64_t kMaxTurnCycleNs = 1800 * kSecondNs;
// A gap between messages counts as active time up to this much.
constexpr int64_t kMaxActiveGapNs = 300 * kSecondNs;

// Labels in the same order as the indices returned by ComplexityClass.
constexpr std::array<const char*, 3> kComplexity = {"1-15", "16-60", "61+"};

size_t ComplexityClass(int64_t message_count) {
  if (message_count <= 15) return 0;
  if (message_count <= 60) return 1;
  return 2;
}

double Seconds(int64_t ns) { return static_cast<double>(ns) / kSecondNs; }

}  // namespace

VelocityMsg VelocityMsg::Of(std::string_view role, std::string_view timestamp,
                            int64_t content_length) {
  // A timestamp that cannot be parsed gives a message with valid false. Such a message adds no gap
  // or first-response sample but still counts toward total_msgs.
  return At(role, ParseTimestamp(timestamp), content_length);
}

VelocityMsg VelocityMsg::At(std::string_view role, std::optional<util::Time> time,
                            int64_t content_length) {
  VelocityMsg m;
  m.role = role == "user" ? Role::kUser : role == "assistant" ? Role::kAssistant : Role::kOther;
  if (time) {
    m.valid = true;
    m.ns = time->UnixNanos();
  }
  m.content_length = static_cast<int32_t>(content_length);
  return m;
}

VelocityOverview VelocityAccumulator::Compute() {
  VelocityOverview o;
  // Takes the median and 90th percentile of the collected samples, rounded to 0.1 seconds.
  o.TurnCycleSec = {Round(SelectPercentile(turn_cycles, 0.5), 1),
                    Round(SelectPercentile(turn_cycles, 0.9), 1)};
  o.FirstResponseSec = {Round(SelectPercentile(first_responses, 0.5), 1),
                        Round(SelectPercentile(first_responses, 0.9), 1)};
  const double active_minutes = static_cast<double>(active_ns) / (60.0 * kSecondNs);
  // Without active time, the three rates stay 0.
  if (active_minutes > 0) {
    o.MsgsPerActiveMin = Round(static_cast<double>(total_msgs) / active_minutes, 1);
    o.CharsPerActiveMin = Round(static_cast<double>(total_chars) / active_minutes, 1);
    o.ToolCallsPerActiveMin = Round(static_cast<double>(total_tool_calls) / active_minutes, 1);
  }
  return o;
}

void VelocityBuilder::AddSession(const std::string& agent, int64_t message_count,
                                 const std::vector<VelocityMsg>& msgs, int64_t tool_calls) {
  using Role = VelocityMsg::Role;
  // With fewer than two messages there is no gap to measure, so the session is not counted at all,
  // not even in sessions.
  if (msgs.size() < 2) return;
  const size_t cls = ComplexityClass(message_count);
  // Lets Finish list only the complexity classes that had at least one session.
  class_seen_[cls] = true;
  const std::array<VelocityAccumulator*, 3> groups = {&overall_, &by_agent_[agent],
                                                      &by_class_[cls]};
  for (VelocityAccumulator* a : groups) a->sessions++;

  int64_t active_ns = 0;
  int64_t chars = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Only assistant text counts toward chars, including when the first message is an assistant's.
    if (msgs[i].role == Role::kAssistant) chars += msgs[i].content_length;
    if (i == 0) continue;
    const VelocityMsg& prev = msgs[i - 1];
    const VelocityMsg& cur = msgs[i];
    // Only neighbouring messages are compared, so one invalid timestamp removes both pairs it
    // belongs to.
    if (!prev.valid || !cur.valid) continue;
    const int64_t gap = cur.ns - prev.ns;
    // A user message followed directly by an assistant reply 40 seconds later adds a sample of
    // 40.0; a gap of 2000 seconds is over the 1800-second limit and is dropped.
    if (prev.role == Role::kUser && cur.role == Role::kAssistant && gap > 0 &&
        gap <= kMaxTurnCycleNs) {
      for (VelocityAccumulator* a : groups) a->turn_cycles.push_back(Seconds(gap));
    }
    // Each positive gap counts for at most 300 seconds: gaps of 60, 900 and 30 seconds give 390
    // seconds, which is 6.5 active minutes.
    if (gap > 0) active_ns += std::min(gap, kMaxActiveGapNs);
  }

  auto first_user = std::find_if(msgs.begin(), msgs.end(), [](const VelocityMsg& m) {
    return m.role == Role::kUser && m.valid;
  });
  if (first_user != msgs.end()) {
    // The first valid assistant message after the first valid user message, which need not be the
    // very next one; a negative difference counts as 0.
    auto answer = std::find_if(first_user + 1, msgs.end(), [](const VelocityMsg& m) {
      return m.role == Role::kAssistant && m.valid;
    });
    if (answer != msgs.end()) {
      const double d = Seconds(std::max<int64_t>(0, answer->ns - first_user->ns));
      for (VelocityAccumulator* a : groups) a->first_responses.push_back(d);
    }
  }

  // A session with no active time still adds to sessions and to the latency samples, but not to
  // the per-minute totals.
  if (active_ns <= 0) return;
  for (VelocityAccumulator* a : groups) {
    a->total_msgs += static_cast<int64_t>(msgs.size());
    a->total_chars += chars;
    a->total_tool_calls += tool_calls;
    a->active_ns += active_ns;
  }
}

VelocityResponse VelocityBuilder::Finish() {
  VelocityResponse out;
  out.Overall = overall_.Compute();
  // One breakdown per agent that had a session with at least two messages, in the map's order.
  for (auto& [agent, acc] : by_agent_) out.ByAgent.push_back({agent, acc.sessions, acc.Compute()});
  for (size_t c = 0; c < kComplexity.size(); ++c) {
    if (class_seen_[c]) {
      out.ByComplexity.push_back({kComplexity[c], by_class_[c].sessions, by_class_[c].Compute()});
    }
  }
  return out;
}

std::string TopSessionsMetric(const std::string& metric) {
  // Any other metric, the empty string included, falls back to "messages".
  if (metric == "duration" || metric == "output_tokens") return metric;
  return "messages";
}

}  // namespace quorlant::store::analytics
