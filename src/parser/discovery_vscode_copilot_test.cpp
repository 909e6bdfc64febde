// VS Code Copilot discovery: chat files of workspaces and of windows
// without one, the log preferred to its document, projects from manifests.
#include <gtest/gtest.h>

#include "parser/discovery.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

// The tree mixes real chats with decoys: a shadowed document, a wrong suffix, a folder with a chat
// suffix, a workspace without a manifest, a chats folder reached only through a symlink, and a
// JSON file directly in globalStorage.
TEST(VSCodeCopilotDiscovery, ListsChatFilesWithTheirProjects) {
  TempTree t;
  t.File("User/workspaceStorage/h1/workspace.json", R"({"folder":"file:///Users/me/src/web-app"})");
  // Expected only through a.jsonl, since a document beside its log is dropped.
  t.File("User/workspaceStorage/h1/chatSessions/a.json", "{}");
  t.File("User/workspaceStorage/h1/chatSessions/a.jsonl", "");
  t.File("User/workspaceStorage/h1/chatSessions/b.json", "{}");
  // Neither chat suffix, so not listed.
  t.File("User/workspaceStorage/h1/chatSessions/c.txt", "");
  // Only files are chats, whatever the name.
  t.Dir("User/workspaceStorage/h1/chatSessions/d.jsonl");       // a folder
  // No workspace.json, so its chats are filed under "unknown".
  t.File("User/workspaceStorage/h2/chatSessions/e.jsonl", "");  // no manifest
  // Outside chatSessions, so not listed.
  t.File("User/workspaceStorage/h2/other/f.json", "{}");
  t.File("outside/chatSessions/g.json", "{}");
  // The link is not listed as a folder, so g.json behind it is never found.
  t.Symlink(t.Path("outside"), "User/workspaceStorage/linked");  // not a workspace folder
  t.File("User/globalStorage/emptyWindowChatSessions/h.json", "{}");
  t.File("User/globalStorage/transferredChatSessions/i.jsonl", "");
  // Directly in globalStorage rather than in a global chat folder, so not listed.
  t.File("User/globalStorage/j.json", "{}");
  const std::string root = t.Path("User");

  std::vector<std::string> got;
  for (const DiscoveredFile& f : DiscoverVSCodeCopilotSessions(root).Files) {
    got.push_back(f.Project + " " + f.Path.substr(root.size() + 1));
    EXPECT_EQ(f.Agent, AgentVSCodeCopilot);
  }
  // Sorted by full path: the globalStorage entries first, then h1 before h2.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "empty-window globalStorage/emptyWindowChatSessions/h.json",
                     "empty-window globalStorage/transferredChatSessions/i.jsonl",
                     "web-app workspaceStorage/h1/chatSessions/a.jsonl",
                     "web-app workspaceStorage/h1/chatSessions/b.json",
                     "unknown workspaceStorage/h2/chatSessions/e.jsonl",
                 }));
  EXPECT_TRUE(DiscoverVSCodeCopilotSessions("").Files.empty());
  // A root that does not exist yields no files rather than failing.
  EXPECT_TRUE(DiscoverVSCodeCopilotSessions(t.Path("missing")).Files.empty());

  // A single session synced by id is filed where discovery files it.
  EXPECT_EQ(VSCodeCopilotProjectOfFile(t.Path("User/workspaceStorage/h1/chatSessions/a.jsonl")),
            "web-app");
  EXPECT_EQ(VSCodeCopilotProjectOfFile(t.Path("User/workspaceStorage/h2/chatSessions/e.jsonl")),
            "unknown");
  EXPECT_EQ(
      VSCodeCopilotProjectOfFile(t.Path("User/globalStorage/transferredChatSessions/i.jsonl")),
      "empty-window");
  // A file outside both layouts has no project.
  EXPECT_EQ(VSCodeCopilotProjectOfFile(t.Path("User/globalStorage/j.json")), "");
}

// Each case gets its own workspace folder; a nullptr manifest writes no file at all.
TEST(VSCodeCopilotDiscovery, ProjectFromManifest) {
  TempTree t;
  struct Case {
    const char* manifest;  // nullptr: none
    const char* want;
  } cases[] = {
      {R"({"folder":"file:///Users/me/src/web-app"})", "web-app"},
      {R"({"folder":"file:///C:/work/api"})", "api"},
      {R"({"folder":"file:///home/me/my%20app/"})", "my%20app"},
      {R"({"folder":"vscode-remote://ssh-remote+box/srv/tool"})", "tool"},
      {R"({"folder":"","workspace":"file:///w/team.code-workspace"})", "team.code-workspace"},
      {R"({"folder":"file:///C:"})", "C:"},
      {R"({})", ""},
      {R"({"folder":5})", ""},
      {"not json", ""},
      {nullptr, ""},
  };
  // The cases cover a drive letter dropped with its slash, percent escapes kept, a remote scheme,
  // fallback to "workspace" when "folder" is empty, a bare drive, and malformed manifests, each
  // giving "".
  int i = 0;
  for (const Case& c : cases) {
    // t.Dir returns a path under t.root(), while File takes one relative to it, hence the substr.
    const std::string dir = t.Dir("ws" + std::to_string(i++));
    if (c.manifest != nullptr)
      t.File(dir.substr(t.root().size() + 1) + "/workspace.json", c.manifest);
    EXPECT_EQ(ReadVSCodeWorkspaceManifest(dir), c.want) << (c.manifest ? c.manifest : "none");
  }
}

// s1 shows workspace name order winning over a log in a later workspace, s2 a workspace document
// beating a global log, s3 the second global folder, and the last two ids fail validation.
TEST(VSCodeCopilotDiscovery, LookupPrefersLogsAndWorkspaces) {
  TempTree t;
  t.File("User/workspaceStorage/h1/chatSessions/s1.json", "{}");
  t.File("User/workspaceStorage/h2/chatSessions/s1.jsonl", "");
  t.File("User/workspaceStorage/h2/chatSessions/s1.json", "{}");
  t.File("User/workspaceStorage/h2/chatSessions/s2.json", "{}");
  t.File("User/globalStorage/emptyWindowChatSessions/s2.jsonl", "");
  t.File("User/globalStorage/transferredChatSessions/s3.json", "{}");
  const std::string root = t.Path("User");
  struct Case {
    std::string id, want;
  } cases[] = {
      {"s1", "workspaceStorage/h1/chatSessions/s1.json"},  // first workspace in name order
      {"s2", "workspaceStorage/h2/chatSessions/s2.json"},  // a workspace before the globals
      {"s3", "globalStorage/transferredChatSessions/s3.json"},
      {"s4", ""},
      {"../h1/chatSessions/s1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindVSCodeCopilotSourceFile(root, c.id), c.want.empty() ? "" : root + "/" + c.want)
        << c.id;
  }
  EXPECT_EQ(FindVSCodeCopilotSourceFile("", "s1"), "");
  // Once h1 also holds a log, that log wins within the first workspace.
  t.File("User/workspaceStorage/h1/chatSessions/s1.jsonl", "");
  EXPECT_EQ(FindVSCodeCopilotSourceFile(root, "s1"),
            root + "/workspaceStorage/h1/chatSessions/s1.jsonl");
}

}  // namespace
}  // namespace quorlant::parser
