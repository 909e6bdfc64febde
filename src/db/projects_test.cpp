/*
 * Tests the archive's menu queries for projects, agents and machines, and its per-project
 * file-path listing, against sessions stored through UpsertSession. The fixture's Put builds each
 * session from MakeSession and overrides only the fields these queries filter on. Results are
 * compared as JSON text through Dump, so each expectation fixes the order of entries as well as
 * their field names. The two flags each menu query takes decide whether the plain one-shot session
 * and the automated one are listed, as the case table shows.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/test_util.h"
#include "store/json.h"

namespace quorlant::db {
namespace {

using dbtest::MakeSession;

class ProjectsTest : public dbtest::ArchiveTest {
 protected:
  // The defaults give an ordinary top-level session: no relationship, two messages, no file path
  // and the first message "hello".
  void Put(const std::string& id, const std::string& project, const std::string& machine,
           const std::string& agent, int user_messages, const std::string& rel = "",
           int messages = 2, std::optional<std::string> file = std::nullopt,
           std::string first = "hello") {
    Session s = MakeSession(id, project);
    s.Machine = machine;
    s.Agent = agent;
    s.UserMessageCount = user_messages;
    s.RelationshipType = rel;
    s.MessageCount = messages;
    s.FilePath = file;
    s.FirstMessage = first;
    // ASSERT_TRUE inside a void helper returns only from Put, so a failed upsert marks the test
    // failed while the calling test keeps running.
    util::Error err = db_->UpsertSession(s);
    ASSERT_TRUE(err.ok()) << err.message();
  }
};

std::string Dump(const nlohmann::ordered_json& j) { return j.dump(); }

// On an empty archive each query must return an empty vector rather than an error, and it must
// serialise as [] rather than null.
TEST_F(ProjectsTest, EmptyArchiveAnswersEmptyLists) {
  util::Context ctx;
  util::Result<std::vector<ProjectInfo>> p = db_->GetProjects(ctx, true, true);
  util::Result<std::vector<AgentInfo>> a = db_->GetAgents(ctx, false, false);
  util::Result<std::vector<std::string>> m = db_->GetMachines(ctx, true, false);
  util::Result<std::vector<ProjectFilePath>> f = db_->GetProjectFilePaths(ctx);
  ASSERT_TRUE(p.ok() && a.ok() && m.ok() && f.ok());
  // The server writes these under their keys; the UI reads arrays.
  EXPECT_EQ(Dump({{"projects", *p}, {"agents", *a}, {"machines", *m}}),
            R"({"projects":[],"agents":[],"machines":[]})");
  EXPECT_TRUE(f->empty());
}

TEST_F(ProjectsTest, MenusCountVisibleSessionsOnly) {
  // Visible here: a1, a2, a3 and Beta. That gives alpha three sessions, because the continuation
  // a3 counts, and claude three (a1, a3 and Beta).
  Put("a1", "alpha", "laptop", "claude", 3, "", 2, "/p/alpha/a1.jsonl");
  Put("a2", "alpha", "laptop", "codex", 3, "", 2, "/p/alpha/z.jsonl");
  Put("a3", "alpha", "desk", "claude", 3, "continuation");
  // Beta is listed before alpha in every case, so names are ordered by byte value, with upper case
  // first.
  Put("Beta", "Beta", "laptop", "claude", 3, "", 2, "");  // empty path is no path
  // Projects seen only through hidden sessions.
  Put("sub", "subonly", "sub-machine", "claude", 3, "subagent", 2, "/p/sub.jsonl");
  Put("fork", "forkonly", "laptop", "claude", 3, "fork");
  // A session with zero messages leaves its project out of the menus, but empty-machine still
  // appears among the machines.
  Put("empty", "emptyonly", "empty-machine", "claude", 3, "", 0, "/p/empty.jsonl");
  Put("trash", "trashonly", "trash-machine", "claude", 3, "", 2, "/p/trash.jsonl");
  ASSERT_TRUE(db_->SoftDeleteSession("trash").ok());
  // One-shot sessions: an automated one and a plain one; no agent key.
  Put("oneshot-auto", "reviews", "laptop", "", 1, "", 2, std::nullopt,
      "You are a code reviewer. Look.");
  Put("oneshot", "quick", "quick-machine", "gemini", 1);

  util::Context ctx;
  struct Case {
    bool one_shot, automated;
    std::string projects, agents, machines;
  };
  // Every case drops subonly, forkonly, emptyonly and trashonly from projects, yet the machines
  // list drops only trash-machine. Setting the first flag removes quick, gemini and quick-machine;
  // setting the second removes reviews. The agent of reviews is empty, so it never appears among
  // the agents.
  const std::vector<Case> cases = {
      {false, false,
       R"([{"name":"Beta","session_count":1},{"name":"alpha","session_count":3},)"
       R"({"name":"quick","session_count":1},{"name":"reviews","session_count":1}])",
       R"([{"name":"claude","session_count":3},{"name":"codex","session_count":1},)"
       R"({"name":"gemini","session_count":1}])",
       R"(["desk","empty-machine","laptop","quick-machine","sub-machine"])"},
      {true, false,
       R"([{"name":"Beta","session_count":1},{"name":"alpha","session_count":3},)"
       R"({"name":"reviews","session_count":1}])",
       R"([{"name":"claude","session_count":3},{"name":"codex","session_count":1}])",
       R"(["desk","empty-machine","laptop","sub-machine"])"},
      {false, true,
       R"([{"name":"Beta","session_count":1},{"name":"alpha","session_count":3},)"
       R"({"name":"quick","session_count":1}])",
       R"([{"name":"claude","session_count":3},{"name":"codex","session_count":1},)"
       R"({"name":"gemini","session_count":1}])",
       R"(["desk","empty-machine","laptop","quick-machine","sub-machine"])"},
  };
  for (const Case& c : cases) {
    // The flags print as the digits 0 and 1, so a failure is labelled, for example, "10".
    SCOPED_TRACE(::testing::Message() << c.one_shot << c.automated);
    util::Result<std::vector<ProjectInfo>> p = db_->GetProjects(ctx, c.one_shot, c.automated);
    util::Result<std::vector<AgentInfo>> a = db_->GetAgents(ctx, c.one_shot, c.automated);
    util::Result<std::vector<std::string>> m = db_->GetMachines(ctx, c.one_shot, c.automated);
    ASSERT_TRUE(p.ok() && a.ok() && m.ok());
    EXPECT_EQ(Dump(*p), c.projects);
    EXPECT_EQ(Dump(*a), c.agents);
    EXPECT_EQ(Dump(*m), c.machines);
  }

  util::Result<std::vector<ProjectFilePath>> f = db_->GetProjectFilePaths(ctx);
  ASSERT_TRUE(f.ok());
  // Only alpha and subonly have a usable path. Beta's path is empty, emptyonly has no messages,
  // trashonly is soft-deleted, and the rest have no path.
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0].Project, "alpha");
  // Of "/p/alpha/a1.jsonl" and "/p/alpha/z.jsonl", the latter is greater by string comparison.
  EXPECT_EQ((*f)[0].FilePath, "/p/alpha/z.jsonl");  // the greatest path of the project
  EXPECT_EQ((*f)[1].Project, "subonly");  // subagents count here; empty and trashed do not
}

}  // namespace
}  // namespace quorlant::db
