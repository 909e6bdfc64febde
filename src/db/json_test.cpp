/*
 * Checks the to_json overloads for exact key order, for which absent optionals are written as null
 * and which are left out, for stored token usage being written as JSON, and for invalid UTF-8
 * being replaced during a dump. Dump mirrors the documented call: compact output with
 * error_handler_t::replace, so expected texts are written without spaces.
 */
#include "db/json.h"
#include "db/test_util.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorlant::db {
namespace {

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonTest, MessageOmitsEmptyOptionalKeys) {
  Message m;
  m.ID = 5;
  m.SessionID = "s";
  m.Ordinal = 2;
  m.Role = "assistant";
  m.Content = "hi";
  m.ContentLength = 2;
  // A tool call with only a name and category writes just those two keys; its empty optional
  // fields are left out.
  ToolCall bare{.ToolName = "Read", .Category = "Read"};
  ToolCall full{.ToolName = "Task", .Category = "Task", .ToolUseID = "t1", .InputJSON = "{}",
                .SkillName = "sk", .ResultContentLength = 3, .ResultContent = "abc",
                .SubagentSessionID = "sub"};
  full.ResultEvents.push_back(ToolResultEvent{.Source = "a", .Status = "ok", .Content = "c",
                                              .ContentLength = 1, .EventIndex = 0});
  m.ToolCalls = {bare, full};
  // An unset timestamp and model are still written as "" and zero counts are written too;
  // tool_calls appears because the list is not empty.
  EXPECT_EQ(Dump(m),
            R"({"id":5,"session_id":"s","ordinal":2,"role":"assistant","content":"hi",)"
            R"("timestamp":"","has_thinking":false,"has_tool_use":false,"content_length":2,)"
            R"("model":"","context_tokens":0,"output_tokens":0,"has_context_tokens":false,)"
            R"("has_output_tokens":false,"tool_calls":[{"tool_name":"Read","category":"Read"},)"
            R"({"tool_name":"Task","category":"Task","tool_use_id":"t1","input_json":"{}",)"
            R"("skill_name":"sk","result_content_length":3,"result_content":"abc",)"
            R"("subagent_session_id":"sub","result_events":[{"source":"a","status":"ok",)"
            R"("content":"c","content_length":1,"event_index":0}]}],"is_system":false})");

  // Usage is written as the stored JSON value, not as a string.
  Message u;
  u.TokenUsage = R"({"input_tokens": 3, "b": [1, 2]})";
  nlohmann::ordered_json j = u;
  EXPECT_EQ(Dump(j["token_usage"]), R"({"input_tokens":3,"b":[1,2]})");
  // A default Message has neither token_usage nor tool_calls, so both keys are left out.
  EXPECT_FALSE(nlohmann::ordered_json(Message{}).contains("token_usage"));
  EXPECT_FALSE(nlohmann::ordered_json(Message{}).contains("tool_calls"));
  // Text that is not JSON is written as a plain string instead of failing.
  u.TokenUsage = "not json";
  EXPECT_EQ(nlohmann::ordered_json(u)["token_usage"], "not json");
}

TEST(JsonTest, SessionNullsAndOmissions) {
  Session s;
  s.ID = "x";
  s.Project = "p";
  s.Machine = "m";
  s.Agent = "claude";
  s.CreatedAt = "2024-01-01T00:00:00.000Z";
  // first_message, started_at and ended_at are written as null when absent, while display_name,
  // parent and file fields are left out entirely.
  EXPECT_EQ(Dump(s),
            R"({"id":"x","project":"p","machine":"m","agent":"claude","first_message":null,)"
            R"("started_at":null,"ended_at":null,"message_count":0,"user_message_count":0,)"
            R"("total_output_tokens":0,"peak_context_tokens":0,"has_total_output_tokens":false,)"
            R"("has_peak_context_tokens":false,"is_automated":false,)"
            R"("created_at":"2024-01-01T00:00:00.000Z"})");
  // Empty strings are present values, so they are written as "" rather than null.
  s.FirstMessage = "";
  s.DisplayName = "";
  s.StartedAt = "";
  s.ParentSessionID = "par";
  s.RelationshipType = "fork";
  s.DeletedAt = "d";
  s.FilePath = "/f";
  s.FileSize = 0;
  s.FileMtime = 9;
  s.FileHash = "h";
  s.LocalModifiedAt = "l";
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j["first_message"], "");
  EXPECT_EQ(j["display_name"], "");
  EXPECT_EQ(j["started_at"], "");
  EXPECT_TRUE(j["ended_at"].is_null());
  EXPECT_EQ(j["parent_session_id"], "par");
  EXPECT_EQ(j["relationship_type"], "fork");
  // A present FileSize of 0 is still written.
  EXPECT_EQ(j["file_size"], 0);
  EXPECT_EQ(j["file_mtime"], 9);
  EXPECT_EQ(j["local_modified_at"], "l");

  SessionPage empty;
  // An empty page writes sessions as [] with total 0.
  EXPECT_EQ(Dump(empty), R"({"sessions":[],"total":0})");
}

TEST(JsonTest, StatsEarliestIsNullWhenNothingCounts) {
  // With no sessions, earliest_session is null rather than an empty string.
  EXPECT_EQ(Dump(Stats{}),
            R"({"session_count":0,"message_count":0,"project_count":0,"machine_count":0,)"
            R"("earliest_session":null})");
}

TEST(JsonTest, InvalidUtf8IsReplacedNotFatal) {
  Message m;
  m.Content = std::string("ok \xff end");
  // The 0xFF byte is replaced by U+FFFD, encoded as EF BF BD, and the rest of the text survives.
  EXPECT_NE(Dump(m).find("ok \xEF\xBF\xBD end"), std::string::npos);
}

}  // namespace
}  // namespace quorlant::db
