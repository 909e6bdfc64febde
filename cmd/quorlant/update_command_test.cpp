// `quorlant update` run as a child process against a fake release service.
// The program runs from a hard link in a scratch folder, so the update
// replaces that copy and never the build's own file.
#include <gtest/gtest.h>

#include "platform/http_testing.h"
#include "quorlant/build_stamps.h"
#include "quorlant/test_support.h"
#include "update/archive_testing.h"
#include "update/check.h"
#include "update/install.h"

namespace quorlant::cmd {
namespace {

using config::testing::readFile;
using testing::World;

const char* kNewProgram = "#!/bin/sh\necho new\n";

// The first bytes of a file: enough to tell the little new program from
// the real one without reading all of the latter.
std::string head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(64, '\0');
  in.read(buf.data(), std::streamsize(buf.size()));
  buf.resize(size_t(in.gcount()));
  return buf;
}

// A release service whose latest release is `tag`, with the archive for
// this build's platform and its checksum file.
class FakeRelease {
 public:
  FakeRelease(const World& w, const std::string& tag) : fake_("0.0.0.0") {
    bare_ = tag[0] == 'v' ? tag.substr(1) : tag;
    assetName =
        "quorlant_" + bare_ + "_" + update::BuildOS() + "_" + update::BuildArch() + ".tar.gz";
    const std::string archive = w.root() + "/" + assetName;
    update::testing::WriteArchive(archive, {{"quorlant", kNewProgram}});
    bytes_ = readFile(archive);
    checksum = *update::hashFile(archive);
    tag_ = tag;
    archiveURL = fake_.url("/dl/" + assetName);
    fake_.server().Get("/api/latest", [this](const httplib::Request&, httplib::Response& w) {
      w.set_content(R"({"tag_name":")" + tag_ + R"(","body":"","assets":[{"name":")" + assetName +
                        R"(","size":)" + std::to_string(bytes_.size()) +
                        R"(,"browser_download_url":")" + archiveURL +
                        R"("},{"name":"SHA256SUMS","size":1,"browser_download_url":")" +
                        fake_.url("/dl/SHA256SUMS") + R"("}]})",
                    "application/json");
    });
    fake_.server().Get("/dl/SHA256SUMS", [this](const httplib::Request&, httplib::Response& w) {
      w.set_content(checksum + "  " + assetName + "\n", "text/plain");
    });
    fake_.server().Get("/dl/" + assetName, [this](const httplib::Request&, httplib::Response& w) {
      w.set_content(bytes_, "application/gzip");
    });
  }
  std::string url(const std::string& ip = "127.0.0.1") const { return fake_.url("", ip); }
  int64_t size() const { return int64_t(bytes_.size()); }

  std::string assetName, checksum, archiveURL;

 private:
  platform::testing::FakeServer fake_;
  std::string bare_, tag_, bytes_;
};

// The program under a hard link of its own in a scratch folder.
struct Installed {
  explicit Installed(const World& w) : dir(w.root() + "/install"), program(dir + "/quorlant") {
    World::mkdirs(dir);
    std::filesystem::create_hard_link(testing::programPath(), program);
  }
  bool Replaced() const { return head(program) == kNewProgram; }
  std::string dir, program;
};

using testing::Finished;

// Runs the installed program with `input` on its standard input (an empty
// one is closed at once).
Finished run(const World& w, const Installed& inst, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& input = "") {
  std::vector<std::string> argv = {"/bin/sh", "-c", "printf '%s' \"$INPUT\" | exec \"$@\"", "sh",
                                   inst.program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto e = env;
  e["INPUT"] = input;
  return testing::RunToEnd(argv, w.Env(e));
}

TEST(UpdateCommand, InstallsAVerifiedRelease) {
  World w;
  FakeRelease rel(w, "v99.0.0");
  Installed inst(w);
  const std::map<std::string, std::string> env = {{"QUORLANT_RELEASE_URL", rel.url() + "/"}};
  const std::string offer =
      "Update available: " + Version() + " -> v99.0.0 (" + update::FormatSize(rel.size()) + ")\n";

  Finished check = run(w, inst, {"update", "-check"}, env);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, offer);

  // Answers other than yes install nothing, whatever the case.
  for (const char* answer : {"n\n", "", "maybe\n"}) {
    Finished o = run(w, inst, {"update"}, env, answer);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, offer + "Install update? [y/N] Update cancelled.\n") << answer;
    EXPECT_FALSE(inst.Replaced());
  }

  Finished o = run(w, inst, {"update"}, env, "  YES \n");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string prefix = offer + "Install update? [y/N] Downloading " + rel.assetName + "...\n";
  EXPECT_EQ(o.out.substr(0, prefix.size()), prefix) << o.out;
  const std::string total = update::FormatSize(rel.size());
  EXPECT_NE(o.out.find("\r  " + total + " / " + total +
                       " (100%)\nVerifying and installing...\nUpdate complete.\n"),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(inst.Replaced());
  EXPECT_EQ(testing::fileMode(inst.program), 0755u);
  EXPECT_FALSE(testing::exists(inst.program + ".old"));
  EXPECT_NE(head(testing::programPath()), kNewProgram) << "the build's own file is untouched";
  EXPECT_EQ(testing::fileMode(w.dataDir() + "/update_check.json"), 0600u);
}

TEST(UpdateCommand, RefusesWhatCannotBeVerified) {
  struct Case {
    const char* name;
    std::string sums;  // "" keeps the published checksum file
    bool offMachine;   // the service is reached by an address off the loopback name
    std::string err;
  };
  const std::vector<Case> cases = {
      {"wrong checksum", std::string(64, '0'), false,
       "update failed: checksum mismatch: expected 0000"},
      {"plain http off the machine", "", true,
       "checking for updates: check for updates: refusing http://127.0.0.2:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    FakeRelease rel(w, "v99.0.0");
    if (!c.sums.empty()) rel.checksum = c.sums;
    Installed inst(w);
    Finished o = run(w, inst, {"update", "-yes"},
                     {{"QUORLANT_RELEASE_URL", rel.url(c.offMachine ? "127.0.0.2" : "127.0.0.1")}});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_FALSE(inst.Replaced());
  }
}

TEST(UpdateCommand, UpToDateAndFlags) {
  World w;
  FakeRelease rel(w, Version());
  Installed inst(w);
  const std::map<std::string, std::string> env = {{"QUORLANT_RELEASE_URL", rel.url()}};
  Finished o = run(w, inst, {"update"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "quorlant " + Version() + " is up to date.\n");

  o = run(w, inst, {"update", "-h"}, env);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err.rfind("Usage: quorlant update [flags]\n\nFlags:\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("Force check (ignore cache)"), std::string::npos);
  o = run(w, inst, {"update", "-now"}, env);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("flag provided but not defined: -now\nUsage: quorlant update", 0), 0u)
      << o.err;

  o = run(w, inst, {"update", "-force"}, {{"QUORLANT_RELEASE_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("checking for updates: check for updates: "), std::string::npos) << o.err;
}

}  // namespace
}  // namespace quorlant::cmd
