#include "parser/project.h"

#include <gtest/gtest.h>

#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

TEST(GetProjectName, Table) {
  struct Case {
    const char* encoded;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"-Users-alice-code-my-app", "my_app"},
      {"-Users-alice-projects-code-x", "x"},  // "code" is tried before "projects"
      {"-Users-alice", "alice"},
      {"-Users", "_Users"},  // every part skipped
      {"-Users-alice-Code-app", "app"},
      {"-home-bob-src-tool-kit", "tool_kit"},
      {"-home-bob-work", "work"},          // container word with nothing after it
      {"-private-tmp-home", "_private_tmp_home"},
      {"-Users-alice-dev-", "dev"},        // nothing after the container word
      {"plain-name", "plain_name"},        // no leading "-": only replaced
      {"-var-Folders", "Folders"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetProjectName(c.encoded), c.want) << c.encoded;
  }
}

TEST(NeedsProjectReparse, Table) {
  EXPECT_TRUE(NeedsProjectReparse("_Users_alice_app"));
  EXPECT_TRUE(NeedsProjectReparse("_home_bob"));
  EXPECT_TRUE(NeedsProjectReparse("x_var_folders_y"));
  EXPECT_TRUE(NeedsProjectReparse("a_var_tmp_b"));
  EXPECT_FALSE(NeedsProjectReparse("my_app"));
  EXPECT_FALSE(NeedsProjectReparse("_users_lower"));  // prefixes are case-sensitive
  EXPECT_FALSE(NeedsProjectReparse(""));
}

TEST(NormalizeName, ReplacesDashes) { EXPECT_EQ(NormalizeName("a-b--c"), "a_b__c"); }

// Working directories that do not exist and have no repository anywhere near
// them: only the lexical rules apply.
TEST(ExtractProjectFromCwd, LexicalRules) {
  TempTree t;
  t.Dir("empty");
  const std::string base = t.Path("empty/gone");
  struct Case {
    std::string cwd, branch, want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {base + "/app-feature-login", "refs/heads/Feature/Login", "app"},
      {base + "/app-feature-login", "main", "app_feature_login"},
      {base + "/app-feature-login", " feature-login ", "app"},
      {base + "/app-fix-42", "fix/42", "app"},
      {base + "/app_feature", "feature", "app"},
      {base + "/app_fix_42", "fix/42", "app_fix_42"},  // the branch keeps its own "-"
      {base + "/-feature", "feature", "_feature"},     // nothing left after the cut: unchanged
      {base + "/my-app/", "", "my_app"},       // trailing slash cleaned away
      {base + "/x/./y/../proj", "", "proj"},
      {base + "/conductor/workspaces/app/feature-x/src", "", "app"},
      {base + "/.superset/worktrees/my-tool/branch", "", "my_tool"},
      {base + "/conductor/workspaces/app", "", "app"},  // nothing after the folder: last element
      {"C:\\Users\\proj", "", "proj"},
      {"\\\\server\\share\\team-app", "", "team_app"},
      {base + "/ÜBER-Straße", "straße", "ÜBER"},  // letters of any script lowered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractProjectFromCwdWithBranch(c.cwd, c.branch), c.want)
        << "cwd=" << c.cwd << " branch=" << c.branch;
  }
  EXPECT_EQ(ExtractProjectFromCwd(base + "/app-feature-login"), "app_feature_login");
}

TEST(ExtractProjectFromCwd, RepositoryAtAnyDepth) {
  TempTree t;
  t.Dir("src/my-repo/.git");
  t.Dir("src/my-repo/a/b/c");
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("src/my-repo")), "my_repo");
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("src/my-repo/a/b/c")), "my_repo");
  // A branch suffix is not trimmed from a repository's name.
  EXPECT_EQ(ExtractProjectFromCwdWithBranch(t.Path("src/my-repo/a"), "repo"), "my_repo");
  // A file inside the repository walks up from its folder.
  t.File("src/my-repo/a/file.txt", "x");
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("src/my-repo/a/file.txt")), "my_repo");
  // A vanished directory inside the repository still finds it.
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("src/my-repo/a/deleted/deeper")), "my_repo");
}

TEST(ExtractProjectFromCwd, LinkedWorktree) {
  TempTree t;
  t.Dir("main-repo/.git/worktrees/wt1");
  t.Dir("main-repo/.git/worktrees/wt2");
  // wt1 names its shared git directory through commondir (relative).
  t.File("main-repo/.git/worktrees/wt1/commondir", "../..\n");
  t.File("checkouts/wt1/.git", "gitdir: " + t.Path("main-repo/.git/worktrees/wt1") + "\n");
  // wt2 has no commondir: the root comes from the "/.git/worktrees/" split,
  // and its gitdir is relative to the checkout.
  t.File("checkouts/wt2/.git", "GitDir:   ../../main-repo/.git/worktrees/wt2  \n");
  t.Dir("checkouts/wt2/pkg");
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("checkouts/wt1")), "main_repo");
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("checkouts/wt2/pkg")), "main_repo");
}

TEST(ExtractProjectFromCwd, GitFileOutsideWorktreesIsItsOwnRoot) {
  TempTree t;
  t.Dir("super/.git/modules/lib");
  t.File("super/lib-mod/.git", "gitdir: ../.git/modules/lib\n");
  t.Dir("super/lib-mod/src");
  // A submodule checkout: its own folder is the project.
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("super/lib-mod/src")), "lib_mod");
  // A ".git" file without a gitdir line: the folder holding it.
  t.File("odd/.git", "nothing here\n");
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("odd")), "odd");
}

TEST(ExtractProjectFromCwd, DeletedWorktreeNextToMainRepository) {
  TempTree t;
  // ws/ holds the main repository and held the worktree ws/app-feature,
  // which has been deleted; the repository still lists it.
  t.Dir("ws/app/.git/worktrees/app-feature");
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("ws/app-feature/src")), "app");

  // A vanished folder the repository does not list: lexical fallback.
  EXPECT_EQ(ExtractProjectFromCwdWithBranch(t.Path("ws/other-feature"), "feature"), "other");

  // Two unrelated repositories next to it: no single answer, fallback.
  TempTree u;
  u.Dir("ws/app/.git/worktrees/app-feature");
  u.Dir("ws/lib/.git");
  EXPECT_EQ(ExtractProjectFromCwd(u.Path("ws/app-feature")), "app_feature");
  EXPECT_EQ(ExtractProjectFromCwdWithBranch(u.Path("ws/app-feature"), "feature"), "app");
}

TEST(ExtractProjectFromCwd, DeletedCheckoutNextToOtherWorktreeCheckouts) {
  TempTree t;
  t.Dir("repo/.git/worktrees/a");
  t.Dir("repo/.git/worktrees/b");
  t.File("trees/a/.git", "gitdir: " + t.Path("repo/.git/worktrees/a"));
  t.File("trees/b/.git", "gitdir: " + t.Path("repo/.git/worktrees/b"));
  // trees/c was a checkout of the same repository and is gone.
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("trees/c/deep")), "repo");

  // A checkout of another repository beside them makes the answer ambiguous.
  t.Dir("repo2/.git/worktrees/z");
  t.File("trees/z/.git", "gitdir: " + t.Path("repo2/.git/worktrees/z"));
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("trees/c-fix")), "c_fix");
}

TEST(ExtractProjectFromCwd, AncestorWithGitIsLeftToUpwardWalk) {
  TempTree t;
  t.Dir("outer/.git");
  t.Dir("outer/inner/.git");  // a nested repository beside the vanished folder
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("outer/gone")), "outer");
}

TEST(ExtractProjectFromCwd, FifoAsGitFileDoesNotBlock) {
  TempTree t;
  t.Dir("r/.git/worktrees/w");
  t.Fifo("r/.git/worktrees/w/commondir");
  t.File("w/.git", "gitdir: " + t.Path("r/.git/worktrees/w"));
  // commondir is a FIFO: it is not read, and the worktrees split decides.
  EXPECT_EQ(ExtractProjectFromCwd(t.Path("w")), "r");
}

}  // namespace
}  // namespace quorlant::parser
