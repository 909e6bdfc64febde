/*
 * Runs both imports against a real db::DB in a temporary folder, with exports built as JSON by
 * ClaudeConversation and ChatGPTConversation. ImportTest owns the database and helpers that run a
 * Claude.ai import and read messages back; ChatGPTImportTest adds an assets folder.
 * FailingMessagesStore forwards to the same database but fails one session's message write, so a
 * test can import through it and then again through the database itself. Checks cover counts,
 * stored rows, index drop and rebuild seen through callbacks, and cancellation.
 */
#include "importer/import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "db/db.h"
#include "platform/fs_testing.h"
#include "store/forwarding_store_testing.h"
#include "util/log.h"

namespace quorlant::importer {
namespace {

using nlohmann::json;

// Joins captured log lines for substring checks and failure output.
std::string Joined(const util::LogCapture& log) {
  std::string out;
  for (const std::string& l : log.Lines()) out += l + "\n";
  return out;
}
using platform::testing::MakeDir;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Messages alternate human then assistant; the first has an empty created_at and message i gets i
// as its seconds digit, so the times hold for up to 10 entries: 3 entries give "", 10:00:01Z and
// 10:00:02Z. updated_at is what the tests read back as EndedAt.
json ClaudeConversation(const std::string& uuid, int entries, const std::string& updated) {
  json msgs = json::array();
  for (int i = 0; i < entries; i++) {
    msgs.push_back({{"sender", i % 2 == 0 ? "human" : "assistant"},
                    {"text", uuid + " message " + std::to_string(i)},
                    {"created_at", i == 0 ? "" : "2024-05-01T10:00:0" + std::to_string(i) + "Z"}});
  }
  return {{"uuid", uuid},
          {"name", uuid},
          {"created_at", "2024-05-01T10:00:00Z"},
          {"updated_at", updated},
          {"chat_messages", msgs}};
}

// One user turn with text (and images, as pointers) and an answer.
json ChatGPTConversation(const std::string& id, const std::string& text,
                         const std::vector<std::string>& pointers = {}) {
  json parts = json::array();
  for (const std::string& p : pointers) {
    parts.push_back({{"content_type", "image_asset_pointer"}, {"asset_pointer", p}});
  }
  parts.push_back(text);
  // The image pointers come before the text in parts, matching the stored content: images first,
  // then "look".
  json user = {{"author", {{"role", "user"}}},
               {"content", {{"content_type", "multimodal_text"}, {"parts", parts}}},
               {"create_time", 1700000000}};
  // The code answer, the tool's code and its execution output together produce the one
  // code_interpreter call checked in ImagesToolsAndReimport.
  json answer = {{"author", {{"role", "assistant"}}},
                 {"content", {{"content_type", "code"}, {"language", "py"}, {"text", "1+1"}}},
                 {"metadata", {{"model_slug", "gpt-4o"}}}};
  json tool = {{"author", {{"role", "tool"}}},
               {"content", {{"content_type", "code"}, {"text", "1+1"}}}};
  json out = {{"author", {{"role", "tool"}}},
              {"content", {{"content_type", "execution_output"}, {"text", "2"}}}};
  // mapping is a parent chain a, b, c, d with current_node at d, so the path covers all four
  // nodes; only the user message and the answer end up stored as messages.
  return {{"conversation_id", id},
          {"title", "T"},
          {"create_time", 1700000000},
          {"update_time", 1700000060},
          {"current_node", "d"},
          {"mapping",
           {{"a", {{"parent", nullptr}, {"message", user}}},
            {"b", {{"parent", "a"}, {"message", answer}}},
            {"c", {{"parent", "b"}, {"message", tool}}},
            {"d", {{"parent", "c"}, {"message", out}}}}}};
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test opens a fresh database in its own temporary folder.
    auto opened = db::DB::Open(dir_ / "sessions.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
  }

  // Imports the JSON text into st or the test's database; with err null any error fails the test,
  // otherwise it is handed back unchecked.
  ImportStats ClaudeAI(const json& conversations, store::Store* st = nullptr,
                       util::Error* err = nullptr, const ImportCallbacks* cb = nullptr) {
    std::istringstream in(conversations.dump());
    ImportStats stats;
    util::Error e = ImportClaudeAI(util::Context::Background(), st ? *st : *db_, in, cb, &stats);
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.message();
    }
    return stats;
  }

  std::vector<store::Message> Messages(const std::string& id) {
    // A failed read is recorded and yields no messages.
    auto m = db_->GetAllMessages(util::Context::Background(), id);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : std::vector<store::Message>{};
  }

  TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

// Second run: same counts and end times, so both skip. Third run: b has 4 messages and a later
// updated_at, so it is rewritten and counted updated.
TEST_F(ImportTest, ClaudeAIReimportSkipsAndUpdates) {
  json v1 = json::array({ClaudeConversation("a", 2, "2024-05-01T11:00:00Z"),
                         ClaudeConversation("b", 3, "2024-05-01T11:00:00Z")});
  EXPECT_EQ(ClaudeAI(v1), (ImportStats{.Imported = 2}));
  auto s = db_->GetSession(util::Context::Background(), "claude-ai:b");
  ASSERT_TRUE(s.ok() && s->has_value());
  EXPECT_EQ((*s)->Agent, "claude-ai");
  EXPECT_EQ((*s)->EndedAt, "2024-05-01T11:00:00Z");
  EXPECT_EQ((*s)->FirstMessage, "b message 0");
  auto msgs = Messages("claude-ai:b");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Timestamp, "");  // no time stays empty
  EXPECT_EQ(msgs[1].Timestamp, "2024-05-01T10:00:01Z");

  EXPECT_EQ(ClaudeAI(v1), (ImportStats{.Skipped = 2}));

  json v2 = json::array({ClaudeConversation("a", 2, "2024-05-01T11:00:00Z"),
                         ClaudeConversation("b", 4, "2024-05-01T12:00:00Z")});
  EXPECT_EQ(ClaudeAI(v2), (ImportStats{.Updated = 1, .Skipped = 1}));
  EXPECT_EQ(Messages("claude-ai:b").size(), 4u);
}

TEST_F(ImportTest, ClaudeAIExcludedAndWithoutID) {
  ClaudeAI(json::array({ClaudeConversation("gone", 1, "2024-05-01T11:00:00Z")}));
  // Soft delete then DeleteSessionIfTrashed removes "gone", after which importing it again counts
  // as skipped, as do the two conversations without an id; no session "claude-ai:" appears.
  ASSERT_FALSE(db_->SoftDeleteSession("claude-ai:gone"));
  ASSERT_TRUE(db_->DeleteSessionIfTrashed("claude-ai:gone").ok());
  json no_id = ClaudeConversation("", 1, "2024-05-01T11:00:00Z");
  json other = ClaudeConversation("", 2, "2024-05-01T11:00:00Z");
  EXPECT_EQ(
      ClaudeAI(json::array({no_id, ClaudeConversation("gone", 1, "2024-05-01T11:00:00Z"), other})),
      (ImportStats{.Skipped = 3}));
  EXPECT_FALSE(db_->GetSessionFull(util::Context::Background(), "claude-ai:")->has_value());
}

TEST_F(ImportTest, ClaudeAIBadInputReportsAndKeepsWhatWasStored) {
  util::Error err;
  // A top-level object fails before any conversation is counted.
  EXPECT_EQ(ClaudeAI(json::object(), nullptr, &err), ImportStats{});
  EXPECT_EQ(err.message(), "expected JSON array, got {");

  const std::string whole = json::array({ClaudeConversation("x", 1, "2024-05-01T11:00:00Z"),
                                         ClaudeConversation("y", 1, "2024-05-01T11:00:00Z")})
                                .dump();
  // Dropping the last 10 characters cuts into y's object and the closing ']', so only x is stored.
  std::istringstream cut(whole.substr(0, whole.size() - 10));
  ImportStats stats;
  int indexing = 0;
  ImportCallbacks cb{nullptr, [&] { indexing++; }};
  err = ImportClaudeAI(util::Context::Background(), *db_, cut, &cb, &stats);
  EXPECT_EQ(err.message(), "reading array: input truncated before the closing ']'");
  EXPECT_EQ(stats, (ImportStats{.Imported = 1}));
  // The index comes back even though the import failed.
  EXPECT_EQ(indexing, 1);
  EXPECT_TRUE(db_->HasFTS());
  // The single hit for "message" comes from x in the rebuilt index.
  auto hits = db_->Search(util::Context::Background(), store::SearchFilter{.Query = "message"});
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  EXPECT_EQ(hits->Results.size(), 1u);
}

TEST_F(ImportTest, CallbacksAndIndexSuspension) {
  std::vector<ImportStats> seen;
  int indexing = 0;
  ImportCallbacks cb{[&](const ImportStats& s) { seen.push_back(s); },
                     [&] {
                       // Checking here that the index is still down shows OnIndexing runs before
                       // the rebuild.
                       indexing++;
                       EXPECT_FALSE(db_->HasFTS()) << "the index is down while writing";
                     }};
  json v = json::array({ClaudeConversation("a", 1, "2024-05-01T11:00:00Z"),
                        ClaudeConversation("b", 1, "2024-05-01T11:00:00Z")});
  ClaudeAI(v, nullptr, nullptr, &cb);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (ImportStats{.Imported = 1}));
  EXPECT_EQ(indexing, 1);
  EXPECT_TRUE(db_->HasFTS());
  // Nothing written: the index is never dropped.
  ClaudeAI(v, nullptr, nullptr, &cb);
  EXPECT_EQ(indexing, 1);
}

// A store that fails one session's message write, and offers no index
// suspension (it is not the archive itself).
class FailingMessagesStore : public store::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Session id whose ReplaceSessionMessages fails; other ids go to in_.
  std::string fail_id;
  util::Error ReplaceSessionMessages(const std::string& id,
                                     const std::vector<store::Message>& msgs) override {
    if (id == fail_id) return util::Error::New("disk I/O error");
    return in_.ReplaceSessionMessages(id, msgs);
  }
};

TEST_F(ImportTest, FailedMessageWriteIsRetriedByTheNextImport) {
  FailingMessagesStore failing(*db_);
  failing.fail_id = "claude-ai:b";
  json v = json::array({ClaudeConversation("a", 1, "2024-05-01T11:00:00Z"),
                        ClaudeConversation("b", 2, "2024-05-01T11:00:00Z")});
  util::LogCapture log;
  int indexing = 0;
  ImportCallbacks cb{nullptr, [&] { indexing++; }};
  // a's messages are written; b's row is stored but its message write fails, counted as an error.
  EXPECT_EQ(ClaudeAI(v, &failing, nullptr, &cb), (ImportStats{.Imported = 1, .Errors = 1}));
  EXPECT_EQ(indexing, 0);  // without suspension there is nothing to rebuild
  EXPECT_NE(Joined(log).find("import: skipping claude-ai:b: replacing messages: disk I/O error"),
            std::string::npos)
      << Joined(log);
  // Against the database itself: a is complete and unchanged, so skipped; b has a row without
  // messages, so it is written and counted imported.
  EXPECT_EQ(ClaudeAI(v), (ImportStats{.Imported = 1, .Skipped = 1}));
  EXPECT_EQ(Messages("claude-ai:b").size(), 2u);
}

class ChatGPTImportTest : public ImportTest {
 protected:
  // Any import error fails the test.
  ImportStats ChatGPT(const std::string& export_dir, store::Store* st = nullptr) {
    ImportStats stats;
    util::Error e = ImportChatGPT(util::Context::Background(), st ? *st : *db_, export_dir,
                                  assets_.path(), nullptr, &stats);
    EXPECT_FALSE(e) << e.message();
    return stats;
  }
  TempDir assets_;
};

// The PNG's name carries an identifier, so it is indexed as "file-img"; the root "file-vec.svg"
// resolves as "file-vec" but its type is unsupported, so only the PNG is copied and that pointer
// shows as unavailable.
TEST_F(ChatGPTImportTest, ImagesToolsAndReimport) {
  TempDir exp;
  MakeDir(exp / "user-x");
  WriteFile(exp / "user-x/file-img-0123abcd-0123-4567-89ab-0123456789ab.PNG", "png bytes");
  WriteFile(exp / "file-vec.svg", "<svg/>");
  WriteFile(exp / "conversations.json",
            json::array({ChatGPTConversation("c1", "look",
                                             {"sediment://file-img", "file-service://file-vec"})})
                .dump());
  EXPECT_EQ(ChatGPT(exp.path()), (ImportStats{.Imported = 1}));
  auto msgs = Messages("chatgpt:c1");
  ASSERT_EQ(msgs.size(), 2u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(assets_.path())) {
    files.push_back(e.path().filename().string());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".png"));
  EXPECT_EQ(msgs[0].Content, "![image](asset://" + files[0] + ")\n[image unavailable]\nlook");
  EXPECT_EQ(msgs[0].Timestamp, "2023-11-14T22:13:20Z");
  EXPECT_TRUE(msgs[1].HasToolUse);
  EXPECT_EQ(msgs[1].Model, "gpt-4o");
  ASSERT_EQ(msgs[1].ToolCalls.size(), 1u);
  EXPECT_EQ(msgs[1].ToolCalls[0].ToolName, "code_interpreter");
  // The execution output is fenced; 9 is the byte length of that fenced text.
  EXPECT_EQ(msgs[1].ToolCalls[0].ResultContent, "```\n2\n```");
  EXPECT_EQ(msgs[1].ToolCalls[0].ResultContentLength, 9);

  // A changed export does not update what is stored.
  WriteFile(
      exp / "conversations.json",
      json::array({ChatGPTConversation("c1", "changed"), ChatGPTConversation("c2", "new")}).dump());
  // c1 already has messages, so it is skipped without comparing content; c2 is new.
  EXPECT_EQ(ChatGPT(exp.path()), (ImportStats{.Imported = 1, .Skipped = 1}));
  EXPECT_EQ(Messages("chatgpt:c1")[0].Content.find("changed"), std::string::npos);
}

TEST_F(ChatGPTImportTest, FailedMessageWriteIsRetriedByTheNextImport) {
  TempDir exp;
  WriteFile(exp / "conversations.json",
            json::array({ChatGPTConversation("a", "x"), ChatGPTConversation("b", "y")}).dump());
  FailingMessagesStore failing(*db_);
  failing.fail_id = "chatgpt:a";
  util::LogCapture log;
  // a's row is stored but its messages fail, hence the "messages for " log line.
  EXPECT_EQ(ChatGPT(exp.path(), &failing), (ImportStats{.Imported = 1, .Errors = 1}));
  EXPECT_NE(Joined(log).find("import: skipping messages for chatgpt:a: disk I/O error"),
            std::string::npos)
      << Joined(log);
  // b is complete and skipped; a's row without messages is written and counted imported.
  EXPECT_EQ(ChatGPT(exp.path()), (ImportStats{.Imported = 1, .Skipped = 1}));
  EXPECT_EQ(Messages("chatgpt:a").size(), 2u);
}

TEST_F(ChatGPTImportTest, CancelledContextStopsAtTheNextConversation) {
  TempDir exp;
  WriteFile(exp / "conversations.json",
            json::array({ChatGPTConversation("a", "x"), ChatGPTConversation("b", "y")}).dump());
  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  ImportStats stats;
  // Cancelling in the first progress report means the second conversation's callback sees a done
  // context.
  ImportCallbacks cb{[&](const ImportStats&) { ctx.Cancel(); }, nullptr};
  util::Error err = ImportChatGPT(ctx, *db_, exp.path(), assets_.path(), &cb, &stats);
  // The cancellation surfaces as the import's error, and the index is still restored afterwards.
  EXPECT_TRUE(err.Is(util::ErrCanceled)) << err.message();
  EXPECT_EQ(stats, (ImportStats{.Imported = 1}));
  EXPECT_TRUE(db_->HasFTS());
}

}  // namespace
}  // namespace quorlant::importer
