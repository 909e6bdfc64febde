// Copilot CLI discovery: session folders and flat logs, lookup by id, and
// the path rule that must list the same files.
#include <gtest/gtest.h>

#include "parser/discovery.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

TEST(CopilotDiscovery, FolderLogsWinOverFlatCopies) {
  TempTree t;
  t.File("session-state/abc/events.jsonl", "{}\n");
  t.File("session-state/abc.jsonl", "{}\n");        // a flat copy of abc
  t.File("session-state/flat.jsonl", "{}\n");
  t.Dir("session-state/nolog");                     // a folder without its log
  t.File("session-state/nolog/other.jsonl", "{}\n");
  t.File("session-state/nolog.jsonl", "{}\n");
  t.File("outside/linked/events.jsonl", "{}\n");
  t.Symlink(t.Path("outside/linked"), "session-state/linked");  // links are not session folders
  t.File("session-state/linked.jsonl", "{}\n");
  t.File("session-state/notes.json", "{}\n");
  t.File("session-state/deep/sub/events.jsonl", "{}\n");
  t.File("flat.jsonl", "{}\n");

  Discovery found = DiscoverCopilotSessions(t.root());
  std::vector<std::string> got;
  for (const DiscoveredFile& f : found.Files) {
    got.push_back(f.Path.substr(t.root().size() + 1));
    EXPECT_EQ(f.Project, "");
    EXPECT_EQ(f.Agent, AgentCopilot);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"session-state/abc/events.jsonl", "session-state/flat.jsonl",
                                           "session-state/linked.jsonl", "session-state/nolog.jsonl"}));
  EXPECT_TRUE(found.Unlisted.empty());
  EXPECT_TRUE(DiscoverCopilotSessions(t.Path("missing")).Files.empty());
  EXPECT_TRUE(DiscoverCopilotSessions("").Files.empty());

  // The path rule agrees, file by file.
  PathRuleCache cache;
  for (const std::string& rel : got) EXPECT_EQ(MatchCopilotPath(t.root(), rel, cache), "") << rel;
  for (const char* rel : {"session-state/abc.jsonl", "session-state/linked/events.jsonl",
                          "session-state/nolog/other.jsonl", "session-state/deep/sub/events.jsonl",
                          "session-state/notes.json", "flat.jsonl", "session-state/nolog/events.jsonl"}) {
    EXPECT_EQ(MatchCopilotPath(t.root(), rel, cache), std::nullopt) << rel;
  }

  // Once abc's folder loses its log, the flat copy is the session.
  std::filesystem::remove(t.Path("session-state/abc/events.jsonl"));
  EXPECT_EQ(MatchCopilotPath(t.root(), "session-state/abc.jsonl", cache), "");
  EXPECT_EQ(DiscoverCopilotSessions(t.root()).Files.front().Path, t.Path("session-state/abc.jsonl"));
}

TEST(CopilotDiscovery, LookupByID) {
  TempTree t;
  for (const char* f : {"session-state/both/events.jsonl", "session-state/both.jsonl",
                        "session-state/flat-1.jsonl", "session-state/x/y.jsonl"}) {
    t.File(f, "{}\n");
  }
  struct Case {
    std::string root, id, want;
  } cases[] = {
      {t.root(), "both", t.Path("session-state/both/events.jsonl")},
      {t.root(), "flat-1", t.Path("session-state/flat-1.jsonl")},
      {t.root(), "none", ""},
      {t.root(), "x/y", ""},
      {t.root(), "../session-state/flat-1", ""},
      {t.root(), "", ""},
      {"", "flat-1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FindCopilotSourceFile(c.root, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace quorlant::parser
