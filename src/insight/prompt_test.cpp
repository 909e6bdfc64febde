/*
 * Tests BuildPrompt against an archive database supplied by ArchiveTest: exact layouts for empty
 * days and session blocks, the code point cut of first messages, the 50-session cap with its count
 * line, which stored sessions the filter lets through, and wrapping of a store error.
 */
#include "insight/prompt.h"

#include <gtest/gtest.h>

#include "db/test_util.h"
#include "util/strings.h"

namespace quorlant::insight {
namespace {

using db::dbtest::ArchiveTest;

class PromptTest : public ArchiveTest {
 protected:
  // A session started at noon of `day` with `messages` messages.
  store::Session session(const std::string& id, const std::string& day,
                         const std::string& project = "proj", int messages = 3) {
    // Start and end both fall on `day`, so the session matches a filter for that day alone.
    store::Session s;
    s.ID = id;
    s.Project = project;
    s.Machine = "local";
    s.Agent = "claude";
    s.StartedAt = day + "T12:00:00Z";
    s.EndedAt = day + "T12:30:00Z";
    s.MessageCount = messages;
    s.UserMessageCount = 1;
    return s;
  }
  void put(const store::Session& s) {
    util::Error err = db_->UpsertSession(s);
    ASSERT_FALSE(err) << err.message();
  }
  std::string build(const std::string& from, const std::string& to, const std::string& project = "",
                    const std::string& request = "", const std::string& instruction = "") {
    // A failure is recorded without stopping the test, and an empty string is returned in its
    // place.
    auto p = BuildPrompt(util::Context(), *db_, from, to, project, request, instruction);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : "";
  }
};

TEST_F(PromptTest, EmptyDayAndEmptyRange) {
  EXPECT_EQ(build("2024-05-01", "2024-05-01"),
            "\n## Date: 2024-05-01\n\n## Sessions\n\nNo sessions found for this date.\n");
  // The request follows the no-sessions line directly; an instruction ending
  // in a line feed leaves two empty lines before the heading.
  EXPECT_EQ(build("2024-05-01", "2024-05-03", "web", "why?", "Do it.\n"),
            "Do it.\n\n\n## Date Range: 2024-05-01 to 2024-05-03\n\n## Project: web\n\n"
            "## Sessions\n\nNo sessions found for this date range.\n"
            "## User Query\n\nThe user has provided the following specific request. Prioritize "
            "addressing this in your response:\n\nwhy?\n");
}

// full starts later and is expected first. bare has no end and an empty project, so its Ended line
// is left out while its Project line stays, empty. The first message's line feed is inserted raw.
TEST_F(PromptTest, SessionBlocksExactLayout) {
  store::Session full = session("s-full", "2024-05-02");
  full.FirstMessage = "line one\nline two";
  full.StartedAt = "2024-05-02T12:00:00Z";
  full.EndedAt = "2024-05-02T13:00:00Z";
  store::Session bare = session("s-bare", "2024-05-01", "");
  bare.EndedAt.reset();
  bare.StartedAt = "2024-05-01T11:00:00Z";
  put(full);
  put(bare);
  EXPECT_EQ(build("2024-05-01", "2024-05-02", "", "", "Inst"),
            "Inst\n\n## Date Range: 2024-05-01 to 2024-05-02\n\n## Sessions\n\n"
            "### Session 1\n- ID: s-full\n- Project: proj\n- Agent: claude\n"
            "- Started: 2024-05-02T12:00:00Z\n- Ended: 2024-05-02T13:00:00Z\n- Messages: 3\n"
            "- First message: line one\nline two\n\n"
            "### Session 2\n- ID: s-bare\n- Project: \n- Agent: claude\n"
            "- Started: 2024-05-01T11:00:00Z\n- Messages: 3\n\n");
}

TEST_F(PromptTest, FirstMessageCutAtTwoHundredCodePoints) {
  // 150 ASCII letters plus 50 two-byte characters make exactly 200 code points in 250 bytes, so a
  // is listed whole. b has 201 code points, is cut after 200 with "...", and its last character
  // never appears.
  const std::string exact = std::string(150, 'a') + [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "é";
    return s;
  }();
  store::Session a = session("a", "2024-05-01");
  a.FirstMessage = exact;
  store::Session b = session("b", "2024-05-01");
  b.FirstMessage = exact + "ü";
  put(a);
  put(b);
  const std::string p = build("2024-05-01", "2024-05-01");
  EXPECT_NE(p.find("- First message: " + exact + "\n"), std::string::npos);
  EXPECT_NE(p.find("- First message: " + exact + "...\n"), std::string::npos);
  EXPECT_EQ(p.find("ü"), std::string::npos);
}

TEST_F(PromptTest, FiftySessionsAtMostWithCountLine) {
  // 120 matching sessions: 50 are listed, and the count line reports the store's total of 120.
  for (int i = 0; i < 120; ++i) put(session(util::Sprintf("s%03d", i), "2024-05-01"));
  const std::string many = build("2024-05-01", "2024-05-01");
  EXPECT_NE(many.find("### Session 50\n"), std::string::npos);
  EXPECT_EQ(many.find("### Session 51\n"), std::string::npos);
  EXPECT_TRUE(
      util::EndsWith(many, "\n\n(Showing 50 of 120 sessions; remaining sessions omitted)\n\n"));

  // Exactly 50 matches: the 51 requested come back as 50, so no count line is written.
  for (int i = 0; i < 50; ++i) put(session(util::Sprintf("t%03d", i), "2024-06-01"));
  const std::string fifty = build("2024-06-01", "2024-06-01");
  EXPECT_NE(fifty.find("### Session 50\n"), std::string::npos);
  EXPECT_EQ(fifty.find("Showing"), std::string::npos);
}

// The test expects only in-proj to be listed; the others differ in project, day, zero messages, a
// parent session or soft deletion.
TEST_F(PromptTest, OnlyMatchingTopLevelLiveSessionsListed) {
  put(session("in-proj", "2024-05-01", "web"));
  put(session("other-proj", "2024-05-01", "api"));
  put(session("before", "2024-04-30", "web"));
  put(session("empty", "2024-05-01", "web", 0));
  store::Session child = session("child", "2024-05-01", "web");
  child.ParentSessionID = "in-proj";
  child.RelationshipType = "subagent";
  put(child);
  put(session("trashed", "2024-05-01", "web"));
  ASSERT_FALSE(db_->SoftDeleteSession("trashed"));
  const std::string p = build("2024-05-01", "2024-05-01", "web");
  EXPECT_NE(p.find("## Project: web\n\n## Sessions\n\n### Session 1\n- ID: in-proj\n"),
            std::string::npos)
      << p;
  EXPECT_EQ(p.find("### Session 2"), std::string::npos) << p;
}

TEST_F(PromptTest, StoreFailureIsWrapped) {
  // A cancelled context makes the store query fail; the error keeps its prefix and still matches
  // ErrCanceled.
  util::Context ctx = util::Context::WithCancel(util::Context());
  ctx.Cancel();
  auto p = BuildPrompt(ctx, *db_, "2024-05-01", "2024-05-01", "", "", "");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind("querying sessions: ", 0), 0u) << p.error().message();
  EXPECT_TRUE(p.error().Is(util::ErrCanceled));
}

}  // namespace
}  // namespace quorlant::insight
