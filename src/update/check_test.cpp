/*
 * Exercises CheckForUpdate against FakeReleases, a local HTTP server whose release handler returns
 * a hand-built JSON release and counts its requests, so each test can tell a network check from an
 * answer out of the update_check.json cache. extractChecksum and FormatSize are checked with plain
 * case tables. Every FakeReleases owns its own TempDir, so caches never carry over between tests
 * or cases, and Check pins linux/amd64 so the linux archive is the one expected.
 */
#include "update/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "platform/fs_testing.h"
#include "platform/http_testing.h"
#include "util/time.h"

namespace quorlant::update {
namespace {

using platform::testing::FakeServer;
using platform::testing::TempDir;

// Sixty-four hex characters, the length of a SHA-256 digest; the upper-case twin shows that
// digests come back lower-cased.
const std::string kDigest(64, 'a');
const std::string kDigestUpper(64, 'A');

// A release service with one release; counts the release requests.
class FakeReleases {
 public:
  FakeReleases() : fake("0.0.0.0") {
    fake.server().Get("/api/latest", [this](const httplib::Request& r, httplib::Response& w) {
      // Counted per request, so a test can see whether CheckForUpdate went to the network or
      // answered from its cache.
      ++releaseRequests;
      // Kept so the test can check the headers the check sends.
      agent = r.get_header_value("User-Agent");
      accept = r.get_header_value("Accept");
      // Tests change status to make the release request fail.
      w.status = status;
      w.set_content(release, "application/json");
    });
    fake.server().Get("/dl/SHA256SUMS", [this](const httplib::Request&, httplib::Response& w) {
      w.set_content(sums, "text/plain");
    });
  }
  // A release with the archive for linux/amd64 and, when `sumsAsset`, a checksum file.
  void Publish(const std::string& tag, const std::string& body, bool sumsAsset,
               const std::string& sumsURL = "") {
    // Archive names use the version without a leading "v": "v1.2.4" gives
    // "quorlant_1.2.4_linux_amd64.tar.gz".
    std::string bare = tag[0] == 'v' ? tag.substr(1) : tag;
    std::string assets = R"({"name":"quorlant_)" + bare + R"(_linux_amd64.tar.gz","size":2048,)" +
                         R"("browser_download_url":")" + fake.url("/dl/a.tar.gz") + R"("})";
    // A second platform's archive with an unusable address, so the check must pick the asset by os
    // and arch rather than take the first one.
    assets += R"(,{"name":"quorlant_)" + bare +
              R"(_darwin_arm64.tar.gz","size":1,"browser_download_url":"x"})";
    if (sumsAsset) {
      // A non-empty sumsURL points the checksum asset elsewhere, such as an unreachable or
      // non-loopback http address.
      assets += R"(,{"name":"SHA256SUMS","size":100,"browser_download_url":")" +
                (sumsURL.empty() ? fake.url("/dl/SHA256SUMS") : sumsURL) + R"("})";
    }
    nlohmannFree(tag, body, assets);
  }
  util::Result<std::optional<UpdateInfo>> Check(const std::string& current, bool force) {
    CheckOptions o;
    // The "data" folder below the temp dir does not exist yet; the cache file found there in the
    // first test shows it gets created.
    o.releaseURL = fake.url();
    o.os = "linux";
    o.arch = "amd64";
    return CheckForUpdate(current, force, dir.path() + "/data", o);
  }

  FakeServer fake;
  TempDir dir;
  std::atomic<int> releaseRequests{0};
  int status = 200;
  std::string release, sums, agent, accept;

 private:
  // Builds the JSON by concatenation and escapes only newlines in the body, so tags and bodies
  // must not contain quotes or backslashes.
  void nlohmannFree(const std::string& tag, const std::string& body, const std::string& assets) {
    std::string escaped;
    for (char c : body) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    release =
        R"({"tag_name":")" + tag + R"(","body":")" + escaped + R"(","assets":[)" + assets + "]}";
  }
};

TEST(CheckForUpdate, OffersANewerReleaseWithItsChecksum) {
  FakeReleases r;
  // The wanted line comes after an unrelated one, in upper case and with the "*" marker, so the
  // lower-case result shows all three are handled.
  r.sums = "deadbeef  other.tar.gz\n" + kDigestUpper + " *quorlant_1.2.4_linux_amd64.tar.gz\n";
  r.Publish("v1.2.4", "", /*sumsAsset=*/true);
  auto info = r.Check("v1.2.3", false);
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_TRUE(info->has_value());
  const UpdateInfo& u = **info;
  EXPECT_EQ(u.CurrentVersion, "v1.2.3");
  EXPECT_EQ(u.LatestVersion, "v1.2.4");
  EXPECT_EQ(u.AssetName, "quorlant_1.2.4_linux_amd64.tar.gz");
  EXPECT_EQ(u.DownloadURL, r.fake.url("/dl/a.tar.gz"));
  EXPECT_EQ(u.Size, 2048);
  EXPECT_EQ(u.Checksum, kDigest);
  EXPECT_FALSE(u.IsDevBuild);
  EXPECT_FALSE(u.NeedsRefetch());
  EXPECT_EQ(r.agent, "quorlant-update");
  EXPECT_EQ(r.accept, "application/json");

  // The cache file must be readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((r.dir.path() + "/data/update_check.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A checksum comes from the SHA256SUMS asset or a matching line in the release notes; a checksum
// file that is refused or cannot be fetched leaves the checksum empty or falls back to the notes,
// and the check itself still succeeds.
TEST(CheckForUpdate, ChecksumSources) {
  struct Case {
    const char* name;
    bool sumsAsset;
    std::string sumsURL;
    std::string body;
    std::string want;
  } cases[] = {
      {"notes only", false, "", "Fixes.\n\n" + kDigest + "  quorlant_1.2.4_linux_amd64.tar.gz",
       kDigest},
      {"neither", false, "", "Fixes.", ""},
      {"checksum file off the machine over http", true, "127.0.0.2", "", ""},
      {"checksum file on loopback", true, "", "", kDigest},
      {"checksum file missing, notes", true, "http://127.0.0.1:1/SHA256SUMS",
       "sha256: x\n" + kDigestUpper + "  quorlant_1.2.4_linux_amd64.tar.gz", kDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReleases r;
    r.sums = kDigest + "  quorlant_1.2.4_linux_amd64.tar.gz\n";
    // "127.0.0.2" reaches the fake as well, but over http off the loopback name.
    std::string sumsURL =
        c.sumsURL == "127.0.0.2" ? r.fake.url("/dl/SHA256SUMS", "127.0.0.2") : c.sumsURL;
    r.Publish("1.2.4", c.body, c.sumsAsset, sumsURL);
    auto info = r.Check("1.2.3", true);
    ASSERT_TRUE(info.ok()) << info.error().message();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->Checksum, c.want);
  }
}

TEST(CheckForUpdate, UpToDateAndFailures) {
  FakeReleases r;
  r.Publish("1.2.3", "", false);
  // The tag "1.2.3" and the running "v1.2.3" count as the same version, so the answer is null, not
  // an error.
  auto info = r.Check("v1.2.3", true);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->has_value());

  r.Publish("1.2.4", "", false);
  CheckOptions other;
  other.releaseURL = r.fake.url();
  other.os = "plan9";
  other.arch = "mips";
  // A platform with no archive in the release is an error rather than a null answer.
  info = CheckForUpdate("1.2.3", true, r.dir.path(), other);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "no release asset for plan9/mips");

  r.status = 404;
  info = r.Check("1.2.3", true);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "check for updates: release API returned 404 Not Found");

  r.status = 200;
  // A numeric tag_name cannot be read as a release; only the error's prefix is pinned.
  r.release = R"({"tag_name": 5})";
  info = r.Check("1.2.3", true);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message().rfind("check for updates: ", 0), 0u);

  CheckOptions plain;
  // A non-loopback http release service is refused; the message must mention "only https".
  plain.releaseURL = "http://releases.example.invalid";
  info = CheckForUpdate("1.2.3", true, r.dir.path(), plain);
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().message().find("only https"), std::string::npos) << info.error().message();
}

TEST(CheckForUpdate, DevelopmentBuildsAndTheCache) {
  FakeReleases r;
  r.Publish("v1.2.4", "", false);

  // A development build is offered any release; the next check within 15
  // minutes answers from the cache with the versions only.
  auto info = r.Check("v1.3.0-2-gabc1234", false);
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_TRUE((*info)->IsDevBuild);
  EXPECT_FALSE((*info)->NeedsRefetch());
  // One request so far; the repeat below must come from the cache, hence the unchanged count.
  EXPECT_EQ(r.releaseRequests.load(), 1);
  info = r.Check("v1.3.0-2-gabc1234", false);
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_TRUE((*info)->NeedsRefetch());
  EXPECT_EQ((*info)->LatestVersion, "v1.2.4");
  EXPECT_TRUE((*info)->DownloadURL.empty());
  EXPECT_EQ(r.releaseRequests.load(), 1);

  // A release build trusts a young cache that names nothing newer...
  info = r.Check("1.2.4", false);
  // The cache left by the development run names v1.2.4, equal to this build, so no request is
  // made.
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->has_value());
  EXPECT_EQ(r.releaseRequests.load(), 1);
  // ...but fetches again for the download data of a newer one.
  info = r.Check("1.2.3", false);
  ASSERT_TRUE(info.ok() && info->has_value());
  // The cached record holds no download data, so a newer release costs a second request.
  EXPECT_EQ(r.releaseRequests.load(), 2);

  // An old or damaged cache answers nothing.
  const std::string cache = r.dir.path() + "/data/update_check.json";
  // An expired timestamp, truncated JSON and an empty file each cost one request, taking the count
  // from 2 to 5.
  for (const char* text : {R"({"checked_at":"2020-01-01T00:00:00+02:00","version":"v1.2.4"})",
                           "{\"checked_at\": 1", ""}) {
    std::ofstream(cache, std::ios::trunc) << text;
    info = r.Check("1.2.4", false);
    ASSERT_TRUE(info.ok());
  }
  EXPECT_EQ(r.releaseRequests.load(), 5);
  // A development cache of 20 minutes ago is too old as well.
  auto twentyAgo = util::Time::Now().Add(-std::chrono::minutes(20)).FormatRFC3339Nano();
  std::ofstream(cache, std::ios::trunc)
      << R"({"checked_at":")" + twentyAgo + R"(","version":"v1"})";
  info = r.Check("dev", false);
  ASSERT_TRUE(info.ok() && info->has_value());
  // A fresh fetch, not a cache hit, so the record is complete.
  EXPECT_FALSE((*info)->NeedsRefetch());
  EXPECT_EQ(r.releaseRequests.load(), 6);
}

TEST(ExtractChecksum, ChecksumToolLines) {
  const std::string name = "quorlant_1.0.0_linux_amd64.tar.gz";
  const std::string d1(64, 'b'), d2(64, 'c');
  // Cases: the two-space form; leading blanks, a tab, "*", trailing blanks and CR around an
  // upper-case digest; a matching line whose first field is not hex, passed over for a later valid
  // one; names that only start with or differ from the asset's; a "sha256:" prefix on a
  // 66-character hex run, where the first 64 characters are expected; and the name before the
  // digest, which yields nothing.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {d1 + "  " + name, d1},
      {"  " + std::string(64, 'B') + "\t*" + name + "  \r", d1},
      {"xyz " + name + "\n" + d2 + " " + name,
       d2},  // a matching line without a digest is passed over
      {d1 + "  " + name + ".sig\n" + d1 + " other", ""},
      {"sha256:" + d1 + "ff " + name, d1},
      {name + " " + d1, ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractChecksum(c.text, name), c.want) << c.text;
}

// 1048575 bytes stays in KB because 1048575 / 1048576 is 0, and 1023.99... KB prints as "1024.0";
// 5368709120 is five times 1024 cubed.
TEST(FormatSize, UnitsByIntegerDivision) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {5368709120, "5.0 GB"}};
  for (const Case& c : cases) EXPECT_EQ(FormatSize(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace quorlant::update
