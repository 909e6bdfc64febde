// The data directory holds every transcript the archive has read: its files
// are private to their owner whatever the umask, and a directory that other
// users can read is pointed out at start.
#include <dirent.h>
#include <gtest/gtest.h>

#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using testing::Child;
using testing::World;

// Name and mode of every regular file in `dir`.
std::map<std::string, unsigned> fileModes(const std::string& dir) {
  std::map<std::string, unsigned> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string path = dir + "/" + e->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[e->d_name] = st.st_mode & 07777;
    }
    ::closedir(d);
  }
  return out;
}

// Every file the archive, the log and the running server leave, all 0600.
void expectPrivate(const std::map<std::string, unsigned>& modes,
                   const std::vector<std::string>& required, const std::string& when) {
  for (const std::string& name : required) EXPECT_TRUE(modes.count(name)) << when << ": no " << name;
  for (const auto& [name, mode] : modes) {
    EXPECT_EQ(mode, 0600u) << when << ": " << name << " has mode " << std::oct << mode;
  }
}

// Starts the program with umask 022, the usual default that makes new files
// readable by everyone.
std::unique_ptr<Child> runWithUmask022(const World& w, const std::vector<std::string>& args) {
  const mode_t old = ::umask(022);
  std::unique_ptr<Child> child = w.Run(args);
  ::umask(old);
  return child;
}

TEST(DataDir, EveryFileIsPrivateWhateverTheUmask) {
  World w;
  World::writeFile(w.claudeProject("-work-app") + "/alpha.jsonl",
                   testing::claudeTranscript("alpha", "explain main"));

  std::unique_ptr<Child> sync = runWithUmask022(w, {"sync"});
  ASSERT_EQ(sync->Wait(testing::kStartLimit), 0) << sync->Stderr();
  expectPrivate(fileModes(w.dataDir()), {"sessions.db", "sessions.db.lock", "debug.log"}, "sync");

  // A full resync builds a new file beside the archive and puts it in place.
  std::unique_ptr<Child> full = runWithUmask022(w, {"sync", "-full"});
  ASSERT_EQ(full->Wait(testing::kStartLimit), 0) << full->Stderr();
  expectPrivate(fileModes(w.dataDir()), {"sessions.db"}, "sync -full");

  // While a server runs: the write-ahead log, its index and the state file.
  const int port = testing::freePort();
  std::unique_ptr<Child> serve =
      runWithUmask022(w, {"serve", "-host", "127.0.0.1", "-port", std::to_string(port)});
  ASSERT_TRUE(serve->WaitStdoutContains("listening at http://", testing::kStartLimit))
      << serve->Stderr();
  const int listening = testing::readinessPort(serve->Stdout());
  expectPrivate(fileModes(w.dataDir()),
                {"sessions.db", "sessions.db-wal", "sessions.db-shm",
                 "server." + std::to_string(listening) + ".json"},
                "serve");
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(testing::kExitLimit), 0);
}

TEST(DataDir, ADirectoryOthersCanReadIsPointedOutAtStart) {
  struct Case {
    unsigned mode;
    bool warned;
  };
  for (const Case& c : {Case{0700, false}, Case{0755, true}, Case{0720, true}}) {
    World w;
    World::mkdirs(w.dataDir());
    ASSERT_EQ(::chmod(w.dataDir().c_str(), c.mode), 0);
    const std::string warning = util::Sprintf(
        "warning: data directory %s can be read or written by other users (mode %04o); "
        "restrict it with: chmod 700 %s\n",
        w.dataDir().c_str(), c.mode, w.dataDir().c_str());

    std::unique_ptr<Child> sync = w.Run({"sync"});
    ASSERT_EQ(sync->Wait(testing::kStartLimit), 0) << sync->Stderr();
    EXPECT_EQ(sync->Stderr().find(warning) != std::string::npos, c.warned)
        << std::oct << c.mode << ": " << sync->Stderr();
    // The user's own choice of mode is left alone.
    EXPECT_EQ(testing::fileMode(w.dataDir()), c.mode);

    if (c.mode == 0755) {
      std::unique_ptr<Child> serve =
          w.Run({"serve", "-host", "127.0.0.1", "-port", std::to_string(testing::freePort())});
      ASSERT_TRUE(serve->WaitStdoutContains("listening at http://", testing::kStartLimit))
          << serve->Stderr();
      serve->Signal(SIGTERM);
      EXPECT_EQ(serve->Wait(testing::kExitLimit), 0);
      EXPECT_NE(serve->Stderr().find(warning), std::string::npos) << serve->Stderr();
    }
  }
}

}  // namespace
}  // namespace quorlant::cmd
