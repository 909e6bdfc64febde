/*
 * Tests that Progress reports a percentage and serialises to JSON, that SyncStats leaves out its
 * optional fields while they are unset, and that hashing returns a digest or passes on the
 * reader's or the open's error.
 */
#include "sync/progress.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sync/hash.h"
#include "util/strings.h"

namespace quorlant::sync {
namespace {

// With no sessions total the percent is 0; 3 done of 4 gives 75.
TEST(ProgressTest, Percent) {
  Progress p;
  EXPECT_EQ(p.Percent(), 0);
  p.SessionsTotal = 4;
  p.SessionsDone = 3;
  EXPECT_EQ(p.Percent(), 75);
}

// Progress counters are written even at zero, but SyncStats drops orphaned_copied, warnings and
// aborted until they are set.
TEST(ProgressTest, JSONLeavesOutWhatIsUnset) {
  Progress p;
  p.Phase = PhaseSyncing;
  p.SessionsTotal = 10;
  p.SessionsDone = 4;
  p.MessagesIndexed = 99;
  EXPECT_EQ(ToJSON(p),
            R"({"phase":"syncing","projects_total":0,"projects_done":0,"sessions_total":10,)"
            R"("sessions_done":4,"messages_indexed":99})");

  SyncStats s;
  s.TotalSessions = 3;
  s.Synced = 2;
  s.Failed = 1;
  s.filesOK = 7;  // never serialised
  EXPECT_EQ(ToJSON(s), R"({"total_sessions":3,"synced":2,"skipped":0,"failed":1})");
  s.OrphanedCopied = 5;
  s.Warnings = {"w"};
  s.Aborted = true;
  EXPECT_EQ(ToJSON(s),
            R"({"total_sessions":3,"synced":2,"skipped":0,"failed":1,"orphaned_copied":5,)"
            R"("warnings":["w"],"aborted":true})");
}

TEST(HashTest, HashesAndReportsFailures) {
  // A reader that gives zero bytes at once yields the digest of empty input.
  util::Result<std::string> empty = ComputeHash([](char*, size_t, size_t* n) {
    *n = 0;
    return util::Error();
  });
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  int calls = 0;
  // An error after some bytes were read wins over the partial digest, and its message comes back
  // unchanged.
  util::Result<std::string> broken = ComputeHash([&](char* buf, size_t, size_t* n) {
    if (calls++ == 0) {
      buf[0] = 'x';
      *n = 1;
      return util::Error();
    }
    *n = 0;
    return util::Error::New("disk gone");
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "disk gone");

  // A file that cannot be opened gives an error starting with "opening", the path and ": ".
  std::string missing = (std::filesystem::temp_directory_path() / "quorlant-no-such-file").string();
  util::Result<std::string> none = ComputeFileHash(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(util::StartsWith(none.error().message(), "opening " + missing + ": "));
}

}  // namespace
}  // namespace quorlant::sync
