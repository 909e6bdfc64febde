// Classification against discovery, row by row of the agent table: in a tree
// laid out as each agent writes its sessions (with decoys of wrong names,
// wrong depths and other agents' layouts), every file the agent's discovery
// lists classifies to that agent and the project discovery gave it, and no
// other file of the tree classifies at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "parser/agents.h"
#include "sync/classify.h"
#include "sync/test_env.h"

namespace quorlant::sync {
namespace {

using testing::SyncEnv;

// Paths relative to the agent's folder.
struct Layout {
  std::vector<std::string> listed;  // what discovery lists
  std::vector<std::string> decoys;  // what it does not
  // Links made in the agent's folder (name -> a folder outside every agent's
  // folder, created with the given files).
  std::map<std::string, std::vector<std::string>> linkedFolders = {};
};

const std::string kUUID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// One layout per file-based agent, as its discovery describes it.
const std::map<parser::AgentType, Layout>& Layouts() {
  static const std::map<parser::AgentType, Layout> layouts{
      {parser::AgentClaude,
       {.listed = {"-work-app/s1.jsonl", "-work-app/s1/subagents/agent-a1.jsonl",
                   "-home-u-tool/s2.jsonl", "-linked/s4.jsonl"},
        .decoys = {"-work-app/agent-a2.jsonl", "-work-app/s1/subagents/notes.jsonl",
                   "-work-app/s1/other/agent-a3.jsonl", "-work-app/s1.json",
                   "-work-app/s3.jsonl.bak", "-work-app/deep/er/s5.jsonl", "top.jsonl",
                   "2025/03/01/rollout-x.jsonl", "proj/sess/wire.jsonl"},
        .linkedFolders = {{"-linked", {"s4.jsonl"}}}}},
      {parser::AgentCodex,
       {.listed = {"2025/03/01/rollout-2025-03-01T10-00-00-" + kUUID + ".jsonl",
                   "2025/3/7/notes.jsonl"},
        .decoys = {"2025/03/x/rollout-a.jsonl", "2025/03/01/rollout-a.json",
                   "2025/03/01/deeper/rollout-b.jsonl", "2025/03/rollout-c.jsonl", "top.jsonl",
                   "-work-app/s1.jsonl"}}},
      {parser::AgentCopilot,
       {.listed = {"session-state/abc/events.jsonl", "session-state/flat.jsonl",
                   "session-state/nolog.jsonl", "session-state/linked.jsonl"},
        .decoys = {"session-state/abc.jsonl", "session-state/abc/other.jsonl", "flat.jsonl",
                   "session-state/notes.json", "session-state/nolog/other.jsonl",
                   "session-state/a/b/events.jsonl", "abc/events.jsonl"},
        // A link to a session folder is no session folder: its flat copy counts.
        .linkedFolders = {{"session-state/linked", {"events.jsonl"}}}}},
      {parser::AgentGemini,
       {.listed = {"tmp/f1/chats/session-1.json", "tmp/my-app/chats/session-2025-09-20T10-00-ab12cd34.json",
                   "tmp/" + std::string(64, 'e') + "/chats/session-2.json",
                   "tmp/linked-proj/chats/session-4.json"},
        .decoys = {"tmp/f1/chats/notes.json", "tmp/f1/session-2.json", "tmp/f1/chats/session-3.jsonl",
                   "tmp/f1/chats/old/session-5.json", "tmp/session-6.json", "chats/session-7.json",
                   "tmp/f1/logs.json", "projects.json"},
        .linkedFolders = {{"tmp/linked-proj", {"chats/session-4.json"}}}}},
      {parser::AgentCursor,
       {.listed = {"-home-u-proj/agent-transcripts/c1.jsonl",
                   "-home-u-proj/agent-transcripts/c2.txt",
                   "Users-dev-Code-shop/agent-transcripts/c5/c5.jsonl",
                   "Users-dev-Code-shop/agent-transcripts/c6/c6.txt"},
        // Twins that lose to a preferred transcript of the same chat, and
        // files of the wrong name or depth.
        .decoys = {"-home-u-proj/c3.jsonl", "-home-u-proj/agent-transcripts/c4.md",
                   "-home-u-proj/agent-transcripts/c1.txt",
                   "Users-dev-Code-shop/agent-transcripts/c5.jsonl",
                   "Users-dev-Code-shop/agent-transcripts/c5/c5.txt",
                   "Users-dev-Code-shop/agent-transcripts/c6.txt",
                   "Users-dev-Code-shop/agent-transcripts/c6/other.txt",
                   "Users-dev-Code-shop/agent-transcripts/c6/deep/c6.txt", "agent-transcripts/c7.jsonl"}}},
      {parser::AgentAmp,
       {.listed = {"T-abc123.json", "T-7f3e2a10-5b9c-4d1e-8f00-123456789abc.json"},
        .decoys = {"T-.json", "notes.json", "sub/T-def456.json", "T-abc123.jsonl", "T-abc123",
                   "t-abc124.json", "T--abc125.json"}}},
      {parser::AgentZencoder, {.listed = {"s1.jsonl"}, .decoys = {"d/s2.jsonl", "s3.json"}}},
      {parser::AgentIflow,
       {.listed = {"proj/session-abc.jsonl", "-w-linked/session-l.jsonl"},
        .decoys = {"proj/other.jsonl", "session-top.jsonl", "proj/deep/session-x.jsonl",
                   "proj/session-y.json"},
        .linkedFolders = {{"-w-linked", {"session-l.jsonl"}}}}},
      {parser::AgentVSCodeCopilot,
       {.listed = {"workspaceStorage/h1/chatSessions/a.jsonl",
                   "workspaceStorage/h1/chatSessions/b.json",
                   "globalStorage/emptyWindowChatSessions/c.json",
                   "globalStorage/transferredChatSessions/f.jsonl"},
        .decoys = {"workspaceStorage/h1/chatSessions/a.json", "workspaceStorage/h1/other/d.json",
                   "workspaceStorage/h1/chatSessions/g.txt", "workspaceStorage/h1/workspace.json",
                   "workspaceStorage/h1/chatSessions/deep/h.json", "globalStorage/e.json",
                   "globalStorage/otherChatSessions/i.json"}}},
      {parser::AgentPi,
       {.listed = {"d1/s1.jsonl", "linked/s2.jsonl"},
        .decoys = {"d1/notes.jsonl", "top.jsonl", "d1/deep/s2.jsonl", "d1/s3.json"},
        .linkedFolders = {{"linked", {"s2.jsonl"}}}}},
      {parser::AgentOpenClaw,
       {.listed = {"main/sessions/abc.jsonl", "main/sessions/old.jsonl.reset.2025-01-02T00-00-00Z",
                   "linked/sessions/l.jsonl"},
        // Archives that lose to a live file or to a later archive, lock
        // files, and names or depths of other shapes.
        .decoys = {"bad.name/sessions/abc.jsonl", "main/abc.jsonl", "main/sessions/notes.txt",
                   "main/sessions/abc.jsonl.reset.2025-01-03T00-00-00Z",
                   "main/sessions/old.jsonl.deleted.2025-01-01T00-00-00Z",
                   "main/sessions/abc.jsonl.lock", "main/sessions/deep/x.jsonl"},
        .linkedFolders = {{"linked", {"sessions/l.jsonl"}}}}},
      {parser::AgentKimi,
       {.listed = {"proj/sess/wire.jsonl", "proj/sess2/wire.jsonl", "linked/s/wire.jsonl"},
        .decoys = {"proj/wire.jsonl", "proj/sess/other.jsonl", "proj/sess/deep/wire.jsonl",
                   "wire.jsonl", "proj/sess/wire.json"},
        .linkedFolders = {{"linked", {"s/wire.jsonl"}}}}},
  };
  return layouts;
}

// Listed files open with a session header (the form whose first line an
// agent's discovery may read); decoys hold an empty object.
constexpr const char* kSessionLine = "{\"type\":\"session\"}\n";
constexpr const char* kDecoyLine = "{}\n";

TEST(ClassifyTableTest, EveryRowClassifiesExactlyWhatItsDiscoveryLists) {
  for (const parser::AgentDef& row : parser::Registry()) {
    if (!row.FileBased) continue;
    SCOPED_TRACE(row.Type.str());
    auto layout = Layouts().find(row.Type);
    ASSERT_NE(layout, Layouts().end()) << "no layout for this file-based agent";

    SyncEnv env;
    const AgentDirs dirs = env.Dirs();
    const std::string dir = env.Dir(row.Type);
    const Layout& l = layout->second;
    for (const auto& [name, files] : l.linkedFolders) {
      const std::string target = env.root() + "/outside/" + name;
      for (const std::string& f : files) env.Write(target + "/" + f, kSessionLine);
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
      std::filesystem::create_directory_symlink(target, dir + "/" + name);
    }
    for (const std::string& f : l.listed) {
      if (!std::filesystem::exists(dir + "/" + f)) env.Write(dir + "/" + f, kSessionLine);
    }
    for (const std::string& f : l.decoys) env.Write(dir + "/" + f, kDecoyLine);

    std::vector<parser::DiscoveredFile> found;
    if (row.DiscoverFunc) {
      found = row.DiscoverFunc(dir).Files;
      std::vector<std::string> got, want;
      for (const parser::DiscoveredFile& f : found) got.push_back(f.Path);
      for (const std::string& f : l.listed) want.push_back(dir + "/" + f);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << "the layout does not match discovery";
    }
    std::set<std::string> foundPaths;
    for (const parser::DiscoveredFile& f : found) {
      foundPaths.insert(f.Path);
      std::optional<parser::DiscoveredFile> c = classifyOnePath(dirs, f.Path);
      ASSERT_TRUE(c.has_value()) << f.Path << " is listed but not classified";
      EXPECT_EQ(c->Agent, row.Type) << f.Path;
      EXPECT_EQ(c->Project, f.Project) << f.Path;
      EXPECT_EQ(c->Path, f.Path);
    }

    // Everything else in the tree, every agent's folder included (links to
    // folders are not followed: their files were checked as listed).
    int others = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(env.root())) {
      if (e.is_directory() || foundPaths.count(e.path().string()) > 0) continue;
      ++others;
      std::optional<parser::DiscoveredFile> c = classifyOnePath(dirs, e.path().string());
      EXPECT_FALSE(c.has_value()) << e.path() << " classified to " << c->Agent.str();
    }
    EXPECT_GE(others, static_cast<int>(l.decoys.size()));
  }
}

}  // namespace
}  // namespace quorlant::sync
