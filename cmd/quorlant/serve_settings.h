// Validation of the serve settings and the address routines the serving
// commands share: the loopback test, the address a browser should open, the
// port of the public URL, and moving a configured public URL along when the
// backend had to take another port.
//
// Nothing here writes, creates or starts anything. Stateless and
// thread-safe.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "config/url.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::cmd {

// Nothing when the configuration may be served; otherwise a port outside
// 0..65535 or the first violated rule of the managed-proxy settings (remote
// access without a proxy is not judged here).
util::Error validateServeConfig(const config::Config& cfg);

// The length of a generated remote-access token: 32 random bytes in URL-safe
// base64 without padding.
inline constexpr size_t kGeneratedAuthTokenLength = 43;

// With remote access on and a token shorter than a generated one (the user
// may set auth_token in config.toml to anything), the warning to give:
// such a token can be guessed by trying. "" otherwise. The token itself is
// never part of the text.
std::string authTokenWarning(const config::Config& cfg);

// True for "::1", "127.0.0.1", "localhost", and any IPv4 or IPv6 address
// text (no brackets, no zone) in 127.0.0.0/8, ::1 or IPv4-mapped 127/8.
bool isLoopbackHost(const std::string& host);

// Nothing when `path` names a file that can be opened for reading.
util::Error requireReadableFile(const std::string& path);

// The public URL when one is configured; otherwise http://<host>:<port>
// with 0.0.0.0 and :: shown as 127.0.0.1 and IPv6 hosts in brackets.
std::string browserURL(const config::Config& cfg);

struct publicURLRewrite {
  std::string PublicURL;
  std::vector<std::string> PublicOrigins;
  bool Changed = false;
};

// Moves a public URL that addresses port `from` to port `to`, and with it
// the origin equal to it (appended when no origin was equal). Unchanged
// inputs when the URL is empty, the ports are equal or the URL addresses
// another port.
util::Result<publicURLRewrite> rewriteConfiguredPublicURLPort(
    const std::string& publicURL, const std::vector<std::string>& origins, int from, int to);

// scheme://host[:port] of `u` with `port` (left out when it is the scheme's
// default); path, query and fragment are dropped.
std::string withURLPort(const config::URL& u, int port);

// The port a public URL addresses: its explicit port, else 443 for https
// and 80 for anything else.
util::Result<int> publicURLPort(const std::string& publicURL);

}  // namespace quorlant::cmd
