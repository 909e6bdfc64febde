/*
 * Supports waiting for the backend. ReadinessLineBuffer collects its output and takes the port
 * from the first line saying it listens on the loopback address. ExtractStartupStatus picks a
 * progress line, which StatusScript wraps in a call to window.__setStatus. WaitForServer then
 * polls the version endpoint on that port until a well-formed answer comes or the limit passes,
 * using a non-blocking socket with poll waits of kNetworkWait.
 */
#include "readiness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "util/strings.h"

namespace quorlant::desktop {

namespace {

constexpr std::string_view kNeedle = "listening at http://127.0.0.1:";
constexpr auto kNetworkWait = std::chrono::milliseconds(250);
constexpr auto kAttemptPause = std::chrono::milliseconds(125);

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The port after the needle in one line, when the line is a readiness line.
std::optional<uint16_t> PortInLine(std::string_view line) {
  size_t at = line.find(kNeedle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + kNeedle.size();
  uint32_t value = 0;
  size_t digits = 0;
  // Digits run until the first non-digit, so ":4100/" yields 4100; stopping above 65535 keeps
  // value from overflowing.
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + static_cast<uint32_t>(line[i] - '0');
    if (value > 65535) return std::nullopt;
    ++i;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Waits until fd is ready for `events` or kNetworkWait passes.
bool WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    // An interrupted poll restarts with the full timeout; errors and timeouts both return false.
    int n = ::poll(&p, 1, static_cast<int>(kNetworkWait.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// One attempt at the version endpoint; the raw answer, or nothing.
std::optional<std::string> AskVersion(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect may report EINPROGRESS; completion shows as writability, and SO_ERROR
    // then tells success from refusal.
    if (errno != EINPROGRESS || !WaitReady(fd, POLLOUT)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }

  // Connection: close makes the server end the connection after its answer, which the read loop
  // takes as the end of the response.
  std::string request = "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a full send buffer waits for
    // writability before retrying.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLOUT)) {
      continue;
    } else {
      return std::nullopt;
    }
  }

  std::string answer;
  std::vector<char> chunk(4096);
  for (;;) {
    // Reads until the peer closes; each stall may last up to kNetworkWait before the attempt gives
    // up.
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      answer.append(chunk.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLIN)) {
      continue;
    } else {
      return std::nullopt;  // a failure, or a read that waited longer than allowed
    }
  }
  if (answer.empty()) return std::nullopt;
  return answer;
}

}  // namespace

// Splits on each '\r' and '\n', so CRLF output leaves empty parts, which are skipped. Only the
// last non-empty line decides: it is returned trimmed when it holds one of the three fragments,
// and otherwise nothing is returned, even if an earlier line would match.
std::optional<std::string> ExtractStartupStatus(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t at = text.find_first_of("\r\n", from);
    parts.push_back(
        text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string_view line = util::TrimSpace(*it);
    if (line.empty()) continue;
    if (Contains(line, "sessions") || Contains(line, "ync") || Contains(line, "atching")) {
      return std::string(line);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Complete lines are scanned from the start of buffer_ with trailing '\r' removed, and a partial
// last line stays buffered until later text completes it. A match returns at once and leaves
// buffer_ unchanged; otherwise the scanned lines are erased.
std::optional<uint16_t> ReadinessLineBuffer::Feed(std::string_view text) {
  buffer_.append(text);
  size_t begin = 0;
  for (;;) {
    size_t nl = buffer_.find('\n', begin);
    if (nl == std::string::npos) break;
    std::string_view line(buffer_.data() + begin, nl - begin);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::optional<uint16_t> port = PortInLine(line)) return port;
    begin = nl + 1;
  }
  buffer_.erase(0, begin);
  return std::nullopt;
}

// Escapes backslashes and single quotes only, for the single-quoted literal built by StatusScript.
std::string EscapeForScript(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out;
}

std::string StatusScript(std::string_view status_line) {
  return "window.__setStatus('" + EscapeForScript(status_line) + "');";
}

std::string WebUiAddress(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "?desktop=1";
}

bool IsVersionAnswer(std::string_view answer) {
  // The first 12 characters must hold the protocol and a 200 status, such as "HTTP/1.1 200".
  if (answer.size() < 12) return false;
  std::string_view status = answer.substr(0, 12);
  if (status != "HTTP/1.1 200" && status != "HTTP/1.0 200") return false;
  // The body starts after the first blank line, with CRLF or bare LF line ends; the three field
  // names are only searched for as quoted text, not parsed as JSON.
  size_t body_at = answer.find("\r\n\r\n");
  if (body_at != std::string_view::npos) {
    body_at += 4;
  } else {
    body_at = answer.find("\n\n");
    if (body_at == std::string_view::npos) return false;
    body_at += 2;
  }
  std::string_view body = answer.substr(body_at);
  return Contains(body, "\"version\"") && Contains(body, "\"commit\"") &&
         Contains(body, "\"build_date\"");
}

bool WaitForServer(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The deadline is checked only between attempts, so an attempt under way can finish past it;
    // attempts are kAttemptPause apart.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (std::optional<std::string> answer = AskVersion(port)) {
      if (IsVersionAnswer(*answer)) return true;
    }
    std::this_thread::sleep_for(kAttemptPause);
  }
}

}  // namespace quorlant::desktop
