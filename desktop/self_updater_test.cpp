/*
 * Exercises the self-updater end to end against a loopback release host that serves a manifest and
 * a package signed with a test key. The fixture creates an install folder holding old copies of
 * both programs, and each test checks both the returned results and what is left in that folder,
 * including that no staging folder remains. The tests cover a full signed update, a table of
 * manifest answers, configurations that must be refused, releases that must install nothing, and
 * the check flow turning down a package signed with a different key.
 */
#include "self_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "minisign_testing.h"
#include "platform/fs_testing.h"
#include "test_http_server.h"
#include "update/archive_testing.h"
#include "update_check.h"

namespace quorlant::desktop {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDir;
using testing::TestSigningKey;

// The archive is read back into memory and the file is deleted, so tests hand the updater bytes
// just as Download would.
std::string MakePackage(const TempDir& dir, const std::vector<update::testing::Entry>& entries) {
  std::string path = dir / "made.tar.gz";
  update::testing::WriteArchive(path, entries);
  std::string bytes = ReadFile(path);
  std::filesystem::remove(path);
  return bytes;
}

// A release endpoint on loopback: the manifest at /api/desktop/latest and
// the package at /download/release.tar.gz.
class FakeReleaseHost {
 public:
  // The handler runs on the server's own thread while the test thread calls Set, so the answers
  // map is guarded by the mutex. Any path without a configured answer gets a 404.
  FakeReleaseHost()
      : server_([this](const std::string& request) {
          std::lock_guard lock(mu_);
          auto it = answers_.find(TestHttpServer::RequestPath(request));
          return it != answers_.end() ? it->second
                                      : TestHttpServer::Answer("404 Not Found", "missing");
        }) {}

  void Set(const std::string& path, std::string answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // Publishes `package` as `version` with `signature` for linux-test.
  void Publish(const std::string& version, const std::string& package,
               const std::string& signature) {
    Set("/download/release.tar.gz",
        TestHttpServer::Answer("200 OK", package, "application/octet-stream"));
    // The manifest's url points back to this same host, so Download fetches the package that was
    // just published.
    Set("/api/desktop/latest",
        TestHttpServer::Answer(
            "200 OK", R"({"version":")" + version +
                          R"(","notes":"fixes","pub_date":"2026-12-01T00:00:00Z",)"
                          R"("platforms":{"linux-test":{"url":")" +
                          Url("/download/release.tar.gz") + R"(","signature":")" + signature +
                          R"("}}})"));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  TestHttpServer server_;
};

// Members are constructed in declaration order, so host_ and signer_ exist before Config reads
// them; SetUp seeds the old programs that the tests expect to be replaced or preserved.
class SelfUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::WriteFile(install_ / "quorlant-desktop", "old desktop");
    platform::testing::WriteFile(install_ / "quorlant", "old backend");
  }

  UpdaterConfig Config() const {
    UpdaterConfig config;
    config.endpoint = host_.Url("/api/desktop/latest");
    config.public_key = signer_.PublicKeyConfig();
    config.current_version = "0.9.0";
    config.install_dir = install_.path();
    config.platform = "linux-test";
    return config;
  }

  std::vector<std::string> InstallDirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(install_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir install_, scratch_;
  TestSigningKey signer_;
  FakeReleaseHost host_;
};

// The backend entry is packed with mode 0600, yet both files must end up 0755, because Install
// sets the mode itself rather than keeping the archive's.
TEST_F(SelfUpdaterTest, SignedReleaseIsFoundDownloadedAndSwappedIn) {
  std::string package = MakePackage(
      scratch_, {{"quorlant-desktop", "new desktop", 0644}, {"quorlant", "new backend", 0600}});
  host_.Publish("0.9.1", package, Base64Encode(signer_.Sign(package)));

  util::Result<std::unique_ptr<SelfUpdater>> updater = MakeSelfUpdater(Config());
  ASSERT_TRUE(updater.ok()) << updater.error().message();
  util::Result<std::optional<AvailableUpdate>> found = (*updater)->Check();
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.9.1");
  EXPECT_EQ((*found)->notes, "fixes");

  util::Result<std::string> bytes = (*updater)->Download(**found);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // Install returns an Error that is false on success, so ASSERT_FALSE means the installation
  // succeeded.
  ASSERT_FALSE((*updater)->Install(*bytes));
  EXPECT_EQ(ReadFile(install_ / "quorlant-desktop"), "new desktop");
  EXPECT_EQ(ReadFile(install_ / "quorlant"), "new backend");
  for (const char* name : {"quorlant-desktop", "quorlant"}) {
    struct stat st {};
    ASSERT_EQ(::stat((install_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
  // The staging folder is gone.
  EXPECT_EQ(InstallDirEntries(), (std::vector<std::string>{"quorlant", "quorlant-desktop"}));
}

// One updater serves every case; between cases only the host's answer changes, so each Check sees
// a fresh manifest.
TEST_F(SelfUpdaterTest, ManifestAnswersTable) {
  const std::string sig = Base64Encode(signer_.Sign("x"));
  auto manifest = [&](const std::string& body) { return TestHttpServer::Answer("200 OK", body); };
  const std::string entry =
      R"("platforms":{"linux-test":{"url":"http://127.0.0.1:1/p","signature":")" + sig + R"("}})";
  struct Case {
    const char* name;
    std::string answer;
    bool error;
    std::optional<std::string> offered;
  };
  // According to this table, "v0.10.0" counts as newer than 0.9.0, while "0.9.0-rc1", a prerelease
  // of the current version, is not offered.
  const Case cases[] = {
      {"no release (204)", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false, {}},
      {"same version", manifest(R"({"version":"0.9.0",)" + entry + "}"), false, {}},
      {"older version", manifest(R"({"version":"0.8.9",)" + entry + "}"), false, {}},
      {"newer with v prefix", manifest(R"({"version":"v0.10.0",)" + entry + "}"), false, "v0.10.0"},
      {"prerelease of the current version",
       manifest(R"({"version":"0.9.0-rc1",)" + entry + "}"),
       false,
       {}},
      {"other platform only",
       manifest(
           R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"),
       true,
       {}},
      {"entry without signature",
       manifest(R"({"version":"1.0.0","platforms":{"linux-test":{"url":"u"}}})"),
       true,
       {}},
      {"no version", manifest(R"({"platforms":{}})"), true, {}},
      {"not JSON", manifest("<html>"), true, {}},
      {"server error", TestHttpServer::Answer("500 Internal Server Error", "{}"), true, {}},
  };
  util::Result<std::unique_ptr<SelfUpdater>> updater = MakeSelfUpdater(Config());
  ASSERT_TRUE(updater.ok());
  for (const Case& c : cases) {
    host_.Set("/api/desktop/latest", c.answer);
    util::Result<std::optional<AvailableUpdate>> found = (*updater)->Check();
    EXPECT_EQ(!found.ok(), c.error) << c.name;
    // Cases expected to fail stop once the error has been checked; for the rest, both whether an
    // offer exists and its version must match.
    if (!found.ok() || c.error) continue;
    EXPECT_EQ(found->has_value(), c.offered.has_value()) << c.name;
    if (found->has_value() && c.offered) {
      EXPECT_EQ((*found)->version, *c.offered) << c.name;
    }
  }
}

// Each case changes one field of an otherwise valid configuration, so a refusal can be traced to
// that single field.
TEST_F(SelfUpdaterTest, UpdaterRefusesConfigurationsItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(UpdaterConfig&)> change;
  };
  const Case cases[] = {
      {"no public key", [](UpdaterConfig& c) { c.public_key.clear(); }},
      {"unreadable public key", [](UpdaterConfig& c) { c.public_key = "not a key"; }},
      {"plain http off the machine",
       [](UpdaterConfig& c) { c.endpoint = "http://example.com/api/desktop/latest"; }},
      {"no install folder", [](UpdaterConfig& c) { c.install_dir.clear(); }},
  };
  for (const Case& c : cases) {
    UpdaterConfig config = Config();
    c.change(config);
    EXPECT_FALSE(MakeSelfUpdater(config).ok()) << c.name;
  }
}

// A package holding only the backend fails the shell check, and bytes that are not an archive fail
// to unpack; neither changes an installed file, and neither leaves the staging folder behind.
TEST_F(SelfUpdaterTest, ReleaseWithoutTheShellInstallsNothing) {
  util::Result<std::unique_ptr<SelfUpdater>> updater = MakeSelfUpdater(Config());
  ASSERT_TRUE(updater.ok());
  std::string backend_only = MakePackage(scratch_, {{"quorlant", "new backend"}});
  EXPECT_TRUE((*updater)->Install(backend_only));
  EXPECT_TRUE((*updater)->Install("not an archive"));
  EXPECT_EQ(ReadFile(install_ / "quorlant"), "old backend");
  EXPECT_EQ(ReadFile(install_ / "quorlant-desktop"), "old desktop");
  EXPECT_EQ(InstallDirEntries(), (std::vector<std::string>{"quorlant", "quorlant-desktop"}));
}

// Records the dialogs and events of the check flow; questions are answered
// from a list.
class ScriptedUi : public UpdateUi {
 public:
  explicit ScriptedUi(std::vector<bool> answers) : answers_(std::move(answers)) {}
  void ShowInfo(std::string title, std::string text) override {
    events.push_back("info " + title + ": " + text);
  }
  std::future<bool> Confirm(std::string title, std::string text) override {
    events.push_back("ask " + title + ": " + text);
    std::promise<bool> p;
    p.set_value(next_ < answers_.size() && answers_[next_++]);
    return p.get_future();
  }
  void EmitRestart() override { events.push_back("emit restart"); }
  void Restart() override { events.push_back("restart"); }
  std::vector<std::string> events;

 private:
  std::vector<bool> answers_;
  size_t next_ = 0;
};

// The manifest and package are served correctly, but the signature comes from another key. The
// user agrees to the update, the signature check then fails, and only one failure dialog and one
// log line follow. The old shell stays in place and the active flag ends up false.
TEST_F(SelfUpdaterTest, SilentCheckRefusesAReleaseSignedWithAnotherKey) {
  std::string package = MakePackage(scratch_, {{"quorlant-desktop", "evil desktop"}});
  TestSigningKey intruder;
  host_.Publish("1.0.0", package, Base64Encode(intruder.Sign(package)));

  ScriptedUi ui({true, true});
  std::vector<std::string> log;
  std::atomic<bool> active{false};
  CheckForUpdates(
      ui, [&] { return MakeSelfUpdater(Config()); }, /*silent=*/true, active,
      [&](std::string_view line) { log.emplace_back(line); });

  EXPECT_EQ(ui.events,
            (std::vector<std::string>{
                "ask Update Available: Version 1.0.0 is available. Would you like to download and "
                "install it?",
                "info Update Failed: Failed to install the update. Please try downloading manually "
                "from the releases page."}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("[quorlant] update install failed: signature", 0), 0u) << log[0];
  EXPECT_EQ(ReadFile(install_ / "quorlant-desktop"), "old desktop");
  EXPECT_EQ(InstallDirEntries(), (std::vector<std::string>{"quorlant", "quorlant-desktop"}));
  EXPECT_FALSE(active.load());
}

}  // namespace
}  // namespace quorlant::desktop
