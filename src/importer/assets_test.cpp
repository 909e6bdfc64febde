/*
 * Tests ExtractAssetPrefix on a table of names, BuildAssetIndex through Resolve on a small export
 * tree, and CopyAsset on shared hashed copies, rejected types, a missing source and a write cut
 * short by a file-size limit. Each test builds its own temporary folders.
 */
#include "importer/assets.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "platform/fs_testing.h"

namespace quorlant::importer {
namespace {

using platform::testing::MakeDir;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Has the 36-character length of the identifier that ExtractAssetPrefix strips after a trailing
// "-".
const std::string kUUID = "0123abcd-0123-4567-89ab-0123456789ab";  // 36 characters

TEST(AssetsTest, PrefixOfAFileName) {
  struct Case {
    std::string name, want;
  };
  // The extension goes first, then "-<id>": "file-abc-<id>.PNG" gives "file-abc", while ".png" is
  // all extension, so its prefix is empty.
  const std::vector<Case> cases = {
      {"file-abc-" + kUUID + ".PNG", "file-abc"},
      {"file-abc.png", "file-abc"},
      {"file_x-" + kUUID, "file_x"},
      {"-" + kUUID + ".png", "-" + kUUID},  // nothing before the identifier: kept whole
      {"noext", "noext"},
      {".png", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractAssetPrefix(c.name), c.want) << c.name;
}

// The prefix "file-same" sits in dalle-generations, in user-a and at the root, so the root's later
// entry must win; user-c is a plain file named like a user folder.
TEST(AssetsTest, IndexPlacesAndPrecedence) {
  TempDir d;
  MakeDir(d / "dalle-generations");
  MakeDir(d / "user-a");
  MakeDir(d / "user-b");
  MakeDir(d / "user-a/nested");
  WriteFile(d / "dalle-generations/file-same.webp", "1");
  WriteFile(d / "dalle-generations/gen-1.png", "1");
  WriteFile(d / "user-a/file-same.png", "2");
  WriteFile(d / "user-a/nested/file-deep.png", "2");
  WriteFile(d / "user-b/file_b.jpg", "3");
  WriteFile(d / "user-c", "not a folder");
  WriteFile(d / ("file-same-" + kUUID + ".gif"), "4");
  WriteFile(d / "other.png", "5");
  AssetIndex idx = BuildAssetIndex(d.path());
  struct Case {
    std::string pointer, path;
  };
  const std::vector<Case> cases = {
      {"file-service://file-same", d / ("file-same-" + kUUID + ".gif")},  // the root wins
      {"sediment://gen-1", d / "dalle-generations/gen-1.png"},
      {"sediment://file_b", d / "user-b/file_b.jpg"},
      {"file-service://file-deep", ""},  // sub-folders are not entered
      {"file-service://other", ""},      // root files need a "file" name
      {"https://file-same", ""},
  };
  for (const Case& c : cases) {
    auto [path, found] = idx.Resolve(c.pointer);
    // A missed pointer must also come back with an empty path.
    EXPECT_EQ(found, !c.path.empty()) << c.pointer;
    EXPECT_EQ(path, c.path) << c.pointer;
  }
}

TEST(AssetsTest, CopyByContentHash) {
  TempDir src, assets;
  WriteFile(src / "a.PNG", "abc");
  WriteFile(src / "b.png", "abc");
  WriteFile(src / "c.svg", "<svg/>");
  // SHA-256 of "abc".
  const std::string want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.png";
  // The "sub" folder does not exist yet, so CopyAsset has to create it; the upper-case ".PNG"
  // still yields a ".png" name.
  auto a = CopyAsset(src / "a.PNG", assets / "sub");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, "asset://" + want);
  EXPECT_EQ(*CopyAsset(src / "b.png", assets / "sub"), "asset://" + want);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(assets / "sub")) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{want});  // no temporary left, one shared file

  EXPECT_EQ(CopyAsset(src / "c.svg", assets.path()).error().message(),
            "unsupported asset type: .svg");
  // The source "noext" was never written, so the type check must come before any read.
  EXPECT_EQ(CopyAsset(src / "noext", assets.path()).error().message(), "unsupported asset type: ");
  EXPECT_TRUE(CopyAsset(src / "missing.png", assets.path())
                  .error()
                  .message()
                  .starts_with("reading asset: "));
}

// A copy cut short (here by the process's file size limit, which holds for
// root too) leaves neither the final name nor its temporary behind.
TEST(AssetsTest, FailedCopyLeavesNoFinalName) {
  TempDir src, assets;
  WriteFile(src / "a.png", std::string(64 * 1024, 'x'));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = CopyAsset(src / "a.png", assets.path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("copying asset: ")) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(assets.path()));
}

}  // namespace
}  // namespace quorlant::importer
