/*
 * Tests the server's instance bookkeeping in a data directory: state files named
 * server.<port>.json holding pid, port, host, version and the process start time, startup locks
 * named server.starting.<pid>, and the wait for a starting server. The helpers build the
 * conditions a reader must judge: a reaped child's PID for a dead owner, a bound listener for a
 * live port, a just-freed port, and state JSON with a chosen start time. Each test works in its
 * own TempDir. It checks both what a call answers and which files that call kept or deleted.
 */
#include "server/instance.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/http_server.h"
#include "platform/fs_testing.h"
#include "server/test_support.h"

namespace quorlant::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data directory with the checks these tests make on its files.
class TempDir {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_ / name; }
  bool has(const std::string& name) const { return fs::exists(file(name)); }
  void write(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next call reads it.
    std::ofstream(file(name)) << content;
  }

 private:
  platform::testing::TempDir dir_;
};

// A process ID that names no process: a reaped child's.
int DeadPID() {
  // The child exits at once and waitpid reaps it, so the returned PID names no process unless the
  // system hands it out again.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// A listening socket on 127.0.0.1; closed when dropped.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    // Port 0 lets the kernel pick a free port, and getsockname reads back the one it chose.
    auto r = OpenListener("127.0.0.1", 0);
    fd = *r;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A port with nothing listening on it.
int ClosedPort() {
  // The listener is closed on return, so the port was bound a moment ago and has nothing listening
  // on it now.
  Listener l;
  return l.port;
}

// Keys are inserted in the order the first test expects WriteStateFile to write them; ordered_json
// keeps that order, and dump() adds no line break.
std::string StateJSON(int pid, int port, const std::string& host, const std::string& started) {
  nlohmann::ordered_json j;
  j["pid"] = pid;
  j["port"] = port;
  j["host"] = host;
  j["version"] = "1.0.0";
  j["started_at"] = started;
  return j.dump();
}

// A file carrying this value looks as if the running test process wrote it; a shift moves the
// recorded start by that much.
std::string OwnStart(util::Duration shift = util::Duration::zero()) {
  return formatLocalRFC3339Nano(processStartTime(getpid())->Add(shift));
}

TEST(StateFile, WrittenFoundAndRemoved) {
  TempDir dir;
  Listener live;
  // The file is named by the port, in the data directory passed in.
  auto path = WriteStateFile(dir.path(), "127.0.0.1", live.port, "1.2.3");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, dir.file("server." + std::to_string(live.port) + ".json"));

  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.back(), '}') << "no line break after the JSON";
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ordered_json iterates in file order, so this checks the order of the keys as written, not just
  // which keys are present.
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "host", "version", "started_at"}));
  EXPECT_EQ(j["pid"], getpid());
  auto started = util::Time::ParseRFC3339(j["started_at"].get<std::string>());
  ASSERT_TRUE(started);
  // The recorded start must lie within 5 ms of the start that processStartTime reports for this
  // PID.
  EXPECT_LT(std::chrono::abs(started->Sub(*processStartTime(getpid()))), 5ms)
      << "the process start time, not the write time";
  // Private whatever the umask, also when it replaces a wider file.
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is widened to 0644 and written again; its mode must come back as 0600, so a rewrite
  // does not keep the old file's mode.
  ASSERT_EQ(chmod(path->c_str(), 0644), 0);
  ASSERT_TRUE(WriteStateFile(dir.path(), "127.0.0.1", live.port, "1.2.3").ok());
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The listener answers on the recorded port, so this counts as a reachable server.
  auto found = FindRunningServer(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Port, live.port);
  EXPECT_EQ(found->Version, "1.2.3");
  EXPECT_TRUE(IsServerActive(dir.path()));

  RemoveStateFile(dir.path(), live.port);
  EXPECT_FALSE(dir.has("server." + std::to_string(live.port) + ".json"));
  RemoveStateFile(dir.path(), live.port);  // already gone: no complaint
  EXPECT_FALSE(FindRunningServer(dir.path()));
  EXPECT_FALSE(IsServerActive(dir.path()));

  // The parent folder does not exist, so the write fails; rfind at position 0 checks that the
  // message starts with the prefix.
  auto bad = WriteStateFile(dir.file("missing/dir"), "127.0.0.1", 1, "v");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("writing state file: ", 0), 0u);
}

TEST(StateFile, DeadProcessesAreDeletedByEveryReader) {
  TempDir dir;
  // Each round writes the same file for a dead PID, and a different reader must delete it on its
  // own: round 0 FindRunningServer, round 1 IsServerActive, round 2 hasLiveStateFile.
  const int dead = DeadPID();
  for (int round = 0; round < 3; round++) {
    dir.write("server.4000.json", StateJSON(dead, 4000, "127.0.0.1", OwnStart()));
    if (round == 0) {
      EXPECT_FALSE(FindRunningServer(dir.path()));
    }
    if (round == 1) {
      EXPECT_FALSE(IsServerActive(dir.path()));
    }
    if (round == 2) {
      EXPECT_FALSE(hasLiveStateFile(dir.path()));
    }
    EXPECT_FALSE(dir.has("server.4000.json")) << "round " << round;
  }
}

TEST(StateFile, LiveProcessWithClosedPort) {
  TempDir dir;
  // The owner (this process) is alive, but nothing listens on the port.
  const int port = ClosedPort();
  const std::string name = "server." + std::to_string(port) + ".json";
  dir.write(name, StateJSON(getpid(), port, "127.0.0.1", OwnStart()));
  // FindRunningServer needs a reachable port, while IsServerActive needs only a live owner, so the
  // two calls disagree here and the file stays.
  EXPECT_FALSE(FindRunningServer(dir.path()));
  EXPECT_TRUE(dir.has(name)) << "kept: its process lives";
  EXPECT_TRUE(IsServerActive(dir.path()));
}

TEST(StateFile, ReusedProcessIDs) {
  struct Case {
    const char* what;
    std::string started;
    bool live;
  };
  // The boot time is used to build a start time that this process cannot have.
  auto boot = systemBootTime();
  ASSERT_TRUE(boot.ok());
  // An offset of 119 s either side is still accepted and 121 s is not, so the tolerance lies
  // between them. A start before the last boot rules the process out. Text that does not parse is
  // taken as live. The second check in the loop expects a rejected file to be deleted and a live
  // one kept.
  const std::vector<Case> cases = {
      {"start time matches", OwnStart(), true},
      {"start differs by 119 s", OwnStart(119s), true},
      {"start differs by -119 s", OwnStart(-119s), true},
      {"start differs by 121 s", OwnStart(121s), false},
      {"start differs by -121 s", OwnStart(-121s), false},
      {"written before the last boot", formatLocalRFC3339Nano(boot->Add(-1h)), false},
      {"unparsable start counts as live", "yesterday", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("server.4000.json", StateJSON(getpid(), 4000, "127.0.0.1", c.started));
    EXPECT_EQ(IsServerActive(dir.path()), c.live) << c.what;
    EXPECT_EQ(dir.has("server.4000.json"), c.live) << c.what;
  }
}

TEST(StateFile, CorruptFilesAreSkippedAndKept) {
  TempDir dir;
  dir.write("server.1.json", "{not json");
  // A pid given as a string makes the file unusable, yet the file must stay.
  dir.write("server.2.json", R"({"pid":"12","port":2})");
  dir.write("server.starting.x", "abc");
  EXPECT_FALSE(FindRunningServer(dir.path()));
  EXPECT_FALSE(IsServerActive(dir.path()));
  EXPECT_TRUE(dir.has("server.1.json"));
  EXPECT_TRUE(dir.has("server.2.json"));
  EXPECT_TRUE(dir.has("server.starting.x")) << "a lock without a number stays";
  // A data directory that does not exist means no server, not an error.
  EXPECT_FALSE(IsServerActive("/nonexistent/quorlant-dir"));
}

TEST(StateFile, WildcardHostsAreProbedOnLoopback) {
  EXPECT_EQ(probeHostForDial("0.0.0.0", 3815), "127.0.0.1:3815");
  EXPECT_EQ(probeHostForDial("::", 3815), "[::1]:3815");
  EXPECT_EQ(probeHostForDial("", 3815), "127.0.0.1:3815");
  EXPECT_EQ(probeHostForDial("192.168.1.20", 80), "192.168.1.20:80");

  TempDir dir;
  Listener live;
  dir.write("server." + std::to_string(live.port) + ".json",
            StateJSON(getpid(), live.port, "0.0.0.0", OwnStart()));
  auto found = FindRunningServer(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Host, "0.0.0.0");
}

TEST(StateFile, FirstFileNameWins) {
  TempDir dir;
  Listener a, b;
  for (const Listener* l : {&a, &b}) {
    dir.write("server." + std::to_string(l->port) + ".json",
              StateJSON(getpid(), l->port, "127.0.0.1", OwnStart()));
  }
  const std::string name_a = "server." + std::to_string(a.port) + ".json";
  const std::string name_b = "server." + std::to_string(b.port) + ".json";
  // The kernel picks both ports, so the expected winner is computed with the same text comparison
  // the reader is expected to use.
  const int first = name_a < name_b ? a.port : b.port;  // "server.10000.json" < "server.3815.json"
  auto found = FindRunningServer(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Port, first);
}

TEST(StartupLock, WrittenCheckedAndRemoved) {
  TempDir dir;
  // A lock is named by the writer's PID and holds that PID as text.
  const std::string own = "server.starting." + std::to_string(getpid());
  EXPECT_FALSE(IsStartupLocked(dir.path()));
  WriteStartupLock(dir.path());
  ASSERT_TRUE(dir.has(own));
  // No temporary file may remain once WriteStartupLock returns.
  EXPECT_FALSE(dir.has(own + ".tmp"));
  std::ifstream in(dir.file(own));
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::to_string(getpid()));
  EXPECT_TRUE(IsStartupLocked(dir.path()));
  // A live startup lock alone makes the instance count as active, even with no state file.
  EXPECT_TRUE(IsServerActive(dir.path()));
  RemoveStartupLock(dir.path());
  EXPECT_FALSE(dir.has(own));
  EXPECT_FALSE(IsStartupLocked(dir.path()));

  const int dead = DeadPID();
  dir.write("server.starting." + std::to_string(dead), std::to_string(dead));
  // A .tmp lock holding a negative number must also be removed by IsStartupLocked, as the last
  // check shows.
  dir.write("server.starting.1.tmp", "-5");
  EXPECT_FALSE(IsStartupLocked(dir.path()));
  EXPECT_FALSE(dir.has("server.starting." + std::to_string(dead))) << "a dead lock is deleted";
  EXPECT_FALSE(dir.has("server.starting.1.tmp"));
}

TEST(WaitForStartup, GivesUpAtOnceWhenNothingStarts) {
  TempDir dir;
  const auto t0 = std::chrono::steady_clock::now();
  // With no lock and no state file there is nothing to wait for, so the call must return long
  // before its 30 s limit.
  EXPECT_FALSE(WaitForStartup(dir.path(), 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "did not wait for the limit";
}

TEST(WaitForStartup, PollsWhileALockLivesUntilTheLimit) {
  TempDir dir;
  WriteStartupLock(dir.path());
  const auto t0 = std::chrono::steady_clock::now();
  // The lock belongs to this live process, so polling goes on until the full 600 ms have passed.
  EXPECT_FALSE(WaitForStartup(dir.path(), 600ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  RemoveStartupLock(dir.path());
}

TEST(WaitForStartup, SeesTheServerOnceItListens) {
  TempDir dir;
  WriteStartupLock(dir.path());
  Listener live;
  // After 300 ms the thread writes the state file for the live listener and only then drops the
  // lock; WaitForStartup must report the server before its limit.
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(WriteStateFile(dir.path(), "127.0.0.1", live.port, "1").ok());
    RemoveStartupLock(dir.path());
  });
  EXPECT_TRUE(WaitForStartup(dir.path(), 30s));
  starter.join();
}

TEST(LocalTimeText, OffsetAndFraction) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // A fixed zone makes the local-time text predictable; the saved TZ is restored at the end of the
  // test.
  setenv("TZ", "UTC", 1);
  tzset();
  // In UTC the offset prints as Z, and 120000000 ns prints as .12, with trailing zeros dropped.
  EXPECT_EQ(formatLocalRFC3339Nano(util::Time::FromUnix(1700000000, 120000000)),
            "2023-11-14T22:13:20.12Z");
  setenv("TZ", "CET-1", 1);  // one hour east of UTC
  tzset();
  // A whole second prints no fraction, and the offset is written as +01:00.
  EXPECT_EQ(formatLocalRFC3339Nano(util::Time::FromUnix(1700000000, 0)),
            "2023-11-14T23:13:20+01:00");
  // Parsing the text with its offset gives back the same instant.
  auto back = util::Time::ParseRFC3339("2023-11-14T23:13:20+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, util::Time::FromUnix(1700000000, 0));
  // Restoring TZ, or unsetting it when it was unset, keeps the zone from leaking into later tests.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace quorlant::server
