// Gemini CLI discovery: project folders under tmp, the project map from
// projects.json and trustedFolders.json, lookup by session id, the path rule.
#include <gtest/gtest.h>

#include "parser/discovery.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

// SHA-256 of "/nonexistent/work/app" and of "/home/u/app", computed apart.
constexpr const char* kAppHash = "ebd7e0a55d993bf46205e526d7c73ff5d8092a8dc45348bb6fab0b582aaffa89";
constexpr const char* kHomeAppHash =
    "2bf7c3a66bb612328fc2e5547e4b0a1406e703635b3cb0184e96b5db1425cd84";

// A minimal chat document; confirmGeminiSessionID compares only its sessionId.
std::string Chat(const std::string& sessionId) {
  return R"({"sessionId":")" + sessionId + R"(","projectHash":"x","messages":[]})";
}

TEST(GeminiProjects, HashIsTheSha256OfThePathAsWritten) {
  EXPECT_EQ(geminiPathHash("/nonexistent/work/app"), kAppHash);
  EXPECT_EQ(geminiPathHash("/home/u/app"), kHomeAppHash);
  // The path is hashed as written, so a trailing slash gives another hash.
  EXPECT_NE(geminiPathHash("/nonexistent/work/app/"), kAppHash);  // not cleaned
  EXPECT_TRUE(isHexHash(kAppHash));
  // Either letter case passes isHexHash.
  EXPECT_TRUE(isHexHash("EBD7E0A55D993BF46205E526D7C73FF5D8092A8DC45348BB6FAB0B582AAFFA89"));
  // Both 63 characters and a non-hex last character fail.
  EXPECT_FALSE(isHexHash(std::string(kAppHash).substr(1)));
  EXPECT_FALSE(isHexHash(std::string(63, 'a') + "g"));
}

TEST(GeminiProjects, MapFromBothFilesFirstWriterWins) {
  struct Case {
    const char* name;
    std::string projects, trusted;  // file contents; "" = no file
    std::map<std::string, std::string> want;
  } cases[] = {
      {"neither file", "", "", {}},
      {"short names and hashes",
       R"({"projects":{"/nonexistent/work/app":"app-short","/home/u/app":""}})", "",
       {{kAppHash, "app"}, {"app-short", "app"}, {kHomeAppHash, "app"}}},
      {"trusted folders add hashes only", "", R"({"trustedFolders":["/nonexistent/work/app"]})",
       {{kAppHash, "app"}}},
      {"projects.json sets a key before trustedFolders.json",
       R"({"projects":{"/nonexistent/work/app":"s"}})",
       R"({"trustedFolders":["/nonexistent/work/app","/"]})",
       {{kAppHash, "app"}, {"s", "app"}, {geminiPathHash("/"), "unknown"}}},
      {"within a file the path sorting first names a shared short name",
       R"({"projects":{"/z/tool":"dup","/a/lib":"dup"}})", "",
       {{geminiPathHash("/z/tool"), "tool"}, {geminiPathHash("/a/lib"), "lib"}, {"dup", "lib"}}},
      {"malformed files add nothing", R"({"projects":{"/a/lib":7}})",
       R"({"trustedFolders":"/a/lib"})", {}},
      {"a cut-off file adds nothing, the other still counts", R"({"projects":{"/a/lib":"l")",
       R"({"trustedFolders":["/a/lib"]})", {{geminiPathHash("/a/lib"), "lib"}}},
      {"unknown keys and null are no fault", R"({"version":2,"projects":null})",
       R"({"trustedFolders":["/a/lib"],"other":{}})", {{geminiPathHash("/a/lib"), "lib"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // An empty string means no file is written, so the first row checks both files absent.
    if (!c.projects.empty()) t.File("projects.json", c.projects);
    if (!c.trusted.empty()) t.File("trustedFolders.json", c.trusted);
    // The whole map is compared, so any extra key fails the row.
    EXPECT_EQ(BuildGeminiProjectMap(t.root()), c.want);
  }
}

TEST(GeminiProjects, ResolveFolder) {
  // "blank" maps to an empty name, which ResolveGeminiProject skips, returning the folder name
  // normalized instead.
  const GeminiProjectMap map = {{kAppHash, "app"}, {"short", "app"}, {"blank", ""}};
  struct Case {
    std::string folder, want;
  } cases[] = {
      {kAppHash, "app"},          {"short", "app"},
      {kHomeAppHash, "unknown"},  // a hash neither file knows
      {"my-app", "my_app"},       {"blank", "blank"},  // an empty name does not count
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveGeminiProject(c.folder, map), c.want) << c.folder;
}

TEST(GeminiDiscovery, ListsChatsOfEveryProjectFolder) {
  TempTree t;
  t.File("projects.json", R"({"projects":{"/nonexistent/work/app":"app-short"}})");
  t.File(std::string("tmp/") + kAppHash + "/chats/session-2025-09-20T10-00-aaaa1111.json", "{}");
  // This file lies outside chats, so it is not listed.
  t.File(std::string("tmp/") + kAppHash + "/logs.json", "[]");
  t.File("tmp/app-short/chats/session-2025-09-21T10-00-bbbb2222.json", "{}");
  // Written out of name order; the expectation is sorted by path.
  t.File("tmp/my-tool/chats/session-b.json", "{}");
  t.File("tmp/my-tool/chats/session-a.json", "{}");
  // These four are not listed: a name without the session- prefix, a .jsonl, a folder named like a
  // chat, and a session file above chats.
  t.File("tmp/my-tool/chats/notes.json", "{}");
  t.File("tmp/my-tool/chats/session-c.jsonl", "{}");
  t.Dir("tmp/my-tool/chats/session-dir.json");
  t.File("tmp/my-tool/session-top.json", "{}");
  // Neither project file names this hash, so its project is unknown.
  t.File(std::string("tmp/") + kHomeAppHash + "/chats/session-x.json", "{}");
  t.File("tmp/stray.json", "{}");
  // A project folder without chats adds no file and, as checked below, nothing to Unlisted.
  t.Dir("tmp/no-chats");
  t.File("outside/chats/session-l.json", "{}");
  // A linked project folder is walked, and its project is taken from the link's name.
  t.Symlink(t.Path("outside"), "tmp/linked-proj");

  Discovery found = DiscoverGeminiSessions(t.root());
  std::vector<std::string> got;
  for (const DiscoveredFile& f : found.Files) {
    EXPECT_EQ(f.Agent, AgentGemini);
    got.push_back(f.Path.substr(t.root().size() + 1) + " " + f.Project);
  }
  // Order is by full path: the folder beginning "2b" sorts before "app-short", which sorts before
  // "eb".
  EXPECT_EQ(got, (std::vector<std::string>{
                     std::string("tmp/") + kHomeAppHash + "/chats/session-x.json unknown",
                     "tmp/app-short/chats/session-2025-09-21T10-00-bbbb2222.json app",
                     std::string("tmp/") + kAppHash +
                         "/chats/session-2025-09-20T10-00-aaaa1111.json app",
                     "tmp/linked-proj/chats/session-l.json linked_proj",
                     "tmp/my-tool/chats/session-a.json my_tool",
                     "tmp/my-tool/chats/session-b.json my_tool",
                 }));
  EXPECT_TRUE(found.Unlisted.empty());

  // Every listed file: the path rule and the lookup by path agree with discovery.
  PathRuleCache cache;
  for (const DiscoveredFile& f : found.Files) {
    // GeminiProjectOfFile rebuilds the map from the path's own root, so both calls must reach the
    // project that discovery gave.
    EXPECT_EQ(MatchGeminiPath(t.root(), f.Path.substr(t.root().size() + 1), cache), f.Project);
    EXPECT_EQ(GeminiProjectOfFile(f.Path), f.Project);
  }
  EXPECT_TRUE(DiscoverGeminiSessions(t.Path("missing")).Files.empty());
  EXPECT_TRUE(DiscoverGeminiSessions("").Files.empty());
}

// The root "/g" is never created, so the map is empty. Each accepted shape resolves to the
// normalized folder name, which shows that the rule checks shape only.
TEST(GeminiDiscovery, PathRuleShapes) {
  PathRuleCache cache;
  struct Case {
    const char* rel;
    std::optional<std::string> want;
  } cases[] = {
      {"tmp/my-app/chats/session-1.json", "my_app"},
      {"tmp/my-app/chats/session-.json", "my_app"},
      {"tmp/my-app/chats/notes.json", std::nullopt},
      {"tmp/my-app/chats/session-1.jsonl", std::nullopt},
      {"tmp/my-app/session-1.json", std::nullopt},
      {"tmp/my-app/chats/sub/session-1.json", std::nullopt},
      {"other/my-app/chats/session-1.json", std::nullopt},
      {"tmp/my-app/chat/session-1.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchGeminiPath("/g", c.rel, cache), c.want) << c.rel;
}

TEST(GeminiDiscovery, ProjectFilesAreReadOncePerCache) {
  TempTree t;
  t.File("projects.json", R"({"projects":{"/nonexistent/work/app":"short"}})");
  const std::string rel = "tmp/short/chats/session-1.json";
  PathRuleCache batch;
  EXPECT_EQ(MatchGeminiPath(t.root(), rel, batch), "app");
  // Changes the short name's path after the first lookup has filled the cache.
  t.File("projects.json", R"({"projects":{"/nonexistent/work/other":"short"}})");
  EXPECT_EQ(MatchGeminiPath(t.root(), rel, batch), "app");  // the same batch
  PathRuleCache next;
  // A fresh cache reads the new file, so "short" now maps to the project of
  // /nonexistent/work/other.
  EXPECT_EQ(MatchGeminiPath(t.root(), rel, next), "other");
}

TEST(GeminiDiscovery, FindSourceFileConfirmsTheSessionId) {
  TempTree t;
  const std::string id = "0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b";
  // Named for the id but holding another session; sorts first.
  t.File("tmp/a-proj/chats/session-2025-09-20T10-00-0199a2b3.json",
         Chat("0199a2b3-ffff-7e6f-8a9b-0c1d2e3f4a5b"));
  // This is the only document both named with the id's prefix and holding the id. It sits in
  // b-proj, which the walk reaches after a-proj.
  const std::string real =
      t.File("tmp/b-proj/chats/session-2025-09-21T10-00-0199a2b3.json", Chat(id));
  // Holds the id but its name does not carry the id's first 8 characters.
  t.File("tmp/a-proj/chats/session-2025-09-19T10-00-ffffffff.json", Chat(id));
  // A cut-off document in c-proj. The walk stops at b-proj first, so this file is exercised only
  // directly below.
  t.File("tmp/c-proj/chats/session-cut-0199a2b3.json", R"({"sessionId":")" + id + R"(","mess)");

  struct Case {
    std::string id, want;
  } cases[] = {
      {id, real},
      {"0199a2b3", ""},                              // a prefix of ids, no document's id
      {"0199a2b", ""},                               // under 8 characters
      {"../../x-0199a2b3", ""},                      // not a valid id
      {"0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5c", ""},  // nobody's
  };
  // The row "0199a2b3" passes the length and name filters, but no document's sessionId equals it.
  for (const Case& c : cases) EXPECT_EQ(FindGeminiSourceFile(t.root(), c.id), c.want) << c.id;
  EXPECT_EQ(FindGeminiSourceFile("", id), "");

  // A cut-off document still names its session.
  EXPECT_TRUE(confirmGeminiSessionID(t.Path("tmp/c-proj/chats/session-cut-0199a2b3.json"), id));
  EXPECT_FALSE(confirmGeminiSessionID(t.Path("tmp/missing.json"), id));
  // A named pipe at a chat-like path does not confirm.
  EXPECT_FALSE(confirmGeminiSessionID(t.Fifo("tmp/x/chats/session-0199a2b3.json"), id));
}

}  // namespace
}  // namespace quorlant::parser
