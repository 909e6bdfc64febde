// One local archive, pushed with the real push into PostgreSQL, asked the
// same questions through both stores: the answers must be the same JSON
// the API would send. What the mirror cannot know (a session's source file,
// the local row ids of messages) and what it answers on purpose in its own
// way (search ranks substring hits, not words) is normalised below; any
// other difference is a fault of one of the two stores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "postgres/store_testing.h"
#include "store/analytics_json.h"
#include "store/json.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::postgres {
namespace {

using nlohmann::ordered_json;

// ---- the fixture archive

struct SessionSpec {
  std::string id;
  std::string project;
  std::string agent;
  std::string started;  // UTC instant of the first message
  int messages;         // alternating user / assistant
  int gap_seconds;      // between consecutive messages
  std::optional<std::string> parent;
  std::string relationship;
  bool ended = true;     // false: no end time stored
  bool trashed = false;  // moved to the trash before the push
};

// Several agents, projects and days; starts near midnight UTC so that the
// local day differs between Tokyo, UTC and New York; a subagent under its
// parent; a one-shot session; a trashed one; one with no end time.
const SessionSpec kSessions[] = {
    {"s01", "alpha", "claude", "2024-05-01T23:30:00Z", 8, 45, {}, "", true, false},
    {"s02", "alpha", "claude", "2024-05-02T03:15:00Z", 6, 120, {}, "", true, false},
    {"s03", "beta", "codex", "2024-05-03T12:00:00Z", 10, 30, {}, "", true, false},
    {"s04", "beta", "codex", "2024-05-05T18:45:00Z", 4, 600, {}, "", true, false},
    {"s05", "gamma", "gemini", "2024-05-08T09:05:00Z", 12, 20, {}, "", true, false},
    {"s06", "alpha", "claude", "2024-05-10T15:00:00Z", 6, 90, {}, "", true, false},
    {"s07", "alpha", "claude", "2024-05-10T15:05:00Z", 4, 15, "s06", "subagent", true, false},
    {"s08", "beta", "claude", "2024-05-12T00:10:00Z", 2, 5, {}, "", true, false},
    {"s09", "gamma", "codex", "2024-05-15T21:00:00Z", 6, 300, {}, "", true, false},
    {"s10", "alpha", "gemini", "2024-05-18T07:30:00Z", 4, 60, {}, "", true, true},
    {"s11", "gamma", "claude", "2024-06-02T11:00:00Z", 8, 240, {}, "", true, false},
    {"s12", "alpha", "codex", "2024-04-28T22:00:00Z", 6, 75, {}, "", false, false},
};

std::string addSeconds(const std::string& rfc3339, int seconds) {
  std::optional<util::Time> t = util::Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t->Add(std::chrono::seconds(seconds)).FormatRFC3339Nano();
}

// The i-th message of a session: prompts with searchable words, a harness
// echo, a system line, answers with models and token counts, tool calls of
// several categories, one with result events.
store::Message fixtureMessage(const SessionSpec& s, int i) {
  store::Message m;
  m.SessionID = s.id;
  m.Ordinal = i;
  m.Timestamp = addSeconds(s.started, i * s.gap_seconds);
  m.Role = i % 2 == 0 ? "user" : "assistant";
  if (m.Role == "user") {
    if (i == 0) {
      m.Content = "Please fix the parser in " + s.project + " for session " + s.id;
    } else if (i == 2 && s.messages > 6) {
      m.Content = "<command-name>/clear</command-name>";  // written by the harness
    } else if (i == 4 && s.agent == "codex") {
      m.Content = "<environment_context>cwd</environment_context>";
      m.IsSystem = true;
    } else {
      m.Content = "Now look at the kernel module, step " + std::to_string(i);
    }
  } else {
    m.Content = i == 1 ? "I will read the parser first." : "Done with step " + std::to_string(i);
    m.Model = s.agent == "codex" ? "gpt-5" : s.agent == "gemini" ? "gemini-2.5-pro" : "claude-x";
    if (s.agent != "gemini") {
      m.ContextTokens = 1000 + 100 * i;
      m.OutputTokens = 50 + 7 * i;
      m.HasContextTokens = true;
      m.HasOutputTokens = true;
      m.TokenUsage =
          util::Sprintf(R"({"input_tokens":%d,"output_tokens":%d})",
                        static_cast<int>(m.ContextTokens), static_cast<int>(m.OutputTokens));
    }
    m.HasThinking = i == 1;
    static const char* const kTools[][2] = {
        {"Read", "Read"}, {"Edit", "Edit"}, {"Bash", "Bash"}, {"Grep", "Grep"}};
    if (i % 4 == 1 || i == 3) {
      m.HasToolUse = true;
      const auto& tool = kTools[(i / 2 + s.id.back()) % 4];
      store::ToolCall tc;
      tc.SessionID = s.id;
      tc.ToolName = tool[0];
      tc.Category = tool[1];
      tc.ToolUseID = "toolu_" + s.id + "_" + std::to_string(i);
      tc.InputJSON = R"({"file_path":"/work/main.go"})";
      tc.ResultContent = "package main";
      tc.ResultContentLength = static_cast<int>(tc.ResultContent.size());
      if (i == 1 && s.id == "s03") {
        for (int e = 0; e < 2; ++e) {
          store::ToolResultEvent ev;
          ev.ToolUseID = tc.ToolUseID;
          ev.Source = "stdout";
          ev.Status = e == 0 ? "running" : "completed";
          ev.Content = "line " + std::to_string(e);
          ev.ContentLength = static_cast<int>(ev.Content.size());
          ev.Timestamp = m.Timestamp;
          ev.EventIndex = e;
          tc.ResultEvents.push_back(ev);
        }
      }
      m.ToolCalls.push_back(tc);
    }
  }
  m.ContentLength = static_cast<int>(m.Content.size());
  return m;
}

class StoreEquivalence : public testing::PgStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PgStoreTest::SetUp());
    const std::string secret(32, 'k');
    local_->SetCursorSecret(secret);
    store_->SetCursorSecret(secret);
    for (const SessionSpec& spec : kSessions) {
      std::vector<store::Message> msgs;
      int users = 0;
      for (int i = 0; i < spec.messages; ++i) {
        msgs.push_back(fixtureMessage(spec, i));
        if (msgs.back().Role == "user") ++users;
      }
      store::Session s;
      s.ID = spec.id;
      s.Project = spec.project;
      s.Machine = "alpha";  // the push's machine name
      s.Agent = spec.agent;
      s.FirstMessage = msgs.front().Content;
      s.StartedAt = spec.started;
      if (spec.ended) s.EndedAt = msgs.back().Timestamp;
      s.UserMessageCount = spec.id == "s08" ? 1 : users;
      s.ParentSessionID = spec.parent;
      s.RelationshipType = spec.relationship;
      for (const store::Message& m : msgs) {
        if (m.HasOutputTokens) {
          s.TotalOutputTokens += m.OutputTokens;
          s.HasTotalOutputTokens = true;
        }
        if (m.HasContextTokens) {
          s.PeakContextTokens = std::max(s.PeakContextTokens, m.ContextTokens);
          s.HasPeakContextTokens = true;
        }
      }
      s.FilePath = "/home/u/.claude/projects/" + spec.project + "/" + spec.id + ".jsonl";
      s.FileSize = 1234;
      s.FileMtime = 1714600000000000000;
      s.FileHash = std::string(64, 'a');
      ASSERT_NO_FATAL_FAILURE(Seed(s, msgs));
      if (spec.trashed) {
        ASSERT_TRUE(local_->SoftDeleteSession(spec.id).ok());
      }
    }
    ASSERT_NO_FATAL_FAILURE(Push());
  }

  // Local answer and mirror answer of one question, normalised, as text.
  void ExpectSame(const std::string& what, ordered_json local, ordered_json pg) {
    Normalise(local);
    Normalise(pg);
    // The difference as a JSON patch from the archive's answer to the
    // mirror's: the paths name exactly what differs.
    if (local != pg) {
      ADD_FAILURE() << what << ": the mirror differs from the archive by "
                    << ordered_json::diff(local, pg).dump() << "\narchive: " << local.dump();
    }
  }

  // The mirror holds no source-file data and no local row ids. Its times
  // carry only the fraction digits that are not zero, where the archive
  // keeps the text it stored ("…04.510Z" and "…04.51Z"): every "…_at" time
  // is compared as an instant. The trash time is the clock's, so a zero
  // last digit shows up only now and then.
  static void Normalise(ordered_json& j) {
    if (j.is_array()) {
      for (ordered_json& e : j) Normalise(e);
      return;
    }
    if (!j.is_object()) return;
    for (const char* key :
         {"file_path", "file_size", "file_mtime", "file_hash", "local_modified_at"}) {
      j.erase(key);
    }
    if (j.contains("ordinal") && j.contains("role") && j.contains("id")) j["id"] = 0;
    for (auto& [key, value] : j.items()) {
      const bool time_key = key.size() > 3 && key.compare(key.size() - 3, 3, "_at") == 0;
      if (time_key && value.is_string()) {
        if (auto t = util::Time::ParseRFC3339(value.get<std::string>())) {
          value = t->FormatRFC3339Nano();
        }
      }
      Normalise(value);
    }
  }

  template <class T>
  static ordered_json Answer(const util::Result<T>& r, const std::string& what) {
    EXPECT_TRUE(r.ok()) << what << ": " << r.error().message();
    if (!r.ok()) return ordered_json("error: " + r.error().message());
    return ToJSON(*r);
  }
  template <class T>
  static ordered_json ToJSON(const T& v) {
    return ordered_json(v);
  }
  template <class T>
  static ordered_json ToJSON(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  }

  std::vector<std::string> AllIDs() const {
    std::vector<std::string> ids;
    for (const SessionSpec& s : kSessions) ids.push_back(s.id);
    ids.push_back("missing");
    return ids;
  }
};

TEST_F(StoreEquivalence, SessionListsPageByPageWithTheirCursors) {
  using F = store::SessionFilter;
  struct Case {
    std::string name;
    void (*set)(F&);
  } cases[] = {
      {"all", [](F&) {}},
      {"no one-shot", [](F& f) { f.ExcludeOneShot = true; }},
      {"project", [](F& f) { f.Project = "alpha"; }},
      {"excluded project", [](F& f) { f.ExcludeProject = "alpha"; }},
      {"agents", [](F& f) { f.Agent = "claude,codex"; }},
      {"machine", [](F& f) { f.Machine = "alpha"; }},
      {"other machine", [](F& f) { f.Machine = "beta"; }},
      {"day", [](F& f) { f.Date = "2024-05-01"; }},
      {"range",
       [](F& f) {
         f.DateFrom = "2024-05-02";
         f.DateTo = "2024-05-15";
       }},
      {"active since", [](F& f) { f.ActiveSince = "2024-05-10T00:00:00Z"; }},
      {"message counts",
       [](F& f) {
         f.MinMessages = 5;
         f.MaxMessages = 10;
       }},
      {"user messages", [](F& f) { f.MinUserMessages = 3; }},
      {"no automated", [](F& f) { f.ExcludeAutomated = true; }},
      {"children", [](F& f) { f.IncludeChildren = true; }},
  };
  for (const Case& c : cases) {
    // Pages of three, following each store's own cursor; the cursors
    // themselves must be the same text (same key, same payload).
    F local_f;
    c.set(local_f);
    F pg_f = local_f;
    local_f.Limit = pg_f.Limit = 3;
    for (int page = 0; page < 10; ++page) {
      auto local = local_->ListSessions(Ctx(), local_f);
      auto pg = store_->ListSessions(Ctx(), pg_f);
      const std::string what = c.name + " page " + std::to_string(page);
      ExpectSame(what, Answer(local, what), Answer(pg, what));
      if (!local.ok() || !pg.ok() || local->NextCursor.empty() || pg->NextCursor.empty()) break;
      local_f.Cursor = local->NextCursor;
      pg_f.Cursor = pg->NextCursor;
    }
  }
}

TEST_F(StoreEquivalence, SingleSessionsTranscriptsAndTimelines) {
  for (const std::string& id : AllIDs()) {
    ExpectSame("session " + id, Answer(local_->GetSession(Ctx(), id), id),
               Answer(store_->GetSession(Ctx(), id), id));
    ExpectSame("full session " + id, Answer(local_->GetSessionFull(Ctx(), id), id),
               Answer(store_->GetSessionFull(Ctx(), id), id));
    ExpectSame("children of " + id, Answer(local_->GetChildSessions(Ctx(), id), id),
               Answer(store_->GetChildSessions(Ctx(), id), id));
    ExpectSame("all messages of " + id, Answer(local_->GetAllMessages(Ctx(), id), id),
               Answer(store_->GetAllMessages(Ctx(), id), id));
    ExpectSame("activity of " + id, Answer(local_->GetSessionActivity(Ctx(), id), id),
               Answer(store_->GetSessionActivity(Ctx(), id), id));
    struct Page {
      int from, limit;
      bool ascending;
    } pages[] = {{0, 3, true},   {3, 3, true},          {0, 100, true},
                 {11, 4, false}, {INT32_MAX, 5, false}, {100, 5, true}};
    for (const Page& p : pages) {
      const std::string what = util::Sprintf("messages of %s from %d limit %d %s", id.c_str(),
                                             p.from, p.limit, p.ascending ? "asc" : "desc");
      ExpectSame(what, Answer(local_->GetMessages(Ctx(), id, p.from, p.limit, p.ascending), what),
                 Answer(store_->GetMessages(Ctx(), id, p.from, p.limit, p.ascending), what));
    }
  }
}

TEST_F(StoreEquivalence, SummariesAndChoiceLists) {
  for (bool one_shot : {false, true}) {
    for (bool automated : {false, true}) {
      const std::string what =
          util::Sprintf("exclude one-shot %d, automated %d", one_shot, automated);
      ExpectSame("stats, " + what, Answer(local_->GetStats(Ctx(), one_shot, automated), what),
                 Answer(store_->GetStats(Ctx(), one_shot, automated), what));
      ExpectSame("projects, " + what, Answer(local_->GetProjects(Ctx(), one_shot, automated), what),
                 Answer(store_->GetProjects(Ctx(), one_shot, automated), what));
      ExpectSame("agents, " + what, Answer(local_->GetAgents(Ctx(), one_shot, automated), what),
                 Answer(store_->GetAgents(Ctx(), one_shot, automated), what));
      ExpectSame("machines, " + what, Answer(local_->GetMachines(Ctx(), one_shot, automated), what),
                 Answer(store_->GetMachines(Ctx(), one_shot, automated), what));
    }
  }
}

// Search differs on purpose: the mirror matches substrings and ranks by
// where the text was found (rank 1.0, its own snippets), the archive ranks
// words. For whole words of message text both find the same sessions and,
// inside one session, the same messages.
TEST_F(StoreEquivalence, SearchFindsTheSameSessionsAndMessages) {
  for (std::string query : {"parser", "kernel", "step", "absentword"}) {
    for (std::string project : {"", "alpha"}) {
      store::SearchFilter f;
      f.Query = query;
      f.Project = project;
      f.Sort = "recency";
      f.Limit = 100;
      auto sessionsOf = [&](store::Store& st) {
        std::set<std::string> ids;
        auto page = st.Search(Ctx(), f);
        EXPECT_TRUE(page.ok()) << query << ": " << page.error().message();
        if (page.ok()) {
          for (const store::SearchResult& r : page->Results) ids.insert(r.SessionID);
        }
        return ids;
      };
      EXPECT_EQ(sessionsOf(*local_), sessionsOf(*store_)) << query << " in '" << project << "'";
    }
    for (const std::string& id : AllIDs()) {
      ExpectSame("search " + query + " in " + id,
                 Answer(local_->SearchSession(Ctx(), id, query), id),
                 Answer(store_->SearchSession(Ctx(), id, query), id));
    }
  }
}

TEST_F(StoreEquivalence, EveryAnalyticsAnswer) {
  store::AnalyticsFilter year;
  year.From = "2024-01-01";
  year.To = "2024-12-31";
  auto with = [&](auto change) {
    store::AnalyticsFilter f = year;
    change(f);
    return f;
  };
  struct Case {
    std::string name;
    store::AnalyticsFilter f;
  } cases[] = {
      {"year in UTC", year},
      {"Tokyo", with([](auto& f) { f.Timezone = "Asia/Tokyo"; })},
      {"New York, alpha", with([](auto& f) {
         f.Timezone = "America/New_York";
         f.Project = "alpha";
       })},
      {"first days in Tokyo", with([](auto& f) {
         f.From = "2024-05-01";
         f.To = "2024-05-03";
         f.Timezone = "Asia/Tokyo";
       })},
      {"agents", with([](auto& f) { f.Agent = "codex,gemini"; })},
      {"machine", with([](auto& f) { f.Machine = "alpha"; })},
      {"Sundays", with([](auto& f) { f.DayOfWeek = 6; })},
      {"23 h in UTC", with([](auto& f) { f.Hour = 23; })},
      {"Wednesday 9 h", with([](auto& f) {
         f.DayOfWeek = 2;
         f.Hour = 9;
       })},
      {"no one-shot, no automated", with([](auto& f) {
         f.ExcludeOneShot = true;
         f.ExcludeAutomated = true;
       })},
      {"user messages", with([](auto& f) { f.MinUserMessages = 3; })},
      {"active since", with([](auto& f) { f.ActiveSince = "2024-05-09T00:00:00Z"; })},
      {"empty range", with([](auto& f) {
         f.From = "2023-01-01";
         f.To = "2023-01-31";
       })},
  };
  // The year holds every live session with tools and tokens, so the
  // comparisons below are over real figures, not two empty answers.
  auto summary = local_->GetAnalyticsSummary(Ctx(), year);
  ASSERT_TRUE(summary.ok());
  EXPECT_GE(summary->TotalSessions, 10);
  EXPECT_GT(summary->TotalOutputTokens, 0);
  for (const Case& c : cases) {
    const std::string& n = c.name;
    ExpectSame("summary, " + n, Answer(local_->GetAnalyticsSummary(Ctx(), c.f), n),
               Answer(store_->GetAnalyticsSummary(Ctx(), c.f), n));
    ExpectSame("projects, " + n, Answer(local_->GetAnalyticsProjects(Ctx(), c.f), n),
               Answer(store_->GetAnalyticsProjects(Ctx(), c.f), n));
    for (std::string g : {"day", "week", "month"}) {
      ExpectSame("activity by " + g + ", " + n,
                 Answer(local_->GetAnalyticsActivity(Ctx(), c.f, g), n),
                 Answer(store_->GetAnalyticsActivity(Ctx(), c.f, g), n));
    }
    for (std::string metric : {"messages", "sessions"}) {
      ExpectSame("heatmap of " + metric + ", " + n,
                 Answer(local_->GetAnalyticsHeatmap(Ctx(), c.f, metric), n),
                 Answer(store_->GetAnalyticsHeatmap(Ctx(), c.f, metric), n));
    }
    ExpectSame("hour of week, " + n, Answer(local_->GetAnalyticsHourOfWeek(Ctx(), c.f), n),
               Answer(store_->GetAnalyticsHourOfWeek(Ctx(), c.f), n));
    ExpectSame("session shape, " + n, Answer(local_->GetAnalyticsSessionShape(Ctx(), c.f), n),
               Answer(store_->GetAnalyticsSessionShape(Ctx(), c.f), n));
    ExpectSame("tools, " + n, Answer(local_->GetAnalyticsTools(Ctx(), c.f), n),
               Answer(store_->GetAnalyticsTools(Ctx(), c.f), n));
    ExpectSame("velocity, " + n, Answer(local_->GetAnalyticsVelocity(Ctx(), c.f), n),
               Answer(store_->GetAnalyticsVelocity(Ctx(), c.f), n));
    for (std::string metric : {"messages", "duration"}) {
      ExpectSame("top sessions by " + metric + ", " + n,
                 Answer(local_->GetAnalyticsTopSessions(Ctx(), c.f, metric), n),
                 Answer(store_->GetAnalyticsTopSessions(Ctx(), c.f, metric), n));
    }
  }
}

}  // namespace
}  // namespace quorlant::postgres
