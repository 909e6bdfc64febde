/*
 * Tests unpacking and export lookup against archives built on the fly with WriteZip. The fixture
 * points TMPDIR at a folder the test owns, so ExtractZip creates its quorlant-import-* folder
 * there. Leftovers can then count what remains after success, refusal or cleanup. Archives and
 * lookup trees are written under work_, so they never count as leftovers.
 */
#include "importer/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "importer/zip_testing.h"
#include "platform/fs_testing.h"

namespace quorlant::importer {
namespace {

using platform::testing::TempDir;
using testing::WriteZip;
using testing::ZipEntry;
namespace fs = std::filesystem;

// Unpacks into a temporary directory of the test, so that what unpacking
// leaves behind can be seen.
class ZipTest : public ::testing::Test {
 protected:
  int Leftovers() {
    int n = 0;
    // Counts the direct entries of the redirected temp folder; zero means no extraction folder
    // survived.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_.path())) n++;
    return n;
  }

  TempDir tmp_;
  TempDir work_;
  // Declared after tmp_, so it is built once tmp_ exists and destroyed before it, which restores
  // TMPDIR while the folder still exists.
  testing::TmpdirOverride tmpdir_{tmp_.path()};
};

TEST_F(ZipTest, UnpacksFilesAndFoldersBelowTheFolder) {
  const std::string zip = work_ / "export.zip";
  // The entries mix a folder, an absolute name, a name with "..", and a symlink, so each branch of
  // the per-entry handling is reached.
  WriteZip(zip, {{"export/", "", ZipEntry::kDir},
                 {"export/conversations.json", "[]"},
                 {"/abs/file.txt", "abs"},
                 {"a/b/../c.txt", "c"},
                 {"link", "/etc/passwd", ZipEntry::kSymlink}});
  auto x = ExtractZip(zip);
  ASSERT_TRUE(x.ok()) << x.error().message();
  EXPECT_TRUE(x->Dir.starts_with(tmp_.path() + "/quorlant-import-"));
  EXPECT_EQ(testing::ReadWholeFile(x->Dir + "/export/conversations.json"), "[]");
  EXPECT_EQ(testing::ReadWholeFile(x->Dir + "/abs/file.txt"), "abs");  // a leading "/" stays inside
  EXPECT_EQ(testing::ReadWholeFile(x->Dir + "/a/c.txt"), "c");
  struct stat st {};
  // lstat failing shows nothing at all was made at "link", not even a dangling link.
  EXPECT_NE(::lstat((x->Dir + "/link").c_str(), &st), 0) << "links are not created";
  auto found = FindConversationsJSON(x->Dir);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, x->Dir + "/export/conversations.json");
  x->Cleanup();
  // The second call shows that running Cleanup again is harmless.
  x->Cleanup();
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(ZipTest, RefusedArchivesLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    ExtractLimits limits;
    std::string error;
  };
  // Two files of this size: the first brings the total to 4096, under the 6000 cap, and the second
  // pushes it past.
  const std::string big(4096, 'x');
  const std::vector<Case> cases = {
      {"climbs out",
       {{"ok.txt", "1"}, {"../evil", "x"}},
       {},
       "extracting ../evil: illegal path in zip: ../evil"},
      {"climbs out deeper",
       {{"a/../../evil", "x"}},
       {},
       "extracting a/../../evil: illegal path in zip: a/../../evil"},
      {"names the folder", {{"a/..", "x"}}, {}, "extracting a/..: illegal path in zip: a/.."},
      {"too many entries",
       {{"1", "1"}, {"2", "2"}, {"3", "3"}},
       {.MaxTotalBytes = 1 << 20, .MaxEntries = 2},
       "extracting 3: zip holds more than 2 entries"},
      {"too large",
       {{"a", big}, {"b", big}},
       {.MaxTotalBytes = 6000, .MaxEntries = 10},
       "extracting b: zip unpacks to more than 6000 bytes"},
  };
  for (const Case& c : cases) {
    const std::string zip = work_ / "x.zip";
    // Each case rewrites the same archive path.
    WriteZip(zip, c.entries);
    auto x = ExtractZip(zip, c.limits);
    ASSERT_FALSE(x.ok()) << c.name;
    EXPECT_EQ(x.error().message(), c.error) << c.name;
    // Also holds when some entries were written before the refusal, as in "climbs out", where
    // ok.txt comes first.
    EXPECT_EQ(Leftovers(), 0) << c.name;
  }
  // "../evil" would have landed in tmp_ itself, beside the extraction folder.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/evil"));
}

TEST_F(ZipTest, NotAZip) {
  const std::string path = work_ / "conversations.json";
  // A JSON file rather than an archive, so opening fails before any temp folder is made.
  platform::testing::WriteFile(path, "[]");
  auto x = ExtractZip(path);
  ASSERT_FALSE(x.ok());
  EXPECT_TRUE(x.error().message().starts_with("opening zip " + path + ": ")) << x.error().message();
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(ZipTest, FindConversationsJSON) {
  TempDir d;
  EXPECT_EQ(FindConversationsJSON(d.path()).error().message(),
            "no conversations.json found in " + d.path());
  // Folders are made out of name order to show that the search sorts names instead of following
  // creation or directory order.
  platform::testing::MakeDir(d / "b");
  platform::testing::MakeDir(d / "a");
  platform::testing::MakeDir(d / "c/deeper");
  platform::testing::WriteFile(d / "b/conversations.json", "[]");
  platform::testing::WriteFile(d / "c/deeper/conversations.json", "[]");
  // "a" holds no file and "c" holds one only two levels down, so "b" is the first match.
  EXPECT_EQ(*FindConversationsJSON(d.path()), d / "b/conversations.json");
  platform::testing::WriteFile(d / "conversations.json", "[]");
  // A file at the top wins over any subfolder.
  EXPECT_EQ(*FindConversationsJSON(d.path()), d / "conversations.json");
}

TEST_F(ZipTest, FindChatGPTExport) {
  TempDir d;
  EXPECT_EQ(FindChatGPTExport(d.path()).error().message(),
            "no conversation files found in " + d.path());
  platform::testing::MakeDir(d / "a");
  platform::testing::MakeDir(d / "c/deeper");
  // The test expects neither this file nor the deeper one to make its folder count as an export.
  platform::testing::WriteFile(d / "a/conversations.txt", "[]");
  platform::testing::WriteFile(d / "c/deeper/conversations.json", "[]");
  EXPECT_FALSE(FindChatGPTExport(d.path()).ok()) << "two folders down is too deep";
  platform::testing::MakeDir(d / "b");
  // A numbered conversations file is enough for the folder to count.
  platform::testing::WriteFile(d / "b/conversations-000.json", "[]");
  EXPECT_EQ(*FindChatGPTExport(d.path()), d / "b");
  platform::testing::WriteFile(d / "conversations.json", "[]");
  EXPECT_EQ(*FindChatGPTExport(d.path()), d.path());
}

}  // namespace
}  // namespace quorlant::importer
