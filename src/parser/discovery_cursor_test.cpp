// Cursor discovery: project folder names, one transcript per chat with
// ".jsonl" preferred, the refusal of links and of folders outside the root,
// lookup by chat id, and the path rule agreeing with discovery.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "parser/agents.h"
#include "parser/discovery.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

TEST(DecodeCursorProjectDir, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Users-alice-Code-my-app", "my_app"},
      {"home-bob-projects-x", "x"},
      {"Users-alice-work-src-tool", "src_tool"},  // no word of the first set: "work" of the second
      {"Users-alice-src-Code-app", "app"},        // the first set wins over an earlier second-set word
      {"C-Users-bob-Documents-site", "site"},
      {"Users-alice-foo", "alice_foo"},
      {"tmp-foo", "tmp_foo"},
      {"a-b-c-d", "c_d"},
      {"Users-alice-Code", "alice_Code"},      // the word must leave a part after it
      {"Users-alice-Code-", "Code_"},          // ...that is not empty, else the last two parts
      {"CD-Users-bob-Documents-site", "Documents_site"},  // no drive letter
      {"standalone", "standalone"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeCursorProjectDir(c.name), c.want) << c.name;
}

// Relative paths under the root of every file DiscoverCursorSessions lists.
std::vector<std::string> Listed(const std::string& root) {
  std::vector<std::string> out;
  for (const DiscoveredFile& f : DiscoverCursorSessions(root).Files) {
    EXPECT_EQ(f.Agent, AgentCursor);
    out.push_back(f.Path.substr(root.size() + 1));
  }
  return out;
}

// Every regular file (or link) below the root, relative to it.
std::vector<std::string> AllFiles(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
    if (!it->is_directory() || it->is_symlink()) out.push_back(it->path().string().substr(root.size() + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CursorDiscovery, OneTranscriptPerChatJSONLPreferred) {
  const std::string T = "Users-a-Code-app/agent-transcripts/";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below T
    std::vector<std::string> want;   // below T
  } cases[] = {
      {"flat twins: the .jsonl", {"a.txt", "a.jsonl"}, {"a.jsonl"}},
      {"a chat folder's .txt loses to a flat .jsonl", {"a/a.txt", "a.jsonl"}, {"a.jsonl"}},
      {"a chat folder's .jsonl wins over flat ones", {"a/a.jsonl", "a.txt", "a.jsonl"}, {"a/a.jsonl"}},
      {"a chat folder's .txt wins over a flat .txt", {"a/a.txt", "a.txt"}, {"a/a.txt"}},
      {"inside a chat folder the .jsonl", {"a/a.txt", "a/a.jsonl"}, {"a/a.jsonl"}},
      {"a file whose stem is not its folder's is ignored", {"a/b.jsonl", "a/notes.md"}, {}},
      {"other names and kinds", {"c.md", "d.jsonl.bak", "e.txt"}, {"e.txt"}},
      {"chats are kept apart", {"a.txt", "a-2.jsonl", "a.b.txt", "b/b.txt"},
       {"a-2.jsonl", "a.b.txt", "a.txt", "b/b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    const std::string root = t.Dir("cursor");
    std::vector<std::string> want;
    for (const std::string& f : c.files) t.File("cursor/" + T + f, "user:\nhi\n");
    for (const std::string& f : c.want) want.push_back(T + f);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Listed(root), want);

    // The path rule accepts exactly what discovery lists.
    PathRuleCache cache;
    const std::set<std::string> listed(want.begin(), want.end());
    for (const std::string& rel : AllFiles(root)) {
      std::optional<std::string> project = MatchCursorPath(root, rel, cache);
      EXPECT_EQ(project, listed.count(rel) == 1 ? std::optional<std::string>("app") : std::nullopt)
          << rel;
    }
  }
}

TEST(CursorDiscovery, LinksAndFoldersOutsideTheRoot) {
  TempTree t;
  const std::string root = t.Dir("cursor");
  t.File("cursor/home-u-plain/agent-transcripts/p1.txt", "x");
  // A project folder that is a link, though it points inside the root.
  t.Symlink(t.Path("cursor/home-u-plain"), "cursor/home-u-alias");
  // A transcripts folder linked out of the root, and one linked inside it.
  t.File("outside/agent-transcripts/o1.jsonl", "x");
  t.Dir("cursor/home-u-out");
  t.Symlink(t.Path("outside/agent-transcripts"), "cursor/home-u-out/agent-transcripts");
  t.File("cursor/shared/s1.jsonl", "x");
  t.Dir("cursor/home-u-in");
  t.Symlink(t.Path("cursor/shared"), "cursor/home-u-in/agent-transcripts");
  // Transcripts that are links, and a chat folder that is a link.
  t.File("outside/secret.jsonl", "x");
  t.Symlink(t.Path("outside/secret.jsonl"), "cursor/home-u-plain/agent-transcripts/l1.jsonl");
  t.File("outside/chat/l2.jsonl", "x");
  t.Symlink(t.Path("outside/chat"), "cursor/home-u-plain/agent-transcripts/l2");
  t.File("cursor/home-u-plain/agent-transcripts/twin.txt", "x");
  t.Symlink(t.Path("outside/secret.jsonl"), "cursor/home-u-plain/agent-transcripts/twin.jsonl");
  // A project folder without transcripts, and a file beside the projects.
  t.Dir("cursor/home-u-empty");
  t.File("cursor/loose.txt", "x");

  const Discovery d = DiscoverCursorSessions(root);
  std::map<std::string, std::string> got;
  for (const DiscoveredFile& f : d.Files) got[f.Path.substr(root.size() + 1)] = f.Project;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"home-u-in/agent-transcripts/s1.jsonl", "u_in"},
                     {"home-u-plain/agent-transcripts/p1.txt", "u_plain"},
                     {"home-u-plain/agent-transcripts/twin.txt", "u_plain"},  // its twin is a link
                 }));
  EXPECT_TRUE(d.Unlisted.empty());

  PathRuleCache cache;
  for (const char* rel : {"home-u-alias/agent-transcripts/p1.txt", "home-u-out/agent-transcripts/o1.jsonl",
                          "home-u-plain/agent-transcripts/l1.jsonl", "home-u-plain/agent-transcripts/l2/l2.jsonl",
                          "home-u-plain/agent-transcripts/twin.jsonl", "loose.txt"}) {
    EXPECT_EQ(MatchCursorPath(root, rel, cache), std::nullopt) << rel;
  }
  for (const auto& [rel, project] : got) EXPECT_EQ(MatchCursorPath(root, rel, cache), project) << rel;

  EXPECT_TRUE(DiscoverCursorSessions(t.Path("missing")).Files.empty());
  EXPECT_TRUE(DiscoverCursorSessions("").Files.empty());
}

TEST(CursorDiscovery, FindSourceFile) {
  TempTree t;
  const std::string root = t.Dir("cursor");
  t.File("cursor/a-first/agent-transcripts/c1.txt", "x");
  t.File("cursor/b-second/agent-transcripts/c1.jsonl", "x");
  t.File("cursor/a-first/agent-transcripts/c2.jsonl", "x");
  t.File("cursor/a-first/agent-transcripts/c2/c2.jsonl", "x");
  t.File("outside/c3.jsonl", "x");
  t.Symlink(t.Path("outside/c3.jsonl"), "cursor/a-first/agent-transcripts/c3.jsonl");
  t.File("cursor/a-first/agent-transcripts/c3.txt", "x");
  t.File("elsewhere/agent-transcripts/c4.txt", "x");
  t.Dir("cursor/c-linked");
  t.Symlink(t.Path("elsewhere/agent-transcripts"), "cursor/c-linked/agent-transcripts");
  t.File("cursor/a-first/agent-transcripts/c.5.txt", "x");
  struct Case {
    std::string id, want;  // want below the root
  } cases[] = {
      {"c1", "b-second/agent-transcripts/c1.jsonl"},  // a .jsonl anywhere before a .txt
      {"c2", "a-first/agent-transcripts/c2/c2.jsonl"},
      {"c3", "a-first/agent-transcripts/c3.txt"},  // the linked .jsonl is refused
      {"c4", ""},                                  // its real path lies outside the root
      {"c.5", ""},                                 // not a valid session id
      {"../a-first/agent-transcripts/c1", ""},
      {"", ""},
      {"missing", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindCursorSourceFile(root, c.id), c.want.empty() ? "" : root + "/" + c.want) << c.id;
  }
  EXPECT_EQ(FindCursorSourceFile("", "c1"), "");
}

TEST(CursorDiscovery, ProjectOfFile) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/c/Users-a-Code-app/agent-transcripts/x.txt", "app"},
      {"/c/Users-a-Code-app/agent-transcripts/x/x.jsonl", "app"},
      {"/c/Users-a-Code-app/agent-transcripts/y/x.jsonl", "unknown"},
      {"/c/Users-a-Code-app/x.txt", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(CursorProjectOfFile(c.path), c.want) << c.path;
}

TEST(CursorDiscovery, Containment) {
  TempTree t;
  const std::string root = t.Dir("cursor");
  const std::string inside = t.File("cursor/p/agent-transcripts/a.txt", "x");
  t.File("outside/agent-transcripts/b.txt", "x");
  t.Symlink(t.Path("outside"), "cursor/q");
  const std::string viaLink = t.Path("cursor/q/agent-transcripts/b.txt");
  t.Symlink(t.Path("cursor"), "alias");
  const std::string missing = t.Path("cursor/p/agent-transcripts/gone.txt");
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {root, inside, ""},
      {t.Path("alias"), inside, ""},  // both sides resolved
      {root, viaLink, viaLink + " escapes " + root},
      {root, missing, "resolve path: No such file or directory"},
      {t.Path("gone"), inside, "resolve root: No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateCursorContainment(c.root, c.path).message(), c.want) << c.path;
  }
}

TEST(CursorDiscovery, ReachedThroughTheAgentTable) {
  const AgentDef* row = AgentByType(AgentCursor);
  ASSERT_NE(row, nullptr);
  TempTree t;
  const std::string root = t.Dir("cursor");
  const std::string path = t.File("cursor/home-u-app/agent-transcripts/c1.jsonl", "{}\n");
  ASSERT_EQ(row->DiscoverFunc(root).Files.size(), 1u);
  EXPECT_EQ(row->FindSourceFunc(root, "c1"), path);
  EXPECT_EQ(row->SessionIDFunc(path), "cursor:c1");
  EXPECT_EQ(row->ProjectOfFileFunc(path), "u_app");
}

}  // namespace
}  // namespace quorlant::parser
