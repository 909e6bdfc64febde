/*
 * Runs `quorlant import` as a child process with TMPDIR pointing into the world. Each test then
 * checks the exit status and standard error text. It also checks that the temporary folder is
 * empty again and how many sessions the archive database holds per agent. The World persists
 * across the cases within one test, so later runs see what earlier runs stored.
 */
#include "quorlant/import_command.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/db.h"
#include "importer/zip_testing.h"
#include "quorlant/test_support.h"
#include "util/strings.h"

namespace quorlant::cmd {
namespace {

using importer::testing::ClaudeAIExport;
using importer::testing::WriteZip;
using nlohmann::json;
using testing::World;
namespace fs = std::filesystem;

// The status stays -1 when the child gives no exit status within the limit.
struct RunResult {
  int status = -1;
  std::string err;
};

// Runs `quorlant import` with its temporary directory inside the world, so
// that what it leaves unpacked can be seen.
class ImportCommand : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp()); }
  std::string tmp() const { return w.root() + "/tmp"; }
  RunResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"import"};
    all.insert(all.end(), args.begin(), args.end());
    // An unpacked export lands under tmp(), where TmpEmpty can see anything left behind.
    auto child = w.Run(all, {{"TMPDIR", tmp()}});
    RunResult r;
    if (auto st = child->Wait(testing::kStartLimit)) r.status = *st;
    r.err = child->Stderr();
    return r;
  }
  bool TmpEmpty() const { return fs::is_empty(tmp()); }
  // Opens the archive database directly. It returns -1 when the database cannot be opened or
  // queried, and 0 when no agent has the given name.
  int Sessions(const std::string& agent) {
    auto opened = db::DB::Open(w.dataDir() + "/sessions.db");
    if (!opened.ok()) return -1;
    auto agents = (*opened)->GetAgents(util::Context::Background(), false, false);
    if (!agents.ok()) return -1;
    for (const auto& a : *agents) {
      if (a.Name == agent) return a.SessionCount;
    }
    return 0;
  }
  World w;
};

TEST_F(ImportCommand, ChatGPTZipWithImage) {
  json user = {
      {"author", {{"role", "user"}}},
      {"content",
       {{"content_type", "multimodal_text"},
        {"parts",
         {{{"content_type", "image_asset_pointer"}, {"asset_pointer", "file-service://file-pic"}},
          "see"}}}}};
  json conv = {{"conversation_id", "c1"},
               {"current_node", "a"},
               {"mapping", {{"a", {{"parent", nullptr}, {"message", user}}}}}};
  // As exported, and re-packed with the export inside a folder.
  for (const std::string folder : {"", "chatgpt-export/"}) {
    SCOPED_TRACE(folder);
    // The name keeps an upper-case ".ZIP", so the extension is matched without regard to case. It
    // differs per pass: "" gives Export0.ZIP and "chatgpt-export/" (15 characters) gives
    // Export15.ZIP.
    const std::string zip = w.root() + "/Export" + std::to_string(folder.size()) + ".ZIP";
    WriteZip(zip, {{folder + "conversations.json", json::array({conv}).dump()},
                   {folder + "file-pic.gif", "GIF89a"}});
    RunResult r = Run({"--type", "chatgpt", zip});
    EXPECT_EQ(r.status, 0) << r.err;
    // The second pass re-imports conversation c1, which the first pass stored in the same World,
    // so it is reported as skipped, not new.
    EXPECT_NE(r.err.find(folder.empty() ? "\rDone: 1 processed (1 new)\n"
                                        : "\rDone: 1 processed (1 skipped)\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(TmpEmpty());
    EXPECT_EQ(Sessions("chatgpt"), 1);
    int images = 0;
    // After both passes the assets folder holds exactly one .gif, so re-importing the image added
    // no second copy.
    for (const auto& e : fs::directory_iterator(w.dataDir() + "/assets")) {
      images += e.path().extension() == ".gif";
    }
    EXPECT_EQ(images, 1);
  }
}

// The first run names the conversations file itself. The second names a folder that holds it one
// level down, in inner/. The second run also uses the single-dash "-type=" flag form.
TEST_F(ImportCommand, ClaudeAIFileThenFolderSkips) {
  const std::string dir = w.root() + "/export";
  fs::create_directories(dir + "/inner");
  std::ofstream(dir + "/inner/conversations.json") << ClaudeAIExport(2);
  RunResult first = Run({"--type", "claude-ai", dir + "/inner/conversations.json"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Rebuilding search index..."), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("Done: 2 processed (2 new)"), std::string::npos) << first.err;
  RunResult second = Run({"-type=claude-ai", dir});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("Done: 2 processed (2 skipped)\n"), std::string::npos) << second.err;
}

TEST_F(ImportCommand, FailuresLeaveNothingUnpacked) {
  const std::string cut = ClaudeAIExport(3);
  const std::string zip = w.root() + "/cut.zip";
  // Dropping the last 8 characters cuts the JSON array short, so reading it fails with "input
  // truncated".
  WriteZip(zip, {{"conversations.json", cut.substr(0, cut.size() - 8)}});
  const std::string none = w.root() + "/none.zip";
  WriteZip(none, {{"chat.html", "<html></html>"}});
  const std::string evil = w.root() + "/evil.zip";
  // One entry's name climbs out of the extraction folder with "../".
  WriteZip(evil, {{"conversations.json", "[]"}, {"../evil", "x"}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--type", "claude-ai", zip}, "Import failed: reading array: input truncated"},
      {{"--type", "chatgpt", zip}, "/conversations.json: reading array: input truncated"},
      {{"--type", "gemini", zip}, "Unknown import type: gemini (use claude-ai or chatgpt)"},
      {{"--type", "chatgpt", evil}, "Error: extracting ../evil: illegal path in zip: ../evil"},
      {{"--type", "chatgpt", none}, "Import failed: no conversation files found in " + none + "\n"},
      {{"--type", "chatgpt", w.root() + "/missing.json"},
       "ChatGPT import requires a directory (extracted zip or export folder)"},
      {{"--type", "claude-ai", w.root() + "/missing.json"}, "Import failed: cannot access "},
      {{"--type", "chatgpt"}, "usage: quorlant import --type <type> <path>\n"},
      {{zip}, "  <path>   .zip file, directory, or .json (claude-ai only)\n"},
  };
  // Every case, including the usage errors, must exit 1 and leave the temporary folder empty.
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(TmpEmpty()) << c.err;
  }
  // Shows that the "../evil" entry was never written into the world root.
  EXPECT_FALSE(fs::exists(w.root() + "/evil"));
}

// Ctrl-C in the middle of a large unpacked export: killed by the default
// action, the command would leave the whole export in the temporary folder.
TEST_F(ImportCommand, InterruptKeepsWhatWasStoredAndLeavesNothingUnpacked) {
  const std::string zip = w.root() + "/big.zip";
  // 20000 conversations keep the import running long enough for the signal to arrive mid-way.
  WriteZip(zip, {{"conversations.json", ClaudeAIExport(20000)}});
  auto child = w.Run({"import", "--type", "claude-ai", zip}, {{"TMPDIR", tmp()}});
  ASSERT_TRUE(child);
  const auto deadline = std::chrono::steady_clock::now() + testing::kStartLimit;
  // Waits, within the start limit, until the first progress line shows that importing has begun.
  while (child->Stderr().find("conversations processed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child->Signal(SIGINT);
  auto status = child->Wait(testing::kStartLimit);
  ASSERT_TRUE(status);
  const std::string err = child->Stderr();
  EXPECT_EQ(*status, 1) << err;
  EXPECT_NE(err.find("Import interrupted: the conversations counted above are stored"),
            std::string::npos)
      << err;
  EXPECT_TRUE(TmpEmpty());
  const int stored = Sessions("claude-ai");
  // Some but not all conversations were stored, so the interrupt landed mid-import.
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, 20000);
  // The summary names exactly what was stored.
  EXPECT_NE(err.find(util::Sprintf("\rDone: %d processed (%d new)\n", stored, stored)),
            std::string::npos)
      << err;
}

TEST(ImportSummary, Lines) {
  // With no counts there are no parentheses. In the second case, processed is 2+0+1=3, and errors
  // go on their own indented line.
  EXPECT_EQ(importSummary({}), "\rDone: 0 processed\n");
  EXPECT_EQ(importSummary({.Imported = 2, .Skipped = 1, .Errors = 3}),
            "\rDone: 3 processed (2 new, 1 skipped)\n  3 errors\n");
  EXPECT_EQ(importSummary({.Updated = 1}), "\rDone: 1 processed (1 updated)\n");
}

}  // namespace
}  // namespace quorlant::cmd
