// iFlow discovery: session files one folder down (folders may be links),
// and lookup by session id.
#include <gtest/gtest.h>

#include "parser/agents.h"
#include "parser/discovery.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

TEST(IflowDiscovery, ListsSessionFilesOfEveryProjectFolder) {
  TempTree t;
  const std::string root = t.Dir("iflow");
  t.File("iflow/-w-app/session-a.jsonl");
  t.File("iflow/-w-app/session-b.jsonl");
  t.File("iflow/-w-app/notes.jsonl");            // not "session-"
  t.File("iflow/-w-app/session-c.json");         // not ".jsonl"
  t.Dir("iflow/-w-app/session-d.jsonl");         // a folder
  t.File("iflow/-w-app/deep/session-e.jsonl");   // too deep
  t.File("iflow/session-top.jsonl");             // not in a project folder
  t.File("elsewhere/session-f.jsonl");
  // A link to a folder outside the root acts as a project folder named by the link; the link to a
  // file below is skipped.
  t.Symlink(t.Path("elsewhere"), "iflow/-w-linked");
  t.Symlink(t.Path("iflow/session-top.jsonl"), "iflow/-w-filelink");

  const Discovery d = DiscoverIflowProjects(root);
  std::vector<std::pair<std::string, std::string>> got;
  for (const DiscoveredFile& f : d.Files) {
    EXPECT_EQ(f.Agent, AgentIflow);
    // Paths are compared below the root and paired with the project, which is the first component.
    got.emplace_back(f.Path.substr(root.size() + 1), f.Project);
  }
  // Only the two well-formed files of -w-app and the one under the linked folder remain, ordered
  // by path.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"-w-app/session-a.jsonl", "-w-app"},
                     {"-w-app/session-b.jsonl", "-w-app"},
                     {"-w-linked/session-f.jsonl", "-w-linked"},
                 }));
  // A missing root yields no files rather than an error.
  EXPECT_TRUE(DiscoverIflowProjects(t.Path("missing")).Files.empty());
}

TEST(IflowDiscovery, FindSourceFile) {
  TempTree t;
  const std::string root = t.Dir("iflow");
  t.File("iflow/-w-b/session-abc.jsonl");
  t.File("iflow/-w-c/session-abc.jsonl");
  t.File("elsewhere/session-linked.jsonl");
  // -w-a sorts before -w-b, yet it holds only session-linked, so "abc" must still come from -w-b.
  t.Symlink(t.Path("elsewhere"), "iflow/-w-a");
  // A UUID-named session, so that ids with and without text after the fifth dash can be checked to
  // reach the same file.
  t.File("iflow/-w-b/session-0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b.jsonl");
  struct Case {
    std::string id, want;  // want below the root
  } cases[] = {
      {"abc", "-w-b/session-abc.jsonl"},  // the first project folder in name order
      {"linked", "-w-a/session-linked.jsonl"},
      // Five dashes or more: the id is cut before its fifth.
      {"0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b-extra-part", "-w-b/session-0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b.jsonl"},
      {"0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b", "-w-b/session-0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b.jsonl"},
      {"a/b", ""},
      {"a.b", ""},
      {"a:b", ""},
      {"", ""},
      {"missing", ""},
  };
  // Ids with "/", ".", ":" or nothing at all fail IsValidSessionID and give "" before any folder
  // is read.
  for (const Case& c : cases) {
    EXPECT_EQ(FindIflowSourceFile(root, c.id), c.want.empty() ? "" : root + "/" + c.want) << c.id;
  }
  // A root that does not exist gives "" even for a valid id.
  EXPECT_EQ(FindIflowSourceFile(t.Path("missing"), "abc"), "");
}

TEST(IflowDiscovery, ReachedThroughTheAgentTable) {
  // The iFlow row of the agent table must exist; the checks below reach discovery, lookup, session
  // id and project only through its function fields.
  const AgentDef* row = AgentByType(AgentIflow);
  ASSERT_NE(row, nullptr);
  TempTree t;
  const std::string root = t.Dir("iflow");
  const std::string path = t.File("iflow/-w-app/session-s1.jsonl", "{}\n");
  ASSERT_EQ(row->DiscoverFunc(root).Files.size(), 1u);
  EXPECT_EQ(row->FindSourceFunc(root, "s1"), path);
  // The session id from a path is "iflow:" plus the part of the name between "session-" and
  // ".jsonl".
  EXPECT_EQ(row->SessionIDFunc(path), "iflow:s1");
  EXPECT_EQ(row->ProjectOfFileFunc(path), "-w-app");
}

}  // namespace
}  // namespace quorlant::parser
