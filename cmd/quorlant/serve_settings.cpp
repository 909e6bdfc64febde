/*
 * Checks the serve settings before anything starts, and supplies the address helpers the serving
 * commands share. validateServeConfig applies its rules in a fixed order and returns the first
 * violation. It uses lookPath to find the proxy binary, isPlainHost to limit the bind host to
 * plain host syntax, isLoopbackHost for the backend and bind hosts, and requireReadableFile for
 * the TLS files. rewriteConfiguredPublicURLPort, withURLPort and publicURLPort share urlPort and
 * defaultPort. A URL without an explicit port therefore counts as 443 for https in any letter
 * case, and as 80 otherwise.
 */
#include "quorlant/serve_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "config/network.h"
#include "quorlant/files.h"
#include "util/strings.h"

namespace quorlant::cmd {

namespace {

std::string lower(std::string s) {
  // Each byte goes through unsigned char, so bytes above 127 never reach tolower as negative
  // values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  // Any one of the three execute bits is enough; whether the current user may execute the file is
  // not checked. A directory, or a file with no execute bit, is reported as EACCES, which the
  // tests expect to read "permission denied".
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// The executable search of a shell: a name with a "/" is taken as a path,
// any other is looked up in PATH.
util::Error lookPath(const std::string& name) {
  int err = 0;
  // Any name containing "/", relative ones included, is checked only as a path and never searched
  // in PATH.
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name, &err)) return util::Error();
    return util::Error::Format("exec: %s: %s", util::Quote(name).c_str(), errnoText(err).c_str());
  }
  const char* pathEnv = std::getenv("PATH");
  // An unset PATH is treated as empty. The loop below still visits one empty entry, which means
  // ".", so only the current directory is searched.
  std::string path = pathEnv ? pathEnv : "";
  size_t start = 0;
  // The <= lets a trailing empty entry be visited: PATH "/usr/bin::/bin:" searches /usr/bin, .,
  // /bin and . in turn.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    // An empty name never matches. The first executable hit ends the search, and errors from the
    // directories before it are discarded.
    if (!name.empty() && isExecutableFile(dir + "/" + name, &err)) return util::Error();
    start = end + 1;
  }
  return util::Error::Format("exec: %s: executable file not found in $PATH",
                             util::Quote(name).c_str());
}

// The whole string must be a decimal int. Empty input, a leading '+', spaces, trailing text
// ("80x") and values beyond int range all fail. A leading '-' is accepted by from_chars.
util::Result<int> atoiStrict(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return util::Error::Format("strconv.Atoi: parsing %s: invalid syntax", util::Quote(s).c_str());
  }
  return v;
}

int defaultPort(const std::string& scheme) { return lower(scheme) == "https" ? 443 : 80; }

// The explicit port of `u`, or the scheme's default.
util::Result<int> urlPort(const config::URL& u) {
  std::string p = u.Port();
  // There is no range check, so an explicit ":0" yields 0.
  if (p.empty()) return defaultPort(u.Scheme);
  return atoiStrict(p);
}

// An IP address (IPv6 without brackets or zone) or a DNS host name: labels
// of letters, digits and hyphens, separated by single dots.
bool isPlainHost(const std::string& host) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
  // A host name may have at most 253 characters, and each label at most 63 (checked below).
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // A leading dot or a double dot makes an empty label and is rejected. A trailing dot fails
      // the final label > 0 test. "gateway-1.lan" passes; an underscore, a space or a newline
      // fails.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

util::Error validateServeConfig(const config::Config& cfg) {
  // The socket layer keeps only the low 16 bits of a port: 99999 would be
  // served on 34463 while every message, the state file and the Host check
  // name 99999. 0 asks the system for a free port.
  if (cfg.Port < 0 || cfg.Port > 65535) {
    return util::Error::Format("port %d is out of range; use 1 to 65535", cfg.Port);
  }
  const config::ProxyConfig& px = cfg.Proxy;
  // Without a proxy mode, only the port is judged.
  if (px.Mode.empty()) return util::Error();
  if (px.Mode != "caddy") {
    return util::Error::Format("unsupported proxy mode %s", util::Quote(px.Mode).c_str());
  }
  if (cfg.PublicURL.empty()) return util::Error::New("managed caddy requires public_url");
  if (!isLoopbackHost(cfg.Host)) {
    return util::Error::Format("managed caddy requires a loopback backend host, got %s",
                               util::Quote(cfg.Host).c_str());
  }
  // The bind host is trimmed, and a blank one counts as 127.0.0.1.
  std::string bind(util::TrimSpace(px.BindHost));
  if (bind.empty()) bind = "127.0.0.1";
  // Host names other than "localhost" count as non-loopback here, so they also need an allowed
  // subnet.
  if (!isLoopbackHost(bind) && px.AllowedSubnets.empty()) {
    return util::Error::New("managed caddy non-loopback binds require at least one allowed_subnet");
  }
  // The bind host is written into the proxy's configuration file as it
  // stands: anything but a plain host could add directives of its own.
  if (!isPlainHost(bind)) {
    return util::Error::Format("managed caddy bind host %s must be an IP address or a host name",
                               util::Quote(bind).c_str());
  }
  if (util::Error e = lookPath(px.Bin)) {
    return util::Error::Wrap(util::Sprintf("finding caddy binary %s", util::Quote(px.Bin).c_str()),
                             e);
  }
  util::Result<config::URL> u = config::ParseURL(cfg.PublicURL);
  if (!u.ok()) return util::Error::Wrap("parsing public url", u.error());
  // The scheme is compared in lower case, so "HTTPS" selects the https rules.
  const std::string scheme = lower(u->Scheme);
  if (scheme == "http") {
    if (!px.TLSCert.empty() || !px.TLSKey.empty()) {
      return util::Error::New("managed caddy HTTP mode must not set tls_cert or tls_key");
    }
    return util::Error();
  }
  if (scheme == "https") {
    if (px.TLSCert.empty() || px.TLSKey.empty()) {
      return util::Error::New("managed caddy HTTPS mode requires both tls_cert and tls_key");
    }
    // The certificate is checked before the key, so when both are bad only the certificate's error
    // is returned.
    if (util::Error e = requireReadableFile(px.TLSCert)) return util::Error::Wrap("tls_cert", e);
    if (util::Error e = requireReadableFile(px.TLSKey)) return util::Error::Wrap("tls_key", e);
    return util::Error();
  }
  return util::Error::New("managed caddy requires public_url to use http or https");
}

std::string authTokenWarning(const config::Config& cfg) {
  // Only remote access warns. The length is counted in bytes, and exactly
  // kGeneratedAuthTokenLength is already long enough.
  if (!cfg.RemoteAccess || cfg.AuthToken.size() >= kGeneratedAuthTokenLength) return "";
  return util::Sprintf(
      "auth_token in %s is shorter than %zu characters, so other machines can guess it; "
      "make it longer, or delete it to have one generated",
      config::joinPath(cfg.DataDir, "config.toml").c_str(), kGeneratedAuthTokenLength);
}

bool isLoopbackHost(const std::string& host) {
  // The literals are compared exactly, so "LOCALHOST" falls through and, as it is no address,
  // gives false.
  if (host == "::1" || host == "127.0.0.1" || host == "localhost") return true;
  unsigned char buf[16];
  // Any IPv4 address whose first byte is 127 is loopback, for example 127.1.2.3.
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, loop6)) return true;
    return std::equal(buf, buf + 12, mapped) && buf[12] == 127;
  }
  return false;
}

util::Error requireReadableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  // A read-only open can succeed on a directory, so directories are rejected first with their own
  // message.
  if (S_ISDIR(st.st_mode)) return util::Error::Format("%s is a directory", path.c_str());
  // The file is opened and closed again, which proves read permission without reading any content.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  if (::close(fd) != 0) return pathError("close", path, errno);
  return util::Error();
}

std::string browserURL(const config::Config& cfg) {
  if (!cfg.PublicURL.empty()) return cfg.PublicURL;
  std::string host = cfg.Host;
  // Only the two wildcard addresses are replaced; any other host is shown as configured.
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + config::hostLiteral(host) + ":" + std::to_string(cfg.Port);
}

std::string withURLPort(const config::URL& u, int port) {
  const std::string host = u.Hostname();
  const std::string scheme = lower(u.Scheme);
  if (host.empty()) {
    // Nothing to put a port on: the URL as it was.
    std::string s = u.Scheme + "://" + u.Host + u.Path;
    if (!u.RawQuery.empty()) s += "?" + u.RawQuery;
    if (!u.Fragment.empty()) s += "#" + u.Fragment;
    return s;
  }
  if (port == defaultPort(scheme)) return scheme + "://" + config::hostLiteral(host);
  return scheme + "://" + config::hostLiteral(host) + ":" + std::to_string(port);
}

util::Result<publicURLRewrite> rewriteConfiguredPublicURLPort(
    const std::string& publicURL, const std::vector<std::string>& origins, int from, int to) {
  publicURLRewrite out{publicURL, origins, false};
  // When there is nothing to move, the URL is not parsed, so an unparsable URL goes unreported in
  // that case.
  if (publicURL.empty() || from == to) return out;
  util::Result<config::URL> u = config::ParseURL(publicURL);
  if (!u.ok()) return u.error();
  if (u->Host.empty()) {
    return util::Error::Format("%s must include a host", util::Quote(publicURL).c_str());
  }
  util::Result<int> port = urlPort(*u);
  if (!port.ok()) return port.error();
  if (*port != from) return out;
  out.PublicURL = withURLPort(*u, to);
  bool replaced = false;
  for (std::string& o : out.PublicOrigins) {
    // Origins are matched by exact string, and every equal origin is replaced. A spelling that
    // differs, such as a trailing slash, is not matched, and the new URL is appended.
    if (o == publicURL) {
      o = out.PublicURL;
      replaced = true;
    }
  }
  if (!replaced) out.PublicOrigins.push_back(out.PublicURL);
  out.Changed = true;
  return out;
}

util::Result<int> publicURLPort(const std::string& publicURL) {
  util::Result<config::URL> u = config::ParseURL(publicURL);
  if (!u.ok()) return u.error();
  // There is no range check on the result; an explicit ":0" yields 0.
  return urlPort(*u);
}

}  // namespace quorlant::cmd
