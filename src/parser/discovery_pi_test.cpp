// Pi discovery: the session-file test on a file's first line, listing one
// folder down, and lookup by id.
#include <gtest/gtest.h>

#include <string>

#include "parser/discovery.h"
#include "parser/jsonl.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

TEST(PiSessionFile, FirstNonBlankLineDecides) {
  // One character past the reader's limit and made only of spaces, so the line would count as
  // blank if it were read at all.
  const std::string over(lineReader::kMaxLineLength + 1, ' ');
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"header", R"({"type":"session","id":"a"})" "\n", true},
      {"after blank lines", "\n  \r\n\t\n" R"({"id":"a","type":"session"})", true},
      {"with a carriage return", R"({"type":"session"})" "\r\n{}\r\n", true},
      {"the line need not be whole JSON", R"({"type":"session","id":)" "\n", true},
      {"another type", R"({"type":"message"})" "\n" R"({"type":"session"})" "\n", false},
      {"a nested type", R"({"data":{"type":"session"}})" "\n", false},
      {"type not a string", R"({"type":1})" "\n", false},
      {"not JSON", "type session\n", false},
      {"empty", "", false},
      {"blank lines only", "\n \n", false},
      {"an over-long line first", over + "\n" + R"({"type":"session"})" "\n", false},
  };
  // Each case gets a fresh tree with one file; a session line after a message line does not help,
  // and the over-long line is skipped rather than taken as blank.
  for (const Case& c : cases) {
    TempTree t;
    EXPECT_EQ(IsPiSessionFile(t.File("s.jsonl", c.text)), c.want) << c.name;
  }
}

// Neither a missing file nor a folder, a FIFO or a link that leads nowhere
// is a session; the FIFO is not waited on.
TEST(PiSessionFile, OnlyRegularFilesAreRead) {
  TempTree t;
  t.File("real.jsonl", R"({"type":"session"})" "\n");
  // The link's target decides here, unlike IsRegularFile in the shared checks, which refuses a
  // link to a file.
  EXPECT_TRUE(IsPiSessionFile(t.Symlink(t.Path("real.jsonl"), "link.jsonl")));
  EXPECT_FALSE(IsPiSessionFile(t.Fifo("fifo.jsonl")));
  EXPECT_FALSE(IsPiSessionFile(t.Dir("dir.jsonl")));
  EXPECT_FALSE(IsPiSessionFile(t.Symlink(t.Path("gone"), "dangling.jsonl")));
  EXPECT_FALSE(IsPiSessionFile(t.Path("missing.jsonl")));
}

TEST(PiDiscovery, SessionFilesOneFolderDown) {
  TempTree t;
  // The shortest header that passes IsPiSessionFile.
  const std::string header = R"({"type":"session"})" "\n";
  t.File("root/d1/b.jsonl", header);
  t.File("root/d1/a.jsonl", header);
  // A ".jsonl" file without the header, to show that the content decides.
  t.File("root/d1/notes.jsonl", "{}\n");
  t.File("root/d1/c.json", header);
  t.File("root/d1/deep/x.jsonl", header);
  t.Dir("root/d1/folder.jsonl");
  // A FIFO passes the name and folder checks and must be refused by the content check.
  t.Fifo("root/d1/pipe.jsonl");
  t.File("root/top.jsonl", header);
  t.File("outside/s.jsonl", header);
  // A linked folder counts as a session folder, so outside/s.jsonl appears as linked/s.jsonl.
  t.Symlink(t.Path("outside"), "root/linked");
  const std::string root = t.Path("root");

  Discovery found = DiscoverPiSessions(root);
  std::vector<std::string> got;
  // One cache is shared by all MatchPiPath calls.
  PathRuleCache cache;
  for (const DiscoveredFile& f : found.Files) {
    const std::string rel = f.Path.substr(root.size() + 1);
    got.push_back(rel);
    EXPECT_EQ(f.Project, "");
    EXPECT_EQ(f.Agent, AgentPi);
    // Every discovered file must also pass the path rule, with an empty project.
    EXPECT_EQ(MatchPiPath(root, rel, cache), "") << rel;
  }
  // Only d1/a, d1/b and the linked file remain, ordered by path.
  EXPECT_EQ(got, (std::vector<std::string>{"d1/a.jsonl", "d1/b.jsonl", "linked/s.jsonl"}));
  // Every rejected entry is refused by the path rule too, including a file that does not exist.
  for (const char* rel : {"d1/notes.jsonl", "d1/c.json", "d1/deep/x.jsonl", "d1/folder.jsonl", "d1/pipe.jsonl",
                          "top.jsonl", "d1/missing.jsonl"}) {
    EXPECT_EQ(MatchPiPath(root, rel, cache), std::nullopt) << rel;
  }
  EXPECT_TRUE(DiscoverPiSessions(t.Path("missing")).Files.empty());
  EXPECT_TRUE(DiscoverPiSessions("").Files.empty());
}

TEST(PiDiscovery, LookupByID) {
  TempTree t;
  t.File("b/s1.jsonl", "not a session\n");  // the header is not checked
  t.File("a/s2.jsonl", "{}\n");
  t.File("c/s2.jsonl", "{}\n");
  // A session file directly under the root lies outside the one-folder-down layout.
  t.File("s3.jsonl", "{}\n");
  struct Case {
    std::string root, id, want;
  } cases[] = {
      {t.root(), "s1", t.Path("b/s1.jsonl")},
      {t.root(), "s2", t.Path("a/s2.jsonl")},  // the first folder by name
      {t.root(), "s3", ""},                    // not in a folder
      {t.root(), "s1.jsonl", ""},
      {t.root(), "../b/s1", ""},
      {t.root(), "", ""},
      {"", "s1", ""},
      {t.Path("missing"), "s1", ""},
  };
  // Ids with "." or "/", an empty id, an empty root and a missing root all give "".
  for (const Case& c : cases) EXPECT_EQ(FindPiSourceFile(c.root, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace quorlant::parser
