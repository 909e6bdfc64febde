/*
 * Checks the shared discovery helpers (id validation, containment, file-kind and digit tests) and
 * the Claude Code and Codex layouts. It then checks the cross-agent rules: folders that cannot be
 * listed are reported in Unlisted, Codex rollout names yield their UUID, and the path rules of the
 * other agents accept only their own shapes. Each test builds a tree on disk with TempTree or
 * TempDir and compares paths relative to its root.
 */
#include "parser/discovery.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <map>

#include "parser/agents.h"
#include "parser/test_tree.h"
#include "platform/fs_testing.h"
#include "util/strings.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

// A lower-case UUID and the same one in upper case; lookups treat them as different ids.
constexpr const char* kUUID = "0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b";
constexpr const char* kUUIDUpper = "0199A2B3-C4D5-7E6F-8A9B-0C1D2E3F4A5B";

// Strips root and the "/" after it from each path; every path must be longer than root, or substr
// throws.
std::vector<std::string> Paths(const std::vector<DiscoveredFile>& files, const std::string& root) {
  std::vector<std::string> out;
  for (const DiscoveredFile& f : files) out.push_back(f.Path.substr(root.size() + 1));
  return out;
}

TEST(SharedChecks, IsValidSessionID) {
  // Letters, digits, "-" and "_" are allowed, even a lone "-".
  for (const char* ok : {"abc", "A-b_9", "agent-123", "-", "_x_", "0199a2b3-c4d5"}) {
    EXPECT_TRUE(IsValidSessionID(ok)) << ok;
  }
  // Empty ids, dots, slashes, spaces, colons, newlines and non-ASCII bytes are refused, so a valid
  // id can only be one path component.
  for (const char* bad : {"", "a.b", "a/b", "..", "a b", "caf\xc3\xa9", "a:b", "a\nb"}) {
    EXPECT_FALSE(IsValidSessionID(bad)) << bad;
  }
}

TEST(SharedChecks, IsContainedIn) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  // Containment is by whole components after ".." is resolved, and the root itself is not inside:
  // "/rx" is not in "/r", "/r/..a" is, and "/r/a/../../r/b" resolves to "/r/b" and is.
  const Case cases[] = {
      {"/r", "/r", false},   {"/r/a", "/r", true},     {"/r/../x", "/r", false},
      {"/rx", "/r", false},  {"/r/..a", "/r", true},   {"a/b", "/r", false},
      {"/r/a/b/", "/r/", true}, {"/", "/r", false},    {"/r/a/../../r/b", "/r", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isContainedIn(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

TEST(SharedChecks, IsRegularFile) {
  TempTree t;
  std::string file = t.File("f.txt", "x");
  EXPECT_TRUE(IsRegularFile(file));
  // A link to a regular file is not a regular file itself, so links are not followed here.
  EXPECT_FALSE(IsRegularFile(t.Symlink(file, "link")));
  EXPECT_FALSE(IsRegularFile(t.Dir("d")));
  EXPECT_FALSE(IsRegularFile(t.Fifo("pipe.jsonl")));
  EXPECT_FALSE(IsRegularFile(t.Path("missing")));
}

TEST(SharedChecks, IsDigits) {
  EXPECT_TRUE(IsDigits("2024"));
  EXPECT_TRUE(IsDigits("7"));
  EXPECT_TRUE(IsDigits("\xd9\xa1\xd9\xa2"));  // Arabic-Indic one, two
  // Digits of other scripts count; empty text, letters, a trailing space and a lone byte that is
  // no character do not.
  EXPECT_FALSE(IsDigits(""));
  EXPECT_FALSE(IsDigits("1a"));
  EXPECT_FALSE(IsDigits("\xff"));
  EXPECT_FALSE(IsDigits("1 "));
}

TEST(SharedChecks, IsDirOrSymlink) {
  TempTree t;
  t.Dir("real");
  t.File("file");
  t.Symlink(t.Path("real"), "to-dir");
  t.Symlink(t.Path("file"), "to-file");
  t.Symlink(t.Path("nowhere"), "dangling");
  std::vector<DirEntry> entries;
  ASSERT_TRUE(ReadDir(t.root(), &entries));
  std::map<std::string, bool> got;
  // Each entry is judged against the listed folder; only entries that reach a folder count, so a
  // link to a file and a dangling link are false.
  for (const DirEntry& e : entries) got[e.name] = isDirOrSymlink(e, t.root());
  std::map<std::string, bool> want = {{"dangling", false}, {"file", false}, {"real", true},
                                      {"to-dir", true},    {"to-file", false}};
  EXPECT_EQ(got, want);
}

class ClaudeDiscovery : public ::testing::Test {
 protected:
  // Claude layout: root/<project>/<session>.jsonl, with subagent logs in
  // root/<project>/<session>/subagents/agent-*.jsonl.
  void SetUp() override {
    root = t.Dir("projects");
    t.File("projects/-p-alpha/s1.jsonl", "{}\n");
    t.File("projects/-p-alpha/agent-direct.jsonl");            // not listed at this level
    t.File("projects/-p-alpha/s1/subagents/agent-a1.jsonl");   // listed
    t.File("projects/-p-alpha/s1/subagents/helper.jsonl");     // not "agent-": skipped
    t.Dir("projects/-p-alpha/s1/subagents/agent-dir.jsonl");   // a directory: skipped
    t.File("projects/-p-alpha/s2.jsonl.bak");                  // suffix after ".jsonl"
    t.Dir("projects/-p-alpha/folder.jsonl");                   // a directory
    t.Fifo("projects/-p-alpha/pipe.jsonl");                    // listed; parsers refuse it
    t.File("projects/-p-beta/s3.jsonl");
    t.File("projects/top.jsonl");                              // not inside a project
    t.File("elsewhere/-p-linked/s4.jsonl");
    t.File("elsewhere/-p-linked/s4/subagents/agent-l.jsonl");  // under a linked project
    // Linked project folders are followed when listing, subagents included.
    t.Symlink(t.Path("elsewhere/-p-linked"), "projects/-p-linked");
    // A link to a file at the project level is skipped.
    t.Symlink(t.Path("projects/top.jsonl"), "projects/-p-filelink");
  }
  TempTree t;
  std::string root;
};

TEST_F(ClaudeDiscovery, ListsSessionsAndSubagentsSortedByPath) {
  std::vector<DiscoveredFile> files = DiscoverClaudeProjects(root).Files;
  // Six entries in path order; "s1.jsonl" sorts before "s1/subagents/..." because "." is below "/"
  // in byte order.
  std::vector<std::string> want = {
      "-p-alpha/pipe.jsonl",
      "-p-alpha/s1.jsonl",
      "-p-alpha/s1/subagents/agent-a1.jsonl",
      "-p-beta/s3.jsonl",
      "-p-linked/s4.jsonl",
      "-p-linked/s4/subagents/agent-l.jsonl",
  };
  EXPECT_EQ(Paths(files, root), want);
  for (const DiscoveredFile& f : files) {
    EXPECT_EQ(f.Agent, AgentClaude);
    // The project is the first path component below the root; the length passed to substr reaches
    // up to the first "/" after it.
    EXPECT_EQ(f.Project, f.Path.substr(root.size() + 1, f.Path.find('/', root.size() + 1) - root.size() - 1));
  }
  EXPECT_TRUE(DiscoverClaudeProjects(t.Path("missing")).Files.empty());
}

TEST_F(ClaudeDiscovery, FindSourceFile) {
  struct Case {
    std::string id, want;
  };
  const Case cases[] = {
      {"s3", "-p-beta/s3.jsonl"},
      {"s4", "-p-linked/s4.jsonl"},
      {"agent-a1", "-p-alpha/s1/subagents/agent-a1.jsonl"},
      {"agent-direct", "-p-alpha/agent-direct.jsonl"},  // found directly first
      {"agent-l", ""},     // the subagent search does not follow linked projects
      {"nope", ""},
      {"../projects/-p-beta/s3", ""},
      {"s1/subagents/agent-a1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got = FindClaudeSourceFile(root, c.id);
    EXPECT_EQ(got, c.want.empty() ? "" : root + "/" + c.want) << c.id;
  }
  // A missing root gives "" for any id.
  EXPECT_EQ(FindClaudeSourceFile(t.Path("missing"), "s3"), "");
}

TEST_F(ClaudeDiscovery, ReachedThroughTheAgentTable) {
  // An id without a prefix selects the Claude row.
  const AgentDef* claude = AgentByPrefix("s3");
  ASSERT_NE(claude, nullptr);
  ASSERT_TRUE(claude->DiscoverFunc && claude->FindSourceFunc);
  // The table's discovery returns the same six files as the direct call.
  EXPECT_EQ(claude->DiscoverFunc(root).Files.size(), 6u);
  EXPECT_EQ(claude->FindSourceFunc(root, "s3"), root + "/-p-beta/s3.jsonl");
}

class CodexDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    root = t.Dir("sessions");
    t.File(std::string("sessions/2024/01/15/rollout-2024-01-15T10-00-00-") + kUUID + ".jsonl");
    t.File("sessions/2024/1/5/notes.jsonl");  // unpadded month and day; any ".jsonl"
    // "1a" is not all digits, so this day folder is skipped.
    t.File(std::string("sessions/2024/01/1a/rollout-2024-01-01T00-00-00-") + kUUID + ".jsonl");
    t.File(std::string("sessions/2024/01/16/rollout-x-") + kUUIDUpper + ".jsonl");
    t.File(std::string("sessions/2025/02/01/rollout-late-") + kUUID + ".jsonl");
    t.File("sessions/2024/01/15/readme.txt");
    t.Dir("sessions/2024/01/15/nested.jsonl");
    t.File("sessions/top.jsonl");
    t.File(std::string("sessions/2024/01/17/") + kUUID + ".jsonl");  // not a rollout name
  }
  TempTree t;
  std::string root;
};

TEST_F(CodexDiscovery, ListsDayFolderFiles) {
  // Ordered by path bytes, so "2024/1/5" comes after the "2024/01/..." folders because "0" sorts
  // before "1".
  std::vector<std::string> want = {
      std::string("2024/01/15/rollout-2024-01-15T10-00-00-") + kUUID + ".jsonl",
      std::string("2024/01/16/rollout-x-") + kUUIDUpper + ".jsonl",
      std::string("2024/01/17/") + kUUID + ".jsonl",
      "2024/1/5/notes.jsonl",
      std::string("2025/02/01/rollout-late-") + kUUID + ".jsonl",
  };
  // Five files; readme.txt, the nested.jsonl folder, top.jsonl and the "1a" day are left out.
  std::vector<DiscoveredFile> files = DiscoverCodexSessions(root).Files;
  EXPECT_EQ(Paths(files, root), want);
  for (const DiscoveredFile& f : files) {
    EXPECT_EQ(f.Agent, AgentCodex);
    EXPECT_EQ(f.Project, "");
  }
  EXPECT_TRUE(DiscoverCodexSessions(t.Path("missing")).Files.empty());
}

TEST_F(CodexDiscovery, FindSourceFile) {
  // The earliest day wins; case must match exactly.
  EXPECT_EQ(FindCodexSourceFile(root, kUUID),
            root + "/2024/01/15/rollout-2024-01-15T10-00-00-" + kUUID + ".jsonl");
  EXPECT_EQ(FindCodexSourceFile(root, kUUIDUpper), root + "/2024/01/16/rollout-x-" + kUUIDUpper + ".jsonl");
  // A UUID that is present nowhere gives "".
  EXPECT_EQ(FindCodexSourceFile(root, "0199a2b3-c4d5-7e6f-8a9b-000000000000"), "");
  // An id with "/" or ".." gives "".
  EXPECT_EQ(FindCodexSourceFile(root, "../x"), "");
  EXPECT_EQ(FindCodexSourceFile(t.Path("missing"), kUUID), "");
}

TEST_F(CodexDiscovery, ReachedThroughTheAgentTable) {
  // "codex:" plus a UUID selects the Codex row, whose lookup then takes the bare UUID.
  const AgentDef* codex = AgentByPrefix(std::string("codex:") + kUUID);
  ASSERT_NE(codex, nullptr);
  ASSERT_TRUE(codex->DiscoverFunc && codex->FindSourceFunc);
  EXPECT_EQ(codex->DiscoverFunc(root).Files.size(), 5u);
  EXPECT_EQ(codex->FindSourceFunc(root, kUUIDUpper), root + "/2024/01/16/rollout-x-" + kUUIDUpper + ".jsonl");
}

TEST_F(CodexDiscovery, WalkStopsWhenVisitorSaysSo) {
  std::vector<std::string> seen;
  // The visitor gets each day folder's full path and returns whether to go on; it returns true
  // after the first folder and false after the second, so exactly two are seen.
  walkCodexDayDirs(root, [&](const std::string& day) {
    seen.push_back(day.substr(root.size() + 1));
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"2024/01/15", "2024/01/16"}));
}

// A folder that exists but cannot be listed is named, so that the sessions
// in it are not missed without a word; an absent one is not. The folders
// here have paths longer than the system accepts, which no one can open,
// root included.
TEST(Discovery, FoldersThatCannotBeListedAreNamed) {
  platform::testing::TempDir tmp;
  const std::string longName(250, '1');  // all digits: a Codex folder name too
  struct Case {
    const char* name;
    std::function<Discovery(const std::string&)> discover;
    std::vector<std::string> files;  // made below the root; the ".jsonl" ones are listed
    std::string parent;              // below the root, where the long-named folder is made
    std::string named;               // the folder named as not listed, below the root
  } cases[] = {
      {"claude project folder", DiscoverClaudeProjects,
       {"-p-ok/s.jsonl", "-p-ok/s/tool-results/x.txt"}, "", longName},
      {"claude subagents folder", DiscoverClaudeProjects, {"-p-ok/s.jsonl"}, "-p-ok",
       "-p-ok/" + longName + "/subagents"},
      {"codex month folder", DiscoverCodexSessions, {"2024/01/15/a.jsonl"}, "2024", "2024/" + longName},
      {"kimi project folder", DiscoverKimiSessions, {"p/s/wire.jsonl"}, "", longName},
      {"pi session folder", DiscoverPiSessions, {}, "", longName},
      {"iflow project folder", DiscoverIflowProjects, {"-p-ok/session-a.jsonl"}, "", longName},
      // A transcripts folder whose links cannot be resolved, and a chat folder.
      {"cursor transcripts folder", DiscoverCursorSessions, {"p-ok/agent-transcripts/a.jsonl"}, "",
       longName + "/agent-transcripts"},
      {"cursor chat folder", DiscoverCursorSessions, {"p-ok/agent-transcripts/a.jsonl"},
       "p-ok/agent-transcripts", "p-ok/agent-transcripts/" + longName},
  };
  for (const Case& c : cases) {
    platform::testing::MakeDir(tmp / c.name);
    // Each case builds its own deep root near PATH_MAX - 200 characters; the short files fit, but
    // "/" plus the 250-character name runs past PATH_MAX by about 50, so that folder cannot be
    // listed.
    const std::string root = platform::testing::MakeDirChain(tmp / c.name, PATH_MAX - 200);
    std::vector<std::string> listed;
    for (const std::string& f : c.files) {
      // Each file's parent folders are made first, and each file gets a one-line body.
      std::filesystem::create_directories(std::filesystem::path(root + "/" + f).parent_path());
      std::ofstream(root + "/" + f) << "{}\n";
      // Only ".jsonl" files are expected in the listing; the Claude tool result is not.
      if (util::EndsWith(f, ".jsonl")) listed.push_back(f);
    }
    // The long-named folder goes under parent, where the walk will try to list it.
    platform::testing::MakeDirAt(JoinPath(root, c.parent), longName);

    Discovery d = c.discover(root);
    EXPECT_EQ(Paths(d.Files, root), listed) << c.name;
    // Exactly one unlisted entry per case, while the sessions around it are still found.
    ASSERT_EQ(d.Unlisted.size(), 1u) << c.name;
    // The named path is the folder the walk tried to list, which in the subagent and transcript
    // cases lies below the long-named folder.
    EXPECT_EQ(d.Unlisted[0].Path, root + "/" + c.named) << c.name;
    // The reason is the system's message for ENAMETOOLONG.
    EXPECT_EQ(d.Unlisted[0].Reason, "File name too long") << c.name;
  }
}

TEST(ExtractUUIDFromRollout, Table) {
  const std::string u = kUUID;
  struct Case {
    std::string name, want;
  };
  // A rollout name is "rollout-", a stamp that may be empty, "-" and the UUID, with an optional
  // ".jsonl"; upper-case hex is returned as written.
  const Case cases[] = {
      {"rollout-2025-01-01T10-00-00-" + u + ".jsonl", u},
      {"rollout-2025-01-01T10-00-00-" + u, u},
      {"rollout--" + u + ".jsonl", u},
      {std::string("rollout-x-") + kUUIDUpper + ".jsonl", kUUIDUpper},
      {"rollout-" + u + ".jsonl", ""},                 // no "-" between stamp and uuid
      {"rollout-a-" + u + ".jsonl.tmp", ""},
      {"other-a-" + u + ".jsonl", ""},
      {"rollout-a-0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5g.jsonl", ""},  // not hex
      {"rollout-a\nb-" + u + ".jsonl", ""},
  };
  // Any other ending, another prefix, a non-hex digit or a control character gives "".
  for (const Case& c : cases) EXPECT_EQ(extractUUIDFromRollout(c.name), c.want) << c.name;
}

// The path rules of agents whose discovery is still to come (the Claude Code
// and Codex rules are checked against their discovery in package sync).
TEST(PathRules, ShapesOfTheFurtherAgents) {
  TempTree t;
  const std::string root = t.Dir("copilot");
  // The flat Copilot rule looks on disk for a folder of the same name holding events.jsonl.
  t.File("copilot/session-state/twin/events.jsonl", "{}\n");
  using Rule = std::optional<std::string> (*)(const std::string&, const std::string&, PathRuleCache&);
  struct Case {
    const char* agent;
    Rule rule;
    std::string rel;
    std::optional<std::string> project;
  } cases[] = {
      {"copilot", MatchCopilotPath, "session-state/flat.jsonl", ""},
      {"copilot", MatchCopilotPath, "session-state/twin.jsonl", std::nullopt},  // its events.jsonl exists
      {"copilot", MatchCopilotPath, "session-state/twin/events.jsonl", ""},
      {"copilot", MatchCopilotPath, "session-state/twin/other.jsonl", std::nullopt},
      {"copilot", MatchCopilotPath, "flat.jsonl", std::nullopt},
      {"iflow", MatchIflowPath, "proj/session-1.jsonl", "proj"},
      {"iflow", MatchIflowPath, "proj/other.jsonl", std::nullopt},
      {"iflow", MatchIflowPath, "session-1.jsonl", std::nullopt},
      {"kimi", MatchKimiPath, "work/abc/wire.jsonl", "work"},
      {"kimi", MatchKimiPath, "work/wire.jsonl", std::nullopt},
      {"zencoder", MatchZencoderPath, "s.jsonl", ""},
      {"zencoder", MatchZencoderPath, "d/s.jsonl", std::nullopt},
  };
  // One cache is shared by every rule in the table.
  PathRuleCache cache;
  for (const Case& c : cases) {
    // A rule returns the project for a path it accepts, "" when that agent has no project, and
    // nullopt otherwise; Copilot and Zencoder give "", while iFlow and Kimi give the first
    // component.
    EXPECT_EQ(c.rule(root, c.rel, cache), c.project) << c.agent << " " << c.rel;
  }
  // Kimi's project is the folder above the session folder.
  EXPECT_EQ(KimiProjectOfFile("/k/work/abc/wire.jsonl"), "work");
}

}  // namespace
}  // namespace quorlant::parser
