/*
 * Tests ParseClaudeAIExport, which reads a JSON array of conversations from a stream and hands
 * each converted conversation to a callback as a ParseResult. Entry and Conversation build JSON
 * fixtures, and Parse runs the parser over a string, gathering every handed result, the returned
 * error and the skip counts into one Collected record. The cases check the field mapping of one
 * conversation, conversations that are passed over and counted, the exact error text for malformed
 * input together with how many results were handed before it, and a callback error ending the
 * parse.
 */
#include "parser/claudeai_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quorlant::parser {
namespace {

using nlohmann::json;

// One chat entry with a fixed uuid; content defaults to an empty array and created_at to a time
// with a half-second fraction, which the first test reads back as "2024-05-01T10:00:00.5Z".
json Entry(const std::string& sender, const std::string& text, json content = json::array(),
           const std::string& at = "2024-05-01T10:00:00.5Z") {
  return {
      {"uuid", "m"}, {"sender", sender}, {"text", text}, {"content", content}, {"created_at", at}};
}

// The display name is "N " plus the uuid. updated_at is 12:00:00.123 at +02:00, which is
// 10:00:00.123 UTC, the EndedAt the first test expects.
json Conversation(const std::string& uuid, std::vector<json> entries) {
  return {{"uuid", uuid},
          {"name", "N " + uuid},
          {"created_at", "2024-05-01T10:00:00Z"},
          {"updated_at", "2024-05-01T12:00:00.123+02:00"},
          {"chat_messages", entries}};
}

struct Collected {
  std::vector<ParseResult> results;
  util::Error err;
  ClaudeAIExportSkips skips;
};

// Runs the parser over a whole string, with a callback that keeps every result and returns an
// empty Error so the parse goes on.
Collected Parse(const std::string& text) {
  std::istringstream in(text);
  Collected c;
  c.err = ParseClaudeAIExport(
      in,
      [&](ParseResult r) {
        c.results.push_back(std::move(r));
        return util::Error();
      },
      &c.skips);
  return c;
}

TEST(ClaudeAIExportTest, ConversationBecomesSession) {
  json thinking_then_text = {{{"type", "thinking"}, {"thinking", "hmm"}},
                             {{"type", "text"}, {"text", "answer"}}};
  json tool_only = {{{"type", "tool_use"}, {"name", "x"}}};
  // Four entries: an empty human entry, an assistant entry with a thinking block then text, a
  // human entry whose time is "bad", and an entry with no sender whose only content element is a
  // tool_use, so its plain text is used.
  Collected c =
      Parse(json::array({Conversation(
                            "u1", {Entry("human", ""), Entry("assistant", "x", thinking_then_text),
                                   Entry("human", "second", json::array(), "bad"),
                                   Entry("", "fallback", tool_only)})})
                .dump());
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_EQ(c.results.size(), 1u);
  const ParseResult& r = c.results[0];
  EXPECT_EQ(r.Session.ID, "claude-ai:u1");
  EXPECT_EQ(r.Session.Agent, AgentClaudeAI);
  EXPECT_EQ(r.Session.Project, "claude.ai");
  EXPECT_EQ(r.Session.DisplayName, "N u1");
  EXPECT_EQ(r.Session.FirstMessage, "second");  // the first human entry is empty
  // The empty human entry is still kept: it counts among the four messages and the two user
  // messages.
  EXPECT_EQ(r.Session.MessageCount, 4);
  EXPECT_EQ(r.Session.UserMessageCount, 2);
  EXPECT_EQ(r.Session.EndedAt.FormatRFC3339Nano(), "2024-05-01T10:00:00.123Z");
  ASSERT_EQ(r.Messages.size(), 4u);
  // The thinking text sits between [Thinking] markers, then a blank line, then the answer text.
  EXPECT_EQ(r.Messages[1].Content, "[Thinking]\nhmm\n[/Thinking]\n\nanswer");
  EXPECT_TRUE(r.Messages[1].HasThinking);
  EXPECT_EQ(r.Messages[1].Role, RoleAssistant);
  EXPECT_TRUE(r.Messages[2].Timestamp.IsZero());  // an unparseable entry time is no error
  EXPECT_EQ(r.Messages[0].Timestamp.FormatRFC3339Nano(), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(r.Messages[3].Content, "fallback");
  EXPECT_FALSE(r.Messages[3].HasThinking);
  EXPECT_EQ(r.Messages[3].Role, RoleAssistant);  // empty sender
  // ContentLength is the byte length of "fallback"; the tool_use element adds nothing to the
  // content.
  EXPECT_EQ(r.Messages[3].ContentLength, 8);
}

// The conversation without a uuid appears twice and is counted twice; the conversation with no
// entries yields no result either.
TEST(ClaudeAIExportTest, PassedOverAndCounted) {
  json no_uuid = Conversation("", {Entry("human", "a")});
  json empty = Conversation("e", {});
  Collected c = Parse(
      json::array({no_uuid, empty, no_uuid, Conversation("ok", {Entry("human", "a")})}).dump());
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_EQ(c.results.size(), 1u);
  EXPECT_EQ(c.results[0].Session.ID, "claude-ai:ok");
  EXPECT_EQ(c.skips.WithoutID, 2);
}

// Each case states how many results were handed to the callback before the error, so a failure in
// a later element still delivers the earlier ones.
TEST(ClaudeAIExportTest, Errors) {
  json bad_time = Conversation("b", {Entry("human", "a")});
  // Only the second conversation has an unparseable updated_at; the error names its uuid and the
  // field.
  bad_time["updated_at"] = "yesterday";
  const std::string good = Conversation("g", {Entry("human", "a")}).dump();
  struct Case {
    const char* name;
    std::string input;
    size_t handed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an array", R"({"uuid":"x"})", 0, "expected JSON array, got {"},
      {"bad conversation time", "[" + good + "," + bad_time.dump() + "]", 1,
       "converting conversation b: parsing updated_at: cannot parse yesterday as a date-time"},
      {"cut off", "[" + good + "," + good.substr(0, 30), 1,
       "reading array: input truncated before the closing ']'"},
      {"cut after the last element", "[" + good, 1,
       "reading array: input truncated before the closing ']'"},
      {"element not an object", "[" + good + ",[1]]", 1,
       "decoding conversation: not a JSON object"},
  };
  for (const Case& c : cases) {
    Collected got = Parse(c.input);
    EXPECT_EQ(got.results.size(), c.handed) << c.name;
    EXPECT_EQ(got.err.message(), c.error) << c.name;
  }
}

// The callback fails on its first call; the parser makes no second call and returns the callback's
// error with no prefix added. No skips pointer is passed here.
TEST(ClaudeAIExportTest, CallbackErrorIsReturnedUnchanged) {
  std::istringstream in(json::array({Conversation("a", {Entry("human", "a")}),
                                     Conversation("b", {Entry("human", "b")})})
                            .dump());
  const util::Error stop = util::Error::Sentinel("stop");
  int calls = 0;
  util::Error err = ParseClaudeAIExport(in, [&](ParseResult) {
    calls++;
    return stop;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.message(), "stop");
}

}  // namespace
}  // namespace quorlant::parser
