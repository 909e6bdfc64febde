/*
 * Keeps the files in a data directory through which a serving process announces itself: a startup
 * lock holding its pid, then a JSON state file named after its port. Readers list the directory in
 * name order, decode each state file and delete those whose process is gone. Then they either
 * probe the recorded port (FindRunningServer) or compare the recorded start time with the boot
 * time and the process's real start time (hasLiveStateFile). Startup locks are judged only by
 * whether their pid is alive. WaitForStartup repeats FindRunningServer for as long as a lock
 * remains.
 */
#include "server/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "server/http_server.h"
#include "server/respond.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
// The allowed gap between the recorded start time and the real one; a larger gap means the pid now
// belongs to another process.
constexpr auto kStartTolerance = std::chrono::seconds(120);
constexpr auto kStartupPoll = std::chrono::milliseconds(250);

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // This avoids a doubled slash; an empty dir yields the bare name, which is relative to the
  // working directory.
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Entry names of a directory in name order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(d);
  // readdir order is unspecified, so the names are sorted to make "first" well defined. Sorting is
  // by text, so "server.10.json" comes before "server.9.json".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  // An empty file gives "", not nullopt; only a stream error fails.
  if (in.bad()) return std::nullopt;
  return buf.str();
}

bool IsStateFileName(const std::string& name) {
  return util::StartsWith(name, "server.") && util::EndsWith(name, ".json");
}

std::optional<StateFile> DecodeStateFile(const std::string& text) {
  // Passing false disables exceptions, so bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  StateFile sf;
  auto get_int = [&](const char* key, int* out) {
    auto it = j.find(key);
    // A missing or null key leaves the field at its default (0 or "").
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    const int64_t v = it->get<int64_t>();
    // A value outside int range, such as 2147483648, rejects the whole file instead of wrapping.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
  };
  auto get_str = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  // Any field of the wrong type makes the file undecodable, and such files are skipped by callers.
  if (!get_int("pid", &sf.PID) || !get_int("port", &sf.Port) || !get_str("host", &sf.Host) ||
      !get_str("version", &sf.Version) || !get_str("started_at", &sf.StartedAt)) {
    return std::nullopt;
  }
  return sf;
}

// Opens and closes a TCP connection to host:port within the limit.
bool Dial(const std::string& host, int port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The service is the numeric port, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    // A non-blocking socket makes connect return EINPROGRESS, which lets poll enforce the time
    // limit.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // One deadline covers every address getaddrinfo returns, so once it has passed, later
      // addresses are not waited for.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        // After poll reports the socket writable, SO_ERROR holds the result of the connect.
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

// The wildcard hosts are probed on their loopback address.
std::string DialHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

// Reads a decimal integer from the start of text (blanks and a sign allowed).
std::optional<int64_t> LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  const size_t start = i;
  int64_t v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Stops before v * 10 + 9 could pass INT64_MAX, so a long run of digits returns nullopt
    // instead of overflowing.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (text[i++] - '0');
  }
  if (i == start) return std::nullopt;
  return neg ? -v : v;
}

// Writes a file of the data directory, readable by its owner only (also
// when it replaces one made with a wider mode).
bool WriteWhole(const std::string& path, const std::string& data) {
  // The 0600 mode applies only when the file is created, hence the fchmod that follows.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0600);  // a file system without modes keeps what it has
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // Writes cut short by a signal are retried; a zero-byte write counts as failure so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // close can report a write error that was delayed, so its result decides success.
  return ::close(fd) == 0;
}

}  // namespace

std::string stateFileName(int port) { return util::Sprintf("server.%d.json", port); }

std::string startupLockFile(int pid) { return util::Sprintf("server.starting.%d", pid); }

bool processAlive(int pid) { return platform::ProcessAlive(pid); }

util::Result<util::Time> processStartTime(int pid) { return platform::ProcessStartTime(pid); }

util::Result<util::Time> systemBootTime() { return platform::SystemBootTime(); }

std::string formatLocalRFC3339Nano(util::Time t) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm local {};
  localtime_r(&secs, &local);
  const long offset = local.tm_gmtoff;
  // The local civil time comes from shifting the UTC instant by tm_gmtoff. An offset of 7200
  // prints "+02:00" and -16200 prints "-04:30".
  const util::CivilTime c = t.Add(std::chrono::seconds(offset)).Civil();
  std::string out = util::Sprintf("%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                                  c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = util::Sprintf("%09d", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    const long a = offset < 0 ? -offset : offset;
    out += util::Sprintf("%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string probeHostForDial(const std::string& host, int port) {
  return JoinHostPort(DialHost(host), port);
}

util::Result<std::string> WriteStateFile(const std::string& dataDir, const std::string& host,
                                         int port, const std::string& version) {
  const int pid = static_cast<int>(getpid());
  auto started = processStartTime(pid);
  StateFile sf{pid, port, host, version,
               formatLocalRFC3339Nano(started.ok() ? *started : util::Time::Now())};
  // ordered_json keeps the keys in insertion order in the written text.
  nlohmann::ordered_json j;
  j["pid"] = sf.PID;
  j["port"] = sf.Port;
  j["host"] = sf.Host;
  j["version"] = sf.Version;
  j["started_at"] = sf.StartedAt;
  auto text = encodeJSON(j);
  if (!text.ok()) return util::Error::Wrap("marshaling state file", text.error());
  const std::string path = Join(dataDir, stateFileName(port));
  if (!WriteWhole(path, *text)) {
    // The message uses errno as the failed open, write or close left it.
    return util::Error::Wrap("writing state file",
                             util::Error::Format("open %s: %s", path.c_str(), std::strerror(errno)));
  }
  return path;
}

void RemoveStateFile(const std::string& dataDir, int port) {
  ::unlink(Join(dataDir, stateFileName(port)).c_str());
}

namespace {

// Calls visit(path, state file) for each readable state file in the data
// directory whose process is alive, until it answers true; state files of
// dead processes are deleted on the way. Answers whether a visit said true.
template <typename Visit>
bool visitLiveStateFiles(const std::string& dataDir, Visit visit) {
  auto names = ListDir(dataDir);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!IsStateFileName(name)) continue;
    const std::string path = Join(dataDir, name);
    auto text = ReadFile(path);
    if (!text) continue;
    auto sf = DecodeStateFile(*text);
    if (!sf) continue;
    if (!processAlive(sf->PID)) {
      ::unlink(path.c_str());
      continue;
    }
    if (visit(path, *sf)) return true;
  }
  return false;
}

}  // namespace

std::optional<StateFile> FindRunningServer(const std::string& dataDir) {
  std::optional<StateFile> found;
  visitLiveStateFiles(dataDir, [&](const std::string&, const StateFile& sf) {
    // Returning false moves on to the next file in name order, so a live process whose port does
    // not answer is passed over.
    if (!Dial(DialHost(sf.Host), sf.Port, kProbeTimeout)) return false;
    found = sf;
    return true;
  });
  return found;
}

bool isStaleByProcessStart(const StateFile& sf, util::Time recorded) {
  auto actual = processStartTime(sf.PID);
  // An unreadable start time counts as not stale, so the file stays.
  if (!actual.ok()) return false;
  const auto diff = actual->Sub(recorded);
  // For example, recorded 10:00:00 and actual 10:03:00 gives a 180 s gap, which is over 120 s, so
  // the file is stale.
  return diff > kStartTolerance || diff < -kStartTolerance;
}

bool hasLiveStateFile(const std::string& dataDir) {
  auto boot = systemBootTime();
  return visitLiveStateFiles(dataDir, [&](const std::string& path, const StateFile& sf) {
    auto started = util::Time::ParseRFC3339(sf.StartedAt);
    // A start time that cannot be parsed counts as live, and that ends the search.
    if (!started) return true;
    // Written before the last boot, or by a process that started at another
    // time than the one now holding its ID: that ID names another process.
    if ((boot.ok() && *started < *boot) || isStaleByProcessStart(sf, *started)) {
      ::unlink(path.c_str());
      return false;
    }
    return true;
  });
}

bool isServerStarting(const std::string& dataDir) {
  auto names = ListDir(dataDir);
  if (!names) return false;
  for (const std::string& name : *names) {
    // The ".tmp" files of WriteStartupLock share this prefix and are judged the same way.
    if (!util::StartsWith(name, "server.starting.")) continue;
    const std::string path = Join(dataDir, name);
    auto text = ReadFile(path);
    if (!text) continue;
    auto pid = LeadingInt(*text);
    if (!pid) continue;
    // Checking the range before the cast keeps a pid too large for an int from wrapping.
    // Non-positive, out-of-range or dead pids get their lock deleted; content with no leading
    // integer is skipped and kept.
    if (*pid > 0 && *pid <= INT32_MAX && processAlive(static_cast<int>(*pid))) return true;
    ::unlink(path.c_str());
  }
  return false;
}

bool IsServerActive(const std::string& dataDir) {
  return hasLiveStateFile(dataDir) || isServerStarting(dataDir);
}

void WriteStartupLock(const std::string& dataDir) {
  const int pid = static_cast<int>(getpid());
  const std::string path = Join(dataDir, startupLockFile(pid));
  const std::string content = std::to_string(pid);
  const std::string tmp = path + ".tmp";
  // Writing then renaming lets readers see either no lock or a complete one. If either step fails
  // it writes the lock in place.
  if (!WriteWhole(tmp, content)) {
    WriteWhole(path, content);
    return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    WriteWhole(path, content);
    ::unlink(tmp.c_str());
  }
}

void RemoveStartupLock(const std::string& dataDir) {
  ::unlink(Join(dataDir, startupLockFile(static_cast<int>(getpid()))).c_str());
}

bool IsStartupLocked(const std::string& dataDir) { return isServerStarting(dataDir); }

bool WaitForStartup(const std::string& dataDir, util::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each round returns true on a reachable server and stops early once no startup lock remains;
  // otherwise it sleeps 250 ms. A 1 s limit gives about four rounds, plus the time spent probing
  // ports.
  while (std::chrono::steady_clock::now() < deadline) {
    if (FindRunningServer(dataDir)) return true;
    if (!isServerStarting(dataDir)) break;
    std::this_thread::sleep_for(kStartupPoll);
  }
  return false;
}

}  // namespace quorlant::server
