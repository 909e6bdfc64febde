// Tests build records naming only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "store/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorlant::store {
namespace {

std::string Dump(const nlohmann::ordered_json& j) {
  // The replace handler is the one json.h asks for; the default handler throws on bytes that are
  // not UTF-8.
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
  // Designated initializers must follow the order the fields are declared in. Fields left unnamed
  // take their defaults, which is why the warning is turned off at the top of the file.
  ToolCall bare{.ToolName = "Read", .Category = "Read"};
  ToolCall full{.ToolName = "Task", .Category = "Task", .ToolUseID = "t1", .InputJSON = "{}",
                .SkillName = "sk", .ResultContentLength = 3, .ResultContent = "abc",
                .SubagentSessionID = "sub"};
  full.ResultEvents.push_back(ToolResultEvent{.Source = "a", .Status = "ok", .Content = "c",
                                              .ContentLength = 1, .EventIndex = 0});
  m.ToolCalls = {bare, full};
  // A tool call with only a name and a category writes just those two keys, so empty optional
  // fields are left out rather than written as null or "".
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
  // With no usage text and no tool calls, both keys are missing from the output.
  EXPECT_FALSE(nlohmann::ordered_json(Message{}).contains("token_usage"));
  EXPECT_FALSE(nlohmann::ordered_json(Message{}).contains("tool_calls"));
  u.TokenUsage = "not json";
  // Text that does not parse comes back as a JSON string equal to the stored text.
  EXPECT_EQ(nlohmann::ordered_json(u)["token_usage"], "not json");
}

// The bytes token_usage has in an answer: the stored value re-written
// compactly, whatever text the agent wrote; only a value nested deeper than
// the bound turns into the string that text that is not JSON becomes.
TEST(JsonTest, TokenUsageBytes) {
  // 64 nested arrays sit exactly at kMaxTokenUsageDepth and are kept as JSON; one more level, in
  // pastBound, turns the value into a string.
  const std::string atBound =
      std::string(kMaxTokenUsageDepth, '[') + std::string(kMaxTokenUsageDepth, ']');
  const std::string pastBound = "[" + atBound + "]";
  struct Case {
    std::string stored;
    std::string want;
  } cases[] = {
      {R"({"input_tokens":3,"cache_creation_input_tokens":1200,"cache_read_input_tokens":0,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":1200,"ephemeral_1h_input_tokens":0},)"
       R"("output_tokens":45,"service_tier":"standard"})",
       R"({"input_tokens":3,"cache_creation_input_tokens":1200,"cache_read_input_tokens":0,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":1200,"ephemeral_1h_input_tokens":0},)"
       R"("output_tokens":45,"service_tier":"standard"})"},
      {"{ \"input_tokens\" : 3,\n  \"output_tokens\": [ 4 , 5 ] }",
       R"({"input_tokens":3,"output_tokens":[4,5]})"},
      // Keys keep their order; a repeated key keeps its place and its last value.
      {R"({"z":1,"a":2,"z":3})", R"({"z":3,"a":2})"},
      {R"({"cost":1.50,"big":18446744073709551615,"bigger":18446744073709551616,"neg":-0,)"
       R"("exp":1E2,"tiny":1e-7,"frac":0.1})",
       R"({"cost":1.5,"big":18446744073709551615,"bigger":1.8446744073709552e+19,"neg":0,)"
       R"("exp":100.0,"tiny":1e-07,"frac":0.1})"},
      // Escapes are re-written; "<" and U+2028 are left to the answer's writer.
      {R"({"note":"a\/b \u00e9 \"q\"\n\t\u0001 <x> & \u2028"})",
       "{\"note\":\"a/b \xC3\xA9 \\\"q\\\"\\n\\t\\u0001 <x> & \xE2\x80\xA8\"}"},
      {"42", "42"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {"true", "true"},
      {atBound, atBound},
      // Not JSON, or too deep: the stored text as a string.
      {"not json", R"("not json")"},
      {R"({"a":)", R"("{\"a\":")"},
      {"{\"a\":\"\xff\"}", "\"{\\\"a\\\":\\\"\xEF\xBF\xBD\\\"}\""},
      {R"({"a":"\ud800"})", R"("{\"a\":\"\\ud800\"}")"},
      {pastBound, "\"" + pastBound + "\""},
      // A number beyond a double's range has no JSON text: the stored text.
      {R"({"output_tokens":1e400})", R"("{\"output_tokens\":1e400}")"},
  };
  for (const Case& c : cases) {
    Message m;
    m.TokenUsage = c.stored;
    nlohmann::ordered_json j = m;
    EXPECT_EQ(Dump(j["token_usage"]), c.want) << c.stored;
  }
}

TEST(JsonTest, SessionNullsAndOmissions) {
  Session s;
  s.ID = "x";
  s.Project = "p";
  s.Machine = "m";
  s.Agent = "claude";
  s.CreatedAt = "2024-01-01T00:00:00.000Z";
  // first_message, started_at and ended_at are written as null when absent; display_name, the
  // parent fields and the file fields are left out when absent.
  EXPECT_EQ(Dump(s),
            R"({"id":"x","project":"p","machine":"m","agent":"claude","first_message":null,)"
            R"("started_at":null,"ended_at":null,"message_count":0,"user_message_count":0,)"
            R"("total_output_tokens":0,"peak_context_tokens":0,"has_total_output_tokens":false,)"
            R"("has_peak_context_tokens":false,"is_automated":false,)"
            R"("created_at":"2024-01-01T00:00:00.000Z"})");
  // Fields that are present but empty are written as "", not null, and FileSize 0 is still
  // written, so being present is what counts, not being empty or zero.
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
  EXPECT_EQ(j["file_size"], 0);
  EXPECT_EQ(j["file_mtime"], 9);
  EXPECT_EQ(j["local_modified_at"], "l");

  SessionPage empty;
  // An empty page still writes sessions as an empty array, alongside total.
  EXPECT_EQ(Dump(empty), R"({"sessions":[],"total":0})");
}

TEST(JsonTest, StatsEarliestIsNullWhenNothingCounts) {
  // With nothing counted, earliest_session is null while the counts are still written as 0.
  EXPECT_EQ(Dump(Stats{}),
            R"({"session_count":0,"message_count":0,"project_count":0,"machine_count":0,)"
            R"("earliest_session":null})");
}

TEST(JsonTest, InvalidUtf8IsReplacedNotFatal) {
  Message m;
  m.Content = std::string("ok \xff end");
  // The byte 0xff comes out as the UTF-8 bytes of U+FFFD, and the text around it is kept.
  EXPECT_NE(Dump(m).find("ok \xEF\xBF\xBD end"), std::string::npos);
}

}  // namespace
}  // namespace quorlant::store
