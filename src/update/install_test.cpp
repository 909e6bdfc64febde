/*
 * Tests the install path from the inside out: sanitizePath's confinement table, tar and zip
 * extraction, checksum verification in installFromArchiveTo, the replacement done by
 * installBinaryTo, and a full PerformUpdateTo against a fake HTTP server with a redirect, progress
 * reports and failure cases. Archives are built with WriteArchive, and most cases read the target
 * back to show that a failure leaves the old program as it was.
 */
#include "update/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/fs_testing.h"
#include "platform/http_testing.h"
#include "update/archive_testing.h"

namespace quorlant::update {
namespace {

using platform::testing::FakeServer;
using platform::testing::TempDir;
using testing::Entry;
using testing::WriteArchive;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps set-id and sticky bits so tests can see they were stripped; 0 means the path is missing,
// and lstat does not follow links.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The content only has to differ from "old program".
const char* kNewProgram = "#!/bin/sh\necho new\n";

TEST(SanitizePath, ConfinesEntriesToTheFolder) {
  struct Case {
    const char* name;
    const char* want;  // the joined path, or the refusal
  } cases[] = {
      {"quorlant", "/x/dest/quorlant"},
      {"./bin/../quorlant", "/x/dest/quorlant"},
      {"a//b/", "/x/dest/a/b"},
      {".", "/x/dest"},
      {"/etc/passwd", "absolute path not allowed"},
      {"../evil", "path traversal not allowed"},
      {"a/../../evil", "path traversal not allowed"},
      {"..x", "path traversal not allowed"},
      {"a/..b", "path traversal not allowed"},
  };
  // sanitizePath works on strings only, so "/x/dest" need not exist; refusals are compared by
  // their exact message.
  for (const Case& c : cases) {
    auto p = sanitizePath("/x/dest", c.name);
    EXPECT_EQ(p.ok() ? *p : p.error().message(), c.want) << c.name;
  }
}

TEST(Extract, RegularFilesAndFoldersOnly) {
  TempDir dir;
  const std::string archive = dir / "a.tar.gz";
  // The setuid mode on "quorlant" and the symlink entry test the two rules: bits above 0777
  // dropped, links not extracted.
  WriteArchive(archive, {
                            {"docs", "", 0755, Entry::Dir},
                            {"docs/README", "read me", 0644},
                            {"quorlant", kNewProgram, 04755},
                            {"link", "/etc/passwd", 0777, Entry::Symlink},
                        });
  const std::string out = dir / "out";
  ASSERT_TRUE(extractTarGz(archive, out).ok());
  EXPECT_EQ(readAll(out + "/docs/README"), "read me");
  EXPECT_EQ(modeOf(out + "/docs/README"), 0644u);
  EXPECT_EQ(modeOf(out + "/quorlant"), 0755u) << "set-id bits are never carried over";
  EXPECT_FALSE(exists(out + "/link"));

  // A zip carries no modes: the files get the default.
  const std::string zip = dir / "a.zip";
  // The 0700 given to the zip entry is not applied; only the content is checked.
  WriteArchive(zip, {{"quorlant", kNewProgram, 0700}}, /*zip=*/true);
  ASSERT_TRUE(extractZip(zip, dir / "zout").ok());
  EXPECT_EQ(readAll(dir / "zout/quorlant"), kNewProgram);
}

TEST(Extract, ARefusedEntryStopsTheRest) {
  TempDir dir;
  const std::string archive = dir / "a.tar.gz";
  // "first" is written before "../escape" stops extraction, so "after" never appears and nothing
  // lands above out.
  WriteArchive(archive, {{"first", "1"}, {"../escape", "x"}, {"after", "2"}});
  // The destination does not exist yet; extractTarGz creates it.
  const std::string out = dir / "deep/out";
  util::Error err = extractTarGz(archive, out);
  EXPECT_EQ(err.message(), "invalid tar entry \"../escape\": path traversal not allowed");
  EXPECT_TRUE(exists(out + "/first"));
  EXPECT_FALSE(exists(out + "/after"));
  EXPECT_FALSE(exists(dir / "deep/escape"));

  const std::string notGzip = dir / "plain.tar.gz";
  // Plain text is not gzip data, so extraction fails instead of writing anything.
  std::ofstream(notGzip) << "plain text";
  EXPECT_FALSE(extractTarGz(notGzip, dir / "o2").ok());
}

TEST(InstallFromArchive, VerifiesBeforeUnpacking) {
  TempDir dir;
  const std::string target = dir / "bin/quorlant";
  platform::testing::MakeDir(dir / "bin");
  platform::testing::WriteFile(target, "old program");
  const std::string good = dir / "good.tar.gz";
  WriteArchive(good, {{"quorlant", kNewProgram}});
  auto digest = hashFile(good);
  ASSERT_TRUE(digest.ok());
  std::string upper = *digest;
  // An upper-case copy of the real digest, for the case-insensitive comparison.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

  const std::string nested = dir / "nested.tar.gz";
  // The binary sits only inside a folder, so the archive verifies but has no top-level "quorlant".
  WriteArchive(nested, {{"quorlant_1.0/quorlant", kNewProgram}});
  auto nestedDigest = hashFile(nested);
  ASSERT_TRUE(nestedDigest.ok());

  const std::string wrong(64, '0');
  struct Case {
    std::string archive, expected, want;
  } failures[] = {
      {good, "", "empty checksum - refusing unverified binary"},
      {good, wrong, "checksum mismatch: expected " + wrong + ", got " + *digest},
      {nested, *nestedDigest, "binary quorlant not found in archive"},
      {dir / "missing.tar.gz", wrong, "hash archive: open " + dir / "missing.tar.gz" + ": "},
  };
  for (const Case& c : failures) {
    // An empty digest makes installFromArchiveTo hash the archive itself; messages are compared by
    // prefix because the missing-file case ends in strerror text.
    util::Error err = installFromArchiveTo(c.archive, c.expected, "", target);
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(readAll(target), "old program");
  }

  // The digest is compared without regard to case.
  ASSERT_TRUE(installFromArchiveTo(good, upper, "", target).ok());
  EXPECT_EQ(readAll(target), kNewProgram);
  EXPECT_EQ(modeOf(target), 0755u);
  // The backup link is gone after a successful install.
  EXPECT_FALSE(exists(target + ".old"));
}

TEST(InstallBinary, ReplacesInOneStepAndKeepsTheOldOneOnFailure) {
  TempDir dir;
  const std::string target = dir / "quorlant";
  const std::string source = dir / "new";
  platform::testing::WriteFile(source, kNewProgram);
  platform::testing::WriteFile(target, "old program");
  // A stale backup that would otherwise make the link fail.
  platform::testing::WriteFile(target + ".old", "stale backup");
  struct stat before {};
  ::stat(target.c_str(), &before);

  // A failing copy leaves the old program and no backup or partial file.
  util::Error err = installBinaryTo(dir / "absent", target);
  // The missing source fails at open, after the backup link was made, so the backup is removed
  // again.
  EXPECT_EQ(err.message().rfind("install: open ", 0), 0u) << err.message();
  EXPECT_EQ(readAll(target), "old program");
  EXPECT_FALSE(exists(target + ".old")) << "the stale backup went, and so did the new one";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only source and target remain: no ".quorlant-new-" temporary file is left behind.
  EXPECT_EQ(names, (std::vector<std::string>{"new", "quorlant"}));

  // A process that still runs the old file keeps it: the new one is a new file.
  ASSERT_TRUE(installBinaryTo(source, target).ok());
  struct stat after {};
  ::stat(target.c_str(), &after);
  // A different inode shows that the target was replaced by a new file, not rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(readAll(target), kNewProgram);
  EXPECT_EQ(modeOf(target), 0755u);
  EXPECT_FALSE(exists(target + ".old"));

  // Also where no program was before.
  ASSERT_TRUE(installBinaryTo(source, dir / "quorlant2").ok());
  EXPECT_EQ(readAll(dir / "quorlant2"), kNewProgram);
  EXPECT_FALSE(exists(dir / "quorlant2.old"));
}

TEST(PerformUpdate, DownloadsVerifiesAndInstalls) {
  TempDir dir;
  const std::string archive = dir / "release.tar.gz";
  WriteArchive(archive, {{"quorlant", kNewProgram}, {"padding", std::string(100000, 'p'), 0644}});
  const std::string bytes = readAll(archive);
  auto digest = hashFile(archive);
  ASSERT_TRUE(digest.ok());

  FakeServer fake("0.0.0.0");
  fake.server().Get("/a.tar.gz", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(bytes, "application/gzip");
  });
  fake.server().Get("/moved", [&](const httplib::Request&, httplib::Response& w) {
    w.set_redirect(fake.url("/a.tar.gz"));
  });
  fake.server().Get("/gone",
                    [&](const httplib::Request&, httplib::Response& w) { w.status = 410; });

  const std::string target = dir / "quorlant";
  platform::testing::WriteFile(target, "old program");
  UpdateInfo info;
  info.AssetName = "quorlant_9.9.9_linux_amd64.tar.gz";
  // Starting at /moved means the redirect must be followed to get the archive.
  info.DownloadURL = fake.url("/moved");
  info.Size = int64_t(bytes.size());
  info.Checksum = *digest;

  std::vector<std::pair<int64_t, int64_t>> calls;
  std::FILE* out = std::tmpfile();
  util::Error err = PerformUpdateTo(
      info, [&](int64_t done, int64_t total) { calls.emplace_back(done, total); }, target, out);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(readAll(target), kNewProgram);
  ASSERT_FALSE(calls.empty());
  int64_t prev = 0;
  // Every call reports a larger running total, at most 32768 bytes more than the last, with total
  // fixed at info.Size, and the final call reaches the full size.
  for (auto [done, total] : calls) {
    EXPECT_GT(done, prev);
    EXPECT_LE(done - prev, 32768);
    EXPECT_EQ(total, info.Size);
    prev = done;
  }
  EXPECT_EQ(prev, info.Size);
  std::rewind(out);
  char buf[512] = {0};
  (void)!std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  // The blank line is the newline PerformUpdateTo prints after the progress calls.
  EXPECT_EQ(std::string(buf),
            "Downloading quorlant_9.9.9_linux_amd64.tar.gz...\n\nVerifying and installing...\n"
            "Update complete.\n");

  // Failures leave the installed program alone; an empty checksum stops before any request.
  struct Case {
    std::string url, checksum, want;
  } failures[] = {
      {fake.url("/a.tar.gz"), std::string(64, 'f'), "checksum mismatch: expected ffff"},
      {fake.url("/gone"), *digest, "download: download failed: 410 Gone"},
      {fake.url("/a.tar.gz", "127.0.0.2"), *digest, "download: refusing http://127.0.0.2"},
      {"http://downloads.example.invalid/a.tar.gz", "",
       "no checksum for quorlant_9.9.9_linux_amd64.tar.gz - refusing unverified binary"},
  };
  for (const Case& c : failures) {
    platform::testing::WriteFile(target, "old program");
    info.DownloadURL = c.url;
    info.Checksum = c.checksum;
    std::FILE* sink = std::tmpfile();
    // No progress callback, so no extra newline; the temporary file only absorbs the output.
    err = PerformUpdateTo(info, nullptr, target, sink);
    std::fclose(sink);
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(readAll(target), "old program");
  }
}

}  // namespace
}  // namespace quorlant::update
