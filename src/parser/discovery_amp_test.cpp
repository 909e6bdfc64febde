// Amp discovery: thread ids, thread file names, listing and lookup.
#include <gtest/gtest.h>

#include "parser/discovery.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

// Each id is checked bare, with ".json", with ".jsonl" and as a path, so the id rule and the
// file-name rule must agree case by case.
TEST(AmpThreads, IdsAndFileNames) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"T-abc123", true},
      {"T-0", true},
      {"T-7f3e2a10-5b9c-4d1e-8f00-123456789abc", true},
      {"T-a_b-c", true},
      {"T-", false},
      {"T--abc", false},  // third character a dash
      {"T-_abc", false},
      {"t-abc", false},
      {"X-abc", false},
      {"T-ab.c", false},
      {"T-caf\xc3\xa9", false},
      {"T-a/b", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isValidAmpThreadID(c.id), c.valid);
    const std::string file = std::string(c.id) + ".json";
    EXPECT_EQ(IsAmpThreadFileName(file), c.valid);
    EXPECT_FALSE(IsAmpThreadFileName(std::string(c.id) + ".jsonl"));
    EXPECT_FALSE(IsAmpThreadFileName(c.id));
    // Only the base name matters, so the leading folder never changes the result.
    EXPECT_EQ(ampThreadIDFromPath("/threads/" + file), c.valid ? c.id : "");
  }
}

// The tree mixes two real threads with decoys: an id with nothing after "T-", a non-thread name, a
// wrong suffix, a nested file and a directory that carries a thread file name.
TEST(AmpThreads, DiscoveryListsThreadFilesDirectlyInTheFolder) {
  TempTree t;
  t.File("T-b2.json", "{}");
  t.File("T-a1.json", "{}");
  t.File("T-.json", "{}");
  t.File("notes.json", "{}");
  t.File("T-c3.jsonl", "{}");
  t.File("sub/T-d4.json", "{}");
  t.Dir("T-e5.json");

  Discovery found = DiscoverAmpSessions(t.root());
  std::vector<std::string> got;
  PathRuleCache cache;
  for (const DiscoveredFile& f : found.Files) {
    got.push_back(PathBase(f.Path));
    EXPECT_EQ(f.Project, "");
    EXPECT_EQ(f.Agent, AgentAmp);
    // Every discovered base name must also be accepted by the path matcher, with an empty project.
    EXPECT_EQ(MatchAmpPath(t.root(), PathBase(f.Path), cache), std::string());
  }
  // The files were created as b2 then a1, so this order comes from the sort by path.
  EXPECT_EQ(got, (std::vector<std::string>{"T-a1.json", "T-b2.json"}));
  EXPECT_EQ(MatchAmpPath(t.root(), "sub/T-d4.json", cache), std::nullopt);
  EXPECT_EQ(MatchAmpPath(t.root(), "T-.json", cache), std::nullopt);
  EXPECT_TRUE(DiscoverAmpSessions(t.Path("missing")).Files.empty());
  EXPECT_TRUE(DiscoverAmpSessions("").Files.empty());

  EXPECT_EQ(FindAmpSourceFile(t.root(), "T-a1"), t.Path("T-a1.json"));
  EXPECT_EQ(FindAmpSourceFile(t.root(), "T-zz"), "");
  EXPECT_EQ(FindAmpSourceFile(t.root(), "a1"), "");
  // An id holding a path step is refused rather than resolved to the existing T-a1 file.
  EXPECT_EQ(FindAmpSourceFile(t.root(), "T-../T-a1"), "");
  EXPECT_EQ(FindAmpSourceFile("", "T-a1"), "");
}

}  // namespace
}  // namespace quorlant::parser
