// Session management, stars and pins against a real archive over loopback,
// and every write route on a store that refuses writes.
#include <gtest/gtest.h>

#include "server/api_test_env.h"
#include "util/log.h"

namespace quorlant::server {
namespace {

using namespace testing;

// Each test gets three sessions, a, b and c, each with three messages and the same start time,
// served through an ApiServer over that store.
class ManageAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c"}) Seed(*env.db, MakeSession(id, "2024-05-01T10:00:00Z"), MakeMessages(id, 3));
    api = std::make_unique<ApiServer>(env.db.get(), nullptr);
  }
  // The database id of message `ordinal` of session `id`.
  int64_t MessageID(const std::string& id, int ordinal) {
    // The index into the API's message list is taken as the ordinal. The pin test confirms this by
    // reading ordinal 1 back from position 1.
    Reply r = Get(*api, "/api/v1/sessions/" + id + "/messages");
    return r.value["messages"][ordinal]["id"].get<int64_t>();
  }
  sync::testing::SyncEnv env;
  std::unique_ptr<ApiServer> api;
};

TEST_F(ManageAPI, Rename) {
  // The extra key "x" is ignored, and the surrounding spaces survive in both the response and a
  // later read.
  Reply r = Call(*api, "PATCH", "/api/v1/sessions/a/rename", "{\"display_name\":\" Build fix \",\"x\":1}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["display_name"], " Build fix ");
  EXPECT_EQ(Get(*api, "/api/v1/sessions/a").value["display_name"], " Build fix ");

  // Each of these clears the name; the key is then left out.
  for (const std::string body : {"{}", "{\"display_name\":\"\"}", "{\"display_name\":null}", "null",
                                 "{\"display_name\":null} trailing"}) {
    // Each case first sets a name so that clearing it can be seen.
    ASSERT_EQ(Call(*api, "PATCH", "/api/v1/sessions/a/rename", "{\"display_name\":\"n\"}").status, 200);
    r = Call(*api, "PATCH", "/api/v1/sessions/a/rename", body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    EXPECT_FALSE(r.value.contains("display_name")) << body;
  }

  // These fail for different reasons: blank bodies decode as empty, which rename refuses; an array
  // and a string are not objects; the field is a number; the text does not parse.
  for (const std::string body : {"", "  ", "[1]", "\"name\"", "{\"display_name\":5}", "{bad"}) {
    r = Call(*api, "PATCH", "/api/v1/sessions/a/rename", body);
    EXPECT_EQ(r.status, 400) << "body " << body;
    EXPECT_EQ(r.error(), "invalid JSON body") << "body " << body;
  }
  // The session is looked up before the body is read.
  r = Call(*api, "PATCH", "/api/v1/sessions/nope/rename", "{bad");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "session not found");
  // A trashed session is invisible to rename and answers 404 like an unknown id.
  ASSERT_TRUE(env.db->SoftDeleteSession("b").ok());
  r = Call(*api, "PATCH", "/api/v1/sessions/b/rename", "{\"display_name\":\"x\"}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "session not found");
}

TEST_F(ManageAPI, LimitsOnNamesAndBodies) {
  // 1,024 characters of two bytes each is the longest name.
  std::string longest;
  for (int i = 0; i < 1024; i++) longest += "\u00e9";
  Reply r = Call(*api, "PATCH", "/api/v1/sessions/a/rename", json{{"display_name", longest}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["display_name"], longest);
  r = Call(*api, "PATCH", "/api/v1/sessions/a/rename", json{{"display_name", longest + "x"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "display name too long");
  EXPECT_EQ(Get(*api, "/api/v1/sessions/a").value["display_name"], longest) << "the name was changed";

  // A body over the reader's limit is refused as too large, not as bad JSON.
  const std::string huge = "{\"display_name\":\"" + std::string(32u << 20, 'x') + "\"}";
  const std::string pin = "/api/v1/sessions/a/messages/" + std::to_string(MessageID("a", 0)) + "/pin";
  // The three routes that read a body must each answer 413 rather than 400.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/api/v1/sessions/a/rename"}, {"POST", "/api/v1/starred/bulk"}, {"POST", pin}}) {
    SCOPED_TRACE(method + " " + path);
    r = Call(*api, method, path, huge);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.error(), "request body too large");
  }
  // The refused bodies left the name untouched.
  EXPECT_EQ(Get(*api, "/api/v1/sessions/a").value["display_name"], longest);
}

TEST_F(ManageAPI, TrashRestoreAndPermanentDelete) {
  // Before any deletion, a live session cannot be restored (404) or permanently deleted (409).
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/sessions/nope").status, 404);
  EXPECT_EQ(Call(*api, "POST", "/api/v1/sessions/a/restore").error(), "session not found or not in trash");
  Reply r = Call(*api, "DELETE", "/api/v1/sessions/a/permanent");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "session not found or not in trash");

  r = Call(*api, "DELETE", "/api/v1/sessions/a");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // The trash list shows when the session was deleted.
  const std::string deletedAt = Get(*api, "/api/v1/trash").value["sessions"][0]["deleted_at"];
  EXPECT_FALSE(deletedAt.empty());
  // Deleting again answers 204 and keeps the deletion time.
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/sessions/a").status, 204);
  r = Get(*api, "/api/v1/trash");
  ASSERT_EQ(r.value["sessions"].size(), 1u);
  EXPECT_EQ(r.value["sessions"][0]["deleted_at"], deletedAt);

  EXPECT_EQ(Call(*api, "POST", "/api/v1/sessions/a/restore").status, 204);
  EXPECT_EQ(Get(*api, "/api/v1/sessions/a").status, 200);
  // writeJSON output ends with a newline, so exact-body checks include the trailing "\n".
  EXPECT_EQ(Get(*api, "/api/v1/trash").body, "{\"sessions\":[]}\n");

  ASSERT_EQ(Call(*api, "DELETE", "/api/v1/sessions/a").status, 204);
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/sessions/a/permanent").status, 204);
  // After permanent deletion the session is gone for restore and for soft delete alike.
  EXPECT_EQ(Call(*api, "POST", "/api/v1/sessions/a/restore").status, 404);
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/sessions/a").status, 404);
  // The store now refuses to take the permanently deleted id back.
  EXPECT_TRUE(env.db->UpsertSession(MakeSession("a", "2024-05-01T10:00:00Z")).Is(store::ErrSessionExcluded));

  ASSERT_EQ(Call(*api, "DELETE", "/api/v1/sessions/b").status, 204);
  ASSERT_EQ(Call(*api, "DELETE", "/api/v1/sessions/c").status, 204);
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/trash").body, "{\"deleted\":2}\n");
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/trash").body, "{\"deleted\":0}\n");
  EXPECT_EQ(Get(*api, "/api/v1/sessions/b").status, 404);
}

TEST_F(ManageAPI, Stars) {
  // With nothing starred, the list is still an empty array.
  EXPECT_EQ(Get(*api, "/api/v1/starred").body, "{\"session_ids\":[]}\n");
  Reply r = Call(*api, "PUT", "/api/v1/sessions/nope/star");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "session not found");
  EXPECT_EQ(Call(*api, "PUT", "/api/v1/sessions/a/star").status, 204);
  EXPECT_EQ(Call(*api, "PUT", "/api/v1/sessions/a/star").status, 204);
  ASSERT_TRUE(env.db->SoftDeleteSession("c").ok());
  EXPECT_EQ(Call(*api, "PUT", "/api/v1/sessions/c/star").status, 204) << "a trashed session can be starred";
  json starred = Get(*api, "/api/v1/starred").value["session_ids"];
  // The order of the starred list is not checked, so it is sorted before comparing.
  std::sort(starred.begin(), starred.end());
  EXPECT_EQ(starred, (json{"a", "c"}));
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/sessions/a/star").status, 204);
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/sessions/a/star").status, 204);
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/sessions/nope/star").status, 204);
  EXPECT_EQ(Get(*api, "/api/v1/starred").value["session_ids"], (json{"c"}));

  // Valid shapes answer 204 and wrong shapes answer 400. The last case shows that trailing text
  // and an unknown id are both tolerated.
  struct Case {
    std::string body;
    int status;
  } bulk[] = {
      {"{\"session_ids\":[]}", 204},  {"{}", 204},
      {"{\"session_ids\":null}", 204}, {"{\"session_ids\":\"a\"}", 400},
      {"{\"session_ids\":[1]}", 400}, {"", 400},
      {"[\"a\"]", 400},               {"{\"session_ids\":[\"b\",\"nope\",\"a\"]} {", 204},
  };
  for (const Case& c : bulk) {
    r = Call(*api, "POST", "/api/v1/starred/bulk", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.error(), "invalid request body") << c.body;
    }
  }
  starred = Get(*api, "/api/v1/starred").value["session_ids"];
  std::sort(starred.begin(), starred.end());
  // The bulk call re-starred a and added b. The unknown id left no entry, and c stayed starred.
  EXPECT_EQ(starred, (json{"a", "b", "c"}));
}

TEST_F(ManageAPI, Pins) {
  const int64_t m1 = MessageID("a", 1);
  const int64_t other = MessageID("b", 0);
  const std::string pin = "/api/v1/sessions/a/messages/" + std::to_string(m1) + "/pin";

  // Ids that are only partly numeric, such as "12a" or "1.5", are refused outright on both pin and
  // unpin.
  Reply r = Call(*api, "POST", "/api/v1/sessions/a/messages/12a/pin");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invalid message id");
  EXPECT_EQ(Call(*api, "DELETE", "/api/v1/sessions/a/messages/1.5/pin").error(), "invalid message id");
  // A message of session b, pinned under session a's path, is refused.
  r = Call(*api, "POST", "/api/v1/sessions/a/messages/" + std::to_string(other) + "/pin");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "message does not belong to this session");
  r = Call(*api, "POST", pin, "{\"note\":");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invalid JSON body");

  r = Call(*api, "POST", pin);  // empty body: no note
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t pinID = r.value["id"];
  EXPECT_GT(pinID, 0);
  r = Get(*api, "/api/v1/sessions/a/pins");
  ASSERT_EQ(r.value["pins"].size(), 1u);
  EXPECT_FALSE(r.value["pins"][0].contains("note"));

  // Pinning an already-pinned message keeps its pin id and replaces the note.
  for (const std::string note : {"first", "second"}) {
    r = Call(*api, "POST", pin, "{\"note\":\"" + note + "\"}");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.value["id"], pinID) << "one pin per message";
  }
  r = Get(*api, "/api/v1/pins");
  ASSERT_EQ(r.value["pins"].size(), 1u);
  EXPECT_EQ(r.value["pins"][0]["note"], "second");
  EXPECT_EQ(r.value["pins"][0]["content"], "text message 1");
  EXPECT_EQ(r.value["pins"][0]["ordinal"], 1);
  r = Get(*api, "/api/v1/sessions/a/pins");
  EXPECT_FALSE(r.value["pins"][0].contains("content")) << "the session's own list has the pin's fields only";
  // An unknown session lists no pins rather than answering 404.
  EXPECT_EQ(Get(*api, "/api/v1/sessions/nope/pins").body, "{\"pins\":[]}\n");

  EXPECT_EQ(Call(*api, "DELETE", pin).status, 204);
  // Unpinning twice answers 204 both times.
  EXPECT_EQ(Call(*api, "DELETE", pin).status, 204);
  EXPECT_EQ(Get(*api, "/api/v1/pins").body, "{\"pins\":[]}\n");
}

// On a store that refuses writes every write route answers 501 and logs
// nothing, while the lists still answer.
TEST(ReadOnlyStore, EveryWriteRouteAnswers501) {
  sync::testing::SyncEnv env;
  Seed(*env.db, MakeSession("a", "2024-05-01T10:00:00Z"), MakeMessages("a", 2));
  // A trashed session t is created before the store is wrapped, so that the restore and
  // permanent-delete routes have a real target.
  ASSERT_TRUE(env.db->UpsertSession(MakeSession("t", "2024-05-01T10:00:00Z")).ok());
  ASSERT_TRUE(env.db->SoftDeleteSession("t").ok());
  testing::ReadOnlyStore ro(*env.db);
  ApiServer api(&ro, nullptr);
  // Captures log lines written during the calls, so the loop below can check that none mentions
  // remote mode.
  util::LogCapture logs;
  const struct {
    std::string method, path, body;
  } writes[] = {
      {"PATCH", "/api/v1/sessions/a/rename", "{\"display_name\":\"x\"}"},
      {"DELETE", "/api/v1/sessions/a", ""},
      {"POST", "/api/v1/sessions/t/restore", ""},
      {"DELETE", "/api/v1/sessions/t/permanent", ""},
      {"DELETE", "/api/v1/trash", ""},
      {"PUT", "/api/v1/sessions/a/star", ""},
      {"DELETE", "/api/v1/sessions/a/star", ""},
      {"POST", "/api/v1/starred/bulk", "{\"session_ids\":[\"a\"]}"},
      {"POST", "/api/v1/sessions/a/messages/1/pin", "{\"note\":\"n\"}"},
      {"DELETE", "/api/v1/sessions/a/messages/1/pin", ""},
      {"POST", "/api/v1/sync", ""},
      {"POST", "/api/v1/resync", ""},
  };
  // Each write, including the sync routes, must answer exactly this 501 body.
  for (const auto& c : writes) {
    Reply r = Call(api, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 501) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "{\"error\":\"not available in remote mode\"}\n") << c.method << " " << c.path;
  }
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find("remote mode"), std::string::npos) << "logged: " << line;
  }
  // Every read route still answers 200 through the wrapped store.
  for (const std::string path : {"/api/v1/trash", "/api/v1/starred", "/api/v1/pins",
                                 "/api/v1/sessions/a/pins", "/api/v1/sessions"}) {
    EXPECT_EQ(Get(api, path).status, 200) << path;
  }
}

}  // namespace
}  // namespace quorlant::server
