// Kimi discovery: wire logs two folders down, lookup by "project:session".
#include <gtest/gtest.h>

#include "parser/discovery.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

TEST(KimiDiscovery, WireLogsTwoFoldersDown) {
  TempTree t;
  t.File("root/proj/s2/wire.jsonl", "{}\n");
  t.File("root/proj/s1/wire.jsonl", "{}\n");
  t.File("root/other/s1/wire.jsonl", "{}\n");
  t.File("root/proj/s3/context.jsonl", "{}\n");  // no wire log
  t.File("root/proj/wire.jsonl", "{}\n");         // too shallow
  t.File("root/proj/s4/deep/wire.jsonl", "{}\n"); // too deep
  // A loose file in a project folder is neither a session folder nor a wire log.
  t.File("root/proj/loose", "");
  t.File("outside/p/s/wire.jsonl", "{}\n");
  // Links at either level are followed, and the link's own name appears in the path and the
  // project.
  t.Symlink(t.Path("outside/p"), "root/linked");      // a linked project folder
  t.Symlink(t.Path("outside/p/s"), "root/proj/ls");   // a linked session folder
  const std::string root = t.Path("root");

  Discovery found = DiscoverKimiSessions(root);
  std::vector<std::string> got;
  for (const DiscoveredFile& f : found.Files) {
    got.push_back(f.Project + " " + f.Path.substr(root.size() + 1));
    EXPECT_EQ(f.Agent, AgentKimi);
  }
  // Order is by path bytes: "linked" before "other" before "proj", and within proj "ls" before
  // "s1".
  EXPECT_EQ(got, (std::vector<std::string>{"linked linked/s/wire.jsonl", "other other/s1/wire.jsonl",
                                           "proj proj/ls/wire.jsonl", "proj proj/s1/wire.jsonl",
                                           "proj proj/s2/wire.jsonl"}));
  EXPECT_TRUE(DiscoverKimiSessions(t.Path("missing")).Files.empty());
  // An empty root is refused just as a missing one is.
  EXPECT_TRUE(DiscoverKimiSessions("").Files.empty());
}

TEST(KimiDiscovery, LookupByProjectAndSession) {
  TempTree t;
  t.File("proj/s1/wire.jsonl", "{}\n");
  // "p.x" holds a real wire log, yet its id is refused because the project part contains a dot.
  t.File("p.x/s1/wire.jsonl", "{}\n");
  struct Case {
    std::string root, id, want;
  } cases[] = {
      {t.root(), "proj:s1", t.Path("proj/s1/wire.jsonl")},
      {t.root(), "proj:s2", ""},
      {t.root(), "proj:s1:x", ""},
      {t.root(), "projs1", ""},
      {t.root(), ":s1", ""},
      {t.root(), "proj:", ""},
      {t.root(), "p.x:s1", ""},
      {t.root(), "proj:../proj/s1", ""},
      {t.root(), "..:proj", ""},
      {"", "proj:s1", ""},
  };
  // Only an exact "project:session" with two valid parts finds a file; extra colons, empty parts,
  // dots and ".." all give "".
  for (const Case& c : cases) EXPECT_EQ(FindKimiSourceFile(c.root, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace quorlant::parser
