/*
 * Tests the prune command at two levels: table-driven checks of parsePruneFlags, formatBytes and
 * confirm, and a fixture that builds a real archive plus scratch files and drives Pruner::Prune
 * with in-memory streams. The fixture's run helper feeds a typed answer and returns all output.
 * Tests assert on the exact text and on which sessions and files remain afterwards.
 */
#include "quorlant/prune.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include "db/test_util.h"
#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

namespace fs = std::filesystem;
using testing::exists;

// Each case expects either an exact error message or success with a given Before value; wantBefore
// stays "" for accepted cases without --before.
TEST(ParsePruneFlags, FiltersAndRejections) {
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;  // "" = accepted
    std::string wantBefore = "";
  };
  const std::string noFilter =
      "at least one filter is required\nuse --project, --max-messages, --before, or "
      "--first-message";
  const std::vector<Case> cases = {
      {{}, noFilter},
      {{"-dry-run", "-yes"}, noFilter},
      {{"-max-messages", "-1"}, noFilter},
      {{"-max-messages", "-2"}, "max-messages must be >= 0"},
      {{"-max-messages", "0"}, ""},
      {{"--before", "2024-01-15"}, "", "2024-01-15"},
      // A time with an offset is compared in UTC, the archive's form.
      {{"--before", "2024-01-15T10:00:00+02:00"}, "", "2024-01-15T08:00:00.000Z"},
      {{"--before", "yesterday"},
       "invalid --before \"yesterday\": use YYYY-MM-DD or an RFC 3339 time"},
      {{"--before", "2024-02-30"},
       "invalid --before \"2024-02-30\": use YYYY-MM-DD or an RFC 3339 time"},
      {{"--before", "2024-1-5"},
       "invalid --before \"2024-1-5\": use YYYY-MM-DD or an RFC 3339 time"},
      // An unquoted project name with a blank: the parser stops at "api",
      // so the narrowing filter and -dry-run after it were never read.
      {{"-project", "my", "api", "-max-messages", "0", "-dry-run"},
       "unexpected arguments: api -max-messages 0 -dry-run"},
      {{"stray", "-project", "x"}, "unexpected arguments: stray -project x"},
  };
  // name joins the arguments only to label failure messages.
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    util::Result<pruneFlags> got = parsePruneFlags(c.args);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok()) << name;
      EXPECT_EQ(got.error().message(), c.wantErr) << name;
      continue;
    }
    // Accepted cases check only filter.Before; the checks after the loop cover MaxMessages and
    // Project.
    ASSERT_TRUE(got.ok()) << name << got.error().message();
    EXPECT_EQ(got->filter.Before, c.wantBefore) << name;
  }
  // -max-messages 0 is a real filter, unlike the -1 default, so MaxMessages must hold 0 rather
  // than stay unset.
  util::Result<pruneFlags> zero = parsePruneFlags({"-max-messages", "0", "-project", "x"});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->filter.MaxMessages, std::optional<int>(0));
  EXPECT_EQ(zero->filter.Project, "x");
}

TEST(FormatBytes, Units) {
  // 5 << 20 is exactly five times 1024 * 1024, giving "5.0 MB"; 1023 is the largest value still
  // printed in bytes.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {5 << 20, "5.0 MB"}, {3LL << 29, "1.5 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST(Confirm, OnlyYesConfirms) {
  // The cases cover surrounding blanks and upper case, an answer with no newline, a bare newline
  // and empty input.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y\n", true},    {"  YES \n", true}, {"Yes", true}, {"n\n", false},
      {"yep\n", false}, {"\n", false},      {"", false},
  };
  for (const auto& [input, want] : cases) {
    std::string in = input;
    // The empty case passes no buffer and a size of one instead of a zero-length buffer; it is
    // expected to read as a refusal.
    FILE* inF = fmemopen(in.empty() ? nullptr : in.data(), in.empty() ? 1 : in.size(), "r");
    char* outBuf = nullptr;
    size_t outLen = 0;
    FILE* outF = open_memstream(&outBuf, &outLen);
    EXPECT_EQ(confirm(inF, outF, "Go?"), want) << input;
    std::fclose(inF);
    std::fclose(outF);
    // The prompt is written exactly once whatever the answer, with no newline after it.
    EXPECT_EQ(std::string(outBuf, outLen), "Go? [y/N] ");
    free(outBuf);
  }
}

// An archive with sessions whose files lie in a scratch folder:
//   solo    alpha   its own file, in a folder of its own
//   parent  alpha   file shared with its fork; never a candidate
//   fork    alpha   a fork of parent, recording parent's file
//   oc      alpha   OpenCode: a virtual path into its database file
//   gone    alpha   its file no longer exists
//   keep    beta    not matched
class PruneRun : public ::testing::Test {
 protected:
  // The scratch files get the sizes recorded in the archive, except that oc records 0 and gone's
  // file is never written.
  void SetUp() override {
    db_ = db::dbtest::MustOpen(tmp_ / "sessions.db");
    ASSERT_TRUE(db_);
    write(solo(), 1000);
    write(shared(), 3000);
    write(ocdb(), 500);
    write(beta(), 200);
    put("solo", "alpha", "claude", solo(), 1000);
    put("parent", "alpha", "claude", shared(), 3000);
    // fork records parent's path and names parent as ParentSessionID; the tests expect parent to
    // stay out of the candidates while fork exists, and the shared file to stay while parent does.
    put("fork", "alpha", "claude", shared(), 3000, "parent");
    // The "#oc" suffix makes a virtual path into the OpenCode database file, which prune must
    // leave on disk.
    put("oc", "alpha", "opencode", ocdb() + "#oc", 0);
    put("gone", "alpha", "claude", tmp_ / "agents/claude/old/gone.jsonl", 100);
    put("keep", "beta", "claude", beta(), 200);
  }

  std::string solo() const { return tmp_ / "agents/claude/solo-proj/solo.jsonl"; }
  std::string shared() const { return tmp_ / "agents/claude/shared-proj/parent.jsonl"; }
  std::string ocdb() const { return tmp_ / "agents/opencode/opencode.db"; }
  std::string beta() const { return tmp_ / "agents/claude/beta/keep.jsonl"; }

  void write(const std::string& path, size_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << std::string(size, 'x');
  }

  void put(const std::string& id, const std::string& project, const std::string& agent,
           const std::string& path, int64_t size, const std::string& parent = "") {
    db::Session s = db::dbtest::MakeSession(id, project);
    s.Agent = agent;
    s.FilePath = path;
    s.FileSize = size;
    if (!parent.empty()) s.ParentSessionID = parent;
    util::Error err = db_->UpsertSession(s);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Prune with `answer` on the input; returns the output.
  std::string run(const db::PruneFilter& f, bool dryRun, bool yes, std::string answer = "") {
    // A newline is always appended, so confirm stops at the end of the answer; with yes set the
    // answer is never read.
    answer += "\n";
    FILE* in = fmemopen(answer.data(), answer.size(), "r");
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    Pruner p(db_.get(), out, in);
    util::Error err = p.Prune(f, dryRun, yes);
    EXPECT_TRUE(err.ok()) << err.message();
    std::fclose(in);
    std::fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
  }

  // A session counts as stored only when the lookup succeeds and returns one.
  bool stored(const std::string& id) {
    auto s = db_->GetSession(util::Context::Background(), id);
    return s.ok() && s->has_value();
  }

  testing::TempDir tmp_;
  std::unique_ptr<db::DB> db_;
};

// The total is 4.0 KB from the recorded sizes 1000 + 3000 + 0 + 100 = 4100 bytes, and 4100 / 1024
// rounds to 4.0; "alpha" is padded to 40 columns by the %-40s format, and the filter "ALPHA" is
// expected to match it.
TEST_F(PruneRun, DryRunAndRefusalChangeNothing) {
  const db::PruneFilter alpha{.Project = "ALPHA"};
  EXPECT_EQ(run(alpha, true, false), "Found 4 sessions (4.0 KB on disk)\n\nBy project:\n  alpha" +
                                         std::string(35, ' ') +
                                         " 4\n\nDry run: no changes made.\n");
  // Answering "no" puts "Aborted." on the prompt's line, since the prompt ends without a newline.
  EXPECT_NE(run(alpha, false, false, "no").find("Delete 4 sessions? [y/N] Aborted.\n"),
            std::string::npos);
  for (const char* id : {"solo", "parent", "fork", "oc", "gone", "keep"}) EXPECT_TRUE(stored(id));
  EXPECT_TRUE(exists(solo()));
  // A filter that matches nothing prints only the no-match line, with no summary.
  EXPECT_EQ(run({.Project = "nothing-like-it"}, false, true),
            "No sessions match the given filters.\n");
}

// Only solo's file goes: parent still records fork's path, oc's path is virtual and gone's file
// does not exist, so the report shows 1 file and 1000 B.
TEST_F(PruneRun, RemovesOnlyFilesNoRemainingSessionRecords) {
  const std::string out = run({.Project = "alpha"}, false, false, " y ");
  EXPECT_NE(out.find("\nDeleted 4 sessions, removed 1 files (1000 B reclaimed)\n"),
            std::string::npos)
      << out;
  for (const char* id : {"solo", "fork", "oc", "gone"}) EXPECT_FALSE(stored(id)) << id;
  EXPECT_TRUE(stored("parent"));
  EXPECT_TRUE(stored("keep"));

  EXPECT_FALSE(exists(solo()));
  // Expects rmdir to have removed solo-proj once its only file was unlinked.
  EXPECT_FALSE(exists(fs::path(solo()).parent_path())) << "the emptied folder stays";
  EXPECT_TRUE(exists(shared())) << "the parent still reads the file its fork recorded";
  EXPECT_TRUE(exists(ocdb())) << "a virtual path must not reach the database it points into";
  EXPECT_TRUE(exists(beta()));
  EXPECT_TRUE(exists(tmp_ / "agents/claude")) << "a folder that is not empty stays";

  // The parent, no longer anyone's parent, goes with its file the next time.
  const std::string again = run({.Project = "alpha"}, false, true);
  // Parent's file held 3000 bytes, reported as 3000 / 1024 = 2.9 KB.
  EXPECT_NE(again.find("Deleted 1 sessions, removed 1 files (2.9 KB reclaimed)"), std::string::npos)
      << again;
  EXPECT_FALSE(exists(shared()));
}

}  // namespace
}  // namespace quorlant::cmd
