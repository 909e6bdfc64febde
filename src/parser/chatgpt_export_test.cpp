/*
 * Tests ParseChatGPTExport by writing conversations built with small JSON helpers into a temporary
 * folder and collecting the results the callback receives. The tests cover how a branch becomes
 * messages, how each content type renders, and how tool nodes fold into an assistant. They also
 * cover conversations that yield no session, parent cycles, file selection and error texts, a
 * callback that stops the reading, and images resolved through a test AssetResolver.
 */
#include "parser/chatgpt_export.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/fs_testing.h"

namespace quorlant::parser {
namespace {

using nlohmann::json;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// A node of a conversation's mapping; parent "" is the root.
json Node(const std::string& id, const std::string& parent, json message) {
  // Children are left empty; the reader walks only parent links.
  json n = {{"id", id}, {"children", json::array()}, {"message", message}};
  n["parent"] = parent.empty() ? json(nullptr) : json(parent);
  return n;
}

// A null create_time leaves the message's timestamp zero, and "metadata" is added only when a
// model is given.
json Msg(const std::string& role, json content, json create_time = nullptr,
         const std::string& model = "") {
  json m = {{"author", {{"role", role}}}, {"content", content}, {"create_time", create_time}};
  if (!model.empty()) m["metadata"] = {{"model_slug", model}};
  return m;
}

json Text(const std::string& t) { return {{"content_type", "text"}, {"parts", {t}}}; }

// A conversation whose branch is the nodes in order, each the parent of the
// next.
json Conversation(const std::string& id, const std::vector<json>& messages) {
  // Nodes are keyed n0, n1, …, and "current_node" is the last one, so the visible branch holds
  // every message. The fractional create_time of 1700000000.5 tests the sub-second split.
  json mapping = json::object();
  std::string parent;
  for (size_t i = 0; i < messages.size(); i++) {
    const std::string key = "n" + std::to_string(i);
    mapping[key] = Node(key, parent, messages[i]);
    parent = key;
  }
  return {{"conversation_id", id},     {"title", "T " + id},     {"create_time", 1700000000.5},
          {"update_time", 1700000100}, {"current_node", parent}, {"mapping", mapping}};
}

struct Collected {
  std::vector<ParseResult> results;
  util::Error err;
};

// Every result is kept and the callback never fails, so err holds only the reader's own error.
Collected Parse(const std::string& dir, AssetResolver* resolver = nullptr) {
  Collected c;
  c.err = ParseChatGPTExport(dir, resolver, [&](ParseResult r) {
    c.results.push_back(std::move(r));
    return util::Error();
  });
  return c;
}

// Uses the single-file "conversations.json" name, since no split files are written.
Collected ParseOne(const json& conversation, AssetResolver* resolver = nullptr) {
  TempDir dir;
  WriteFile(dir / "conversations.json", json::array({conversation}).dump());
  return Parse(dir.path(), resolver);
}

// Six nodes give four messages: the two tool nodes fold into the first assistant. The system node
// comes first, as an assistant-role message with IsSystem set.
TEST(ChatGPTExportTest, BranchWithToolsBecomesMessages) {
  json code = {{"content_type", "code"}, {"language", "python"}, {"text", "print(“x”)"}};
  json out = {{"content_type", "execution_output"}, {"text", "x"}};
  Collected c = ParseOne(Conversation(
      "c1",
      {Msg("system", Text("be brief")), Msg("user", Text("It’s “fine” – ok… — yes"), 1700000001),
       Msg("assistant", Text("running"), nullptr, "gpt-4o"), Msg("tool", code), Msg("tool", out),
       Msg("assistant", Text("done"))}));
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_EQ(c.results.size(), 1u);
  const ParseResult& r = c.results[0];
  EXPECT_EQ(r.Session.ID, "chatgpt:c1");
  EXPECT_EQ(r.Session.Agent, AgentChatGPT);
  EXPECT_EQ(r.Session.Project, "chatgpt.com");
  EXPECT_EQ(r.Session.DisplayName, "T c1");
  EXPECT_EQ(r.Session.StartedAt, util::Time::FromUnix(1700000000, 500000000));
  EXPECT_EQ(r.Session.MessageCount, 4);
  EXPECT_EQ(r.Session.UserMessageCount, 1);
  // Curly quotes, the en dash, the ellipsis and the em dash become ', ", -, ... and --.
  EXPECT_EQ(r.Session.FirstMessage, "It's \"fine\" - ok... -- yes");
  ASSERT_EQ(r.Messages.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(r.Messages[i].Ordinal, i);
  EXPECT_TRUE(r.Messages[0].IsSystem);
  EXPECT_EQ(r.Messages[0].Role, RoleAssistant);
  EXPECT_EQ(r.Messages[0].Model, "gpt-4o");  // the branch's model fills system nodes too
  EXPECT_TRUE(r.Messages[0].Timestamp.IsZero());
  EXPECT_EQ(r.Messages[1].Timestamp, util::Time::FromUnix(1700000001));
  const ParsedMessage& a = r.Messages[2];
  EXPECT_TRUE(a.HasToolUse);
  ASSERT_EQ(a.ToolCalls.size(), 1u);
  EXPECT_EQ(a.ToolCalls[0].ToolName, "code_interpreter");
  // code_interpreter maps to the "Other" category.
  EXPECT_EQ(a.ToolCalls[0].Category, "Other");
  ASSERT_EQ(a.ToolCalls[0].ResultEvents.size(), 1u);
  EXPECT_EQ(a.ToolCalls[0].ResultEvents[0].Content, "```\nx\n```");
  EXPECT_EQ(r.Messages[3].Content, "done");
  EXPECT_EQ(r.Messages[3].Model, "gpt-4o");
  EXPECT_FALSE(r.Messages[3].HasToolUse);
}

// Each case is the content of a single user message.
TEST(ChatGPTExportTest, ContentRendering) {
  struct Case {
    const char* name;
    json content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"code keeps typography",
       {{"content_type", "code"}, {"language", "js"}, {"text", "a — b"}},
       "```js\na — b\n```"},
      {"execution output",
       {{"content_type", "execution_output"}, {"text", "“x”"}},
       "```\n“x”\n```"},
      {"thoughts",
       {{"content_type", "thoughts"},
        {"thoughts", {{{"content", "one’s"}}, {{"content", ""}}, {{"content", "two"}}}}},
       "[Thinking]\none's\ntwo\n[/Thinking]"},
      {"empty thoughts", {{"content_type", "thoughts"}, {"thoughts", json::array()}}, ""},
      {"quote with source",
       {{"content_type", "tether_quote"}, {"text", "a\nb"}, {"title", "T—"}, {"url", "http://u"}},
       "> a\nb\n> -- [T--](http://u)"},
      {"quote alone", {{"content_type", "tether_quote"}, {"text", "q"}}, "> q"},
      {"system error", {{"content_type", "system_error"}, {"text", "bad…"}}, "bad..."},
      {"recap", {{"content_type", "reasoning_recap"}, {"parts", {"x"}}}, ""},
      {"text parts drop empties and objects",
       {{"content_type", "text"}, {"parts", {"a", "", {{"k", 1}}, "b"}}},
       "a\nb"},
      {"unknown type keeps strings unchanged",
       {{"content_type", "weird"}, {"parts", {"“a”", "", 3, "b"}}},
       "“a”\nb"},
  };
  for (const Case& c : cases) {
    Collected got = ParseOne(Conversation("x", {Msg("user", c.content)}));
    ASSERT_FALSE(got.err) << c.name;
    ASSERT_EQ(got.results.size(), 1u) << c.name;
    EXPECT_EQ(got.results[0].Messages[0].Content, c.want) << c.name;
  }
}

// The tool node after "hi" has no assistant to join. Of the three after "a", the quote adds a
// call, the image text joins the content, and the output becomes that call's result.
TEST(ChatGPTExportTest, ToolNodesOnlyAttachToAnAssistant) {
  json quote = {{"content_type", "tether_quote"}, {"text", "q"}};
  json image_text = {{"content_type", "multimodal_text"}, {"parts", {"seen"}}};
  Collected c = ParseOne(Conversation(
      "t", {Msg("user", Text("hi")), Msg("tool", {{"content_type", "code"}, {"text", "x"}}),
            Msg("assistant", Text("a")), Msg("tool", quote), Msg("tool", image_text),
            Msg("tool", {{"content_type", "execution_output"}, {"text", "ignored"}})}));
  ASSERT_EQ(c.results.size(), 1u);
  const auto& m = c.results[0].Messages;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_FALSE(m[0].HasToolUse);  // a tool right after the user is dropped
  EXPECT_TRUE(m[0].ToolCalls.empty());
  ASSERT_EQ(m[1].ToolCalls.size(), 1u);
  EXPECT_EQ(m[1].ToolCalls[0].ToolName, "web_search");
  EXPECT_EQ(m[1].ToolCalls[0].Category, "Tool");
  // The output follows a web search call, so it lands there as a result.
  EXPECT_EQ(m[1].ToolCalls[0].ResultEvents.size(), 1u);
  EXPECT_EQ(m[1].Content, "a\n\nseen");
  // 7 counts "a", the blank-line separator and "seen".
  EXPECT_EQ(m[1].ContentLength, 7);
}

TEST(ChatGPTExportTest, ConversationsWithoutSession) {
  // In order, these give: no chain, no id, an id only through the "id" fallback, an empty mapping,
  // and a branch with no kept message. Only raw_id becomes a session.
  json missing_node = Conversation("m", {Msg("user", Text("x"))});
  missing_node["current_node"] = "nowhere";
  json no_id = Conversation("", {Msg("user", Text("x"))});
  json raw_id = Conversation("", {Msg("user", Text("x"))});
  raw_id["id"] = "raw";
  json no_mapping = {{"conversation_id", "e"}, {"mapping", json::object()}};
  json only_tool = Conversation("o", {Msg("tool", Text("x"))});
  TempDir dir;
  WriteFile(dir / "conversations.json",
            json::array({missing_node, no_id, raw_id, no_mapping, only_tool}).dump());
  Collected c = Parse(dir.path());
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_EQ(c.results.size(), 1u);
  EXPECT_EQ(c.results[0].Session.ID, "chatgpt:raw");
}

TEST(ChatGPTExportTest, ParentCycleEndsTheWalk) {
  json conv = Conversation("cyc", {Msg("user", Text("a")), Msg("assistant", Text("b"))});
  conv["mapping"]["n0"]["parent"] = "n1";  // n1 -> n0 -> n1 -> ...
  Collected c = ParseOne(conv);
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_EQ(c.results.size(), 1u);
  ASSERT_EQ(c.results[0].Messages.size(), 2u);
  EXPECT_EQ(c.results[0].Messages[0].Content, "a");
}

// Split files are read in name order, and the whole-export file beside them is ignored.
TEST(ChatGPTExportTest, FileSelectionAndErrors) {
  {
    TempDir dir;
    WriteFile(dir / "conversations-002.json",
              json::array({Conversation("b", {Msg("user", Text("b"))})}).dump());
    WriteFile(dir / "conversations-001.json",
              json::array({Conversation("a", {Msg("user", Text("a"))})}).dump());
    WriteFile(dir / "conversations.json",
              json::array({Conversation("whole", {Msg("user", Text("w"))})}).dump());
    Collected c = Parse(dir.path());
    ASSERT_FALSE(c.err) << c.err.message();
    ASSERT_EQ(c.results.size(), 2u);
    EXPECT_EQ(c.results[0].Session.ID, "chatgpt:a");
    EXPECT_EQ(c.results[1].Session.ID, "chatgpt:b");
  }
  {
    TempDir dir;
    EXPECT_EQ(Parse(dir.path()).err.message(), "no conversation files found in " + dir.path());
    // An object rather than an array is an error naming its first character.
    WriteFile(dir / "conversations.json", R"({"mapping":{}})");
    EXPECT_EQ(Parse(dir.path()).err.message(),
              "parsing " + (dir / "conversations.json") + ": expected JSON array, got {");
  }
  {
    // Cut off mid-way: what came before is handed over, the cut is an error.
    TempDir dir;
    std::string whole = json::array({Conversation("a", {Msg("user", Text("a"))}),
                                     Conversation("b", {Msg("user", Text("b"))})})
                            .dump();
    // Dropping the last 20 bytes cuts into the second conversation only, so the first has already
    // been handed over.
    WriteFile(dir / "conversations.json", whole.substr(0, whole.size() - 20));
    Collected c = Parse(dir.path());
    EXPECT_EQ(c.results.size(), 1u);
    EXPECT_EQ(c.err.message(), "parsing " + (dir / "conversations.json") +
                                   ": reading array: input truncated before the closing ']'");
  }
}

// The callback's error stops the reading after the first conversation. It comes back wrapped with
// the file path, and its identity is kept for Is.
TEST(ChatGPTExportTest, CallbackErrorStopsTheReading) {
  TempDir dir;
  WriteFile(dir / "conversations.json", json::array({Conversation("a", {Msg("user", Text("a"))}),
                                                     Conversation("b", {Msg("user", Text("b"))})})
                                            .dump());
  const util::Error stop = util::Error::Sentinel("stop");
  int calls = 0;
  util::Error err = ParseChatGPTExport(dir.path(), nullptr, [&](ParseResult) {
    calls++;
    return stop;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(err.message(), "parsing " + (dir / "conversations.json") + ": stop");
}

class MapResolver : public AssetResolver {
 public:
  std::map<std::string, std::string> files;  // pointer -> path
  bool fail_copy = false;
  util::Result<std::string> Copy(const std::string& path) override {
    if (fail_copy) return util::Error::New("disk full");
    return "asset://" + path;
  }
  std::pair<std::string, bool> Resolve(const std::string& pointer) override {
    auto it = files.find(pointer);
    if (it == files.end()) return {"", false};
    return {it->second, true};
  }
};

// The same conversation is parsed three ways: with one pointer resolvable, with copying failing,
// and with no resolver. The caption always stays last.
TEST(ChatGPTExportTest, ImagesThroughTheResolver) {
  json parts = {{"content_type", "multimodal_text"},
                {"parts",
                 {{{"content_type", "image_asset_pointer"}, {"asset_pointer", "file-service://a"}},
                  {{"content_type", "image_asset_pointer"}, {"asset_pointer", "sediment://gone"}},
                  "caption"}}};
  json conv = Conversation("img", {Msg("user", parts)});
  MapResolver r;
  r.files["file-service://a"] = "pic.png";
  EXPECT_EQ(ParseOne(conv, &r).results[0].Messages[0].Content,
            "![image](asset://pic.png)\n[image unavailable]\ncaption");
  r.fail_copy = true;
  EXPECT_EQ(ParseOne(conv, &r).results[0].Messages[0].Content,
            "[image unavailable]\n[image unavailable]\ncaption");
  EXPECT_EQ(ParseOne(conv).results[0].Messages[0].Content,
            "[image unavailable]\n[image unavailable]\ncaption");
}

}  // namespace
}  // namespace quorlant::parser
