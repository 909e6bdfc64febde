// Following the backend's console until it is ready: the start-up status
// shown on the loading page, the port taken from the readiness line, the
// scripts that drive the loading page, and the probe of the version endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlant::desktop {

// The last non-empty line of `text` (split at CR and LF, trimmed) when it
// mentions sessions, sync or watching; nothing otherwise. Earlier lines of
// the same text are never considered.
std::optional<std::string> ExtractStartupStatus(std::string_view text);

// Collects standard-output text and finds the readiness line
// "... listening at http://127.0.0.1:<port> ...". Text may arrive in pieces;
// an incomplete last line waits for the next call.
class ReadinessLineBuffer {
 public:
  // Appends `text`; returns the port of the first complete readiness line
  // (1 to 5 digits' worth, at most 65535). Examined lines are dropped unless a
  // port is returned, in which case the buffer is left as it is.
  std::optional<uint16_t> Feed(std::string_view text);

 private:
  std::string buffer_;
};

// `text` made safe inside a single-quoted script string: backslashes doubled,
// then single quotes escaped. Nothing else changes.
std::string EscapeForScript(std::string_view text);

// Scripts evaluated in the main window while the loading page is shown.
inline constexpr std::string_view kFirstOutputScript =
    "window.__setStage(1); window.__setStatus('Starting database and syncing sessions...');";
inline constexpr std::string_view kReadyScript =
    "window.__setStage(2); window.__setStatus('Connecting to interface...');";
inline constexpr std::string_view kEndedEarlyScript =
    "window.__setStatus('Quorlant backend exited before startup completed.');";
inline constexpr std::string_view kNotReadyScript =
    "window.__setStatus('Quorlant backend did not become ready in time.');";
inline constexpr std::string_view kProbeTimeoutScript =
    "document.getElementById('status').textContent = 'Quorlant backend did not start within 30 "
    "seconds.';";
std::string StatusScript(std::string_view status_line);

// "http://127.0.0.1:<port>?desktop=1": the web UI in desktop mode.
std::string WebUiAddress(uint16_t port);

// True when a raw HTTP answer is a 200 whose body names "version", "commit"
// and "build_date" (each in double quotes).
bool IsVersionAnswer(std::string_view answer);

// Asks GET /api/v1/version on 127.0.0.1:`port` until it answers (true) or
// `limit` has passed (false). Every network wait is bounded by 250 ms, with
// 125 ms between attempts, so the limit is overrun by at most one attempt.
bool WaitForServer(uint16_t port, std::chrono::milliseconds limit);

}  // namespace quorlant::desktop
