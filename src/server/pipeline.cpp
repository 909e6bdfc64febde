/*
 * Builds and runs the chain that every request passes through. Server::Handler snapshots the
 * configuration, under the shared lock, into a Pipeline holding allow-lists, a CSP string and the
 * base path, and returns a closure that keeps the Pipeline alive through a shared_ptr. For each
 * request the Pipeline strips the base path, and non-API paths go to the mux with security
 * headers. API paths run through Authenticate, CheckHost and CORS in that order, are logged, and
 * are served through a GzipWriter. Authenticate sets remote_auth on the request, and the later
 * checks read it to skip the Host and Origin allow-lists.
 */
#include "server/pipeline.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "server/gzip_writer.h"
#include "server/http_server.h"
#include "server/server.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

// A decoded path may hold line breaks (%0A); one request stays one log line.
std::string LogSafe(std::string_view s) {
  std::string out;
  // Only bytes below 0x20 and 0x7f are escaped, so a newline becomes "\x0a". Every other byte,
  // including non-ASCII bytes, is copied as it is.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += util::Sprintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The web-font service the UI loads its fonts from.

// The parts of a URL the allow-lists look at.
struct URLParts {
  std::string scheme;
  std::string authority;  // userinfo removed
  std::string rest;       // path, query and fragment as written
  bool hasAuthority = false;
};

bool ParseURL(std::string_view text, URLParts* u) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  u->scheme.clear();
  for (char c : scheme) u->scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(colon + 1);
  u->hasAuthority = util::StartsWith(rest, "//");
  if (!u->hasAuthority) {
    u->authority.clear();
    u->rest = std::string(rest);
    return true;
  }
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  u->authority = std::string(authority);
  // With nothing after the authority, rest is empty; isAllowedBindAllOrigin relies on this to
  // refuse origins that carry a path.
  u->rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  return true;
}

// Go's net.SplitHostPort.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    // A bracketed host must be followed directly by ':', so "[::1]" alone fails; "[::1]:80" gives
    // host "::1" and port "80".
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    *host = std::string(hostport.substr(1, close - 1));
    *port = std::string(hostport.substr(close + 2));
    return port->find_first_of("[]") == std::string::npos;
  }
  const size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return false;
  // A second ':' before the last one means an unbracketed IPv6 literal, so "::1" fails instead of
  // splitting. A value with no ':' also fails, while "a:" succeeds with an empty port.
  if (hostport.substr(0, last).find(':') != std::string_view::npos) return false;
  *host = std::string(hostport.substr(0, last));
  *port = std::string(hostport.substr(last + 1));
  return host->find_first_of("[]") == std::string::npos;
}

std::string Bracketed(std::string_view host) {
  // Any host containing ':' is taken as IPv6 and bracketed, so it can stand next to a port or
  // alone as a Host value.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

// "Add a host": its host:port, and for port 80 also the host alone.
void AddHost(std::set<std::string>& hosts, std::string_view h, int port) {
  hosts.insert(JoinHostPort(h, port));
  // Browsers leave the default port 80 out of the Host header, so the bare host must also match.
  if (port == 80) hosts.insert(Bracketed(h));
}

// The loopback and bind-all companions of the configured host.
std::vector<std::string> CompanionHosts(std::string_view host) {
  if (isBindAll(host)) return {"127.0.0.1", "localhost", "::1"};
  if (host == "::1") return {"127.0.0.1", "localhost"};
  if (host == "127.0.0.1") return {"localhost"};
  if (host == "localhost") return {"127.0.0.1"};
  return {};
}

bool IsLoopbackIP(const std::string& canonical) {
  return canonical == "::1" || util::StartsWith(canonical, "127.");
}

}  // namespace

bool isBindAll(std::string_view host) { return host == "0.0.0.0" || host == "::"; }

bool isMutating(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::vector<std::string> httpOrigin(std::string_view host, int port) {
  std::vector<std::string> out{"http://" + JoinHostPort(host, port)};
  // Browsers also send the Origin without the default port, so port 80 yields both forms.
  if (port == 80) out.push_back("http://" + Bracketed(host));
  return out;
}

bool isRemoteAuth(const Request& r) { return r.remote_auth; }

bool canonicalIP(std::string_view text, std::string* out) {
  const std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, buf, sizeof(buf));
    *out = buf;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof(buf));
    } else {
      inet_ntop(AF_INET6, &v6, buf, sizeof(buf));
    }
    *out = buf;
    return true;
  }
  return false;
}

bool isLocalhostRequest(const Request& r) {
  std::string host, port;
  // remote_addr is normally "ip:port". When it cannot be split, the whole value is tried as an IP,
  // and a non-IP value is never treated as local.
  if (!SplitHostPort(r.remote_addr, &host, &port)) host = r.remote_addr;
  std::string ip;
  return canonicalIP(host, &ip) && IsLoopbackIP(ip);
}

void ensureVaryHeader(Headers& h, std::string_view name) {
  // An empty name returns before the existing Vary lines are merged, so the header is then left
  // exactly as it was.
  if (name.empty()) return;
  std::vector<std::string> items;
  for (const std::string& line : h.Values("Vary")) {
    std::string_view rest = line;
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view item = util::TrimSpace(rest.substr(0, comma));
      if (!item.empty()) {
        bool dup = false;
        // The first spelling seen is kept, and first-seen order is preserved. For example, lines
        // "Accept-Encoding, origin" and "Accept-Encoding" with name "Origin" give
        // "Accept-Encoding, origin".
        for (const auto& seen : items) dup = dup || EqualFold(seen, item);
        if (!dup) items.emplace_back(item);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  bool present = false;
  for (const auto& seen : items) present = present || EqualFold(seen, name);
  if (!present) items.emplace_back(name);
  std::string joined;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) joined += ", ";
    joined += items[i];
  }
  h.Set("Vary", joined);
}

void setCORSOnAuthError(ResponseWriter& w, const Request& r) {
  const std::string origin = r.header.Get("Origin");
  // Without an Origin header no Allow-Origin is set and Vary is left untouched.
  if (origin.empty()) return;
  w.Header().Set("Access-Control-Allow-Origin", origin);
  ensureVaryHeader(w.Header(), "Origin");
}

std::set<std::string> localInterfaceIPs() {
  std::set<std::string> ips{"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  // If getifaddrs fails, the loopback pair alone is returned.
  if (getifaddrs(&list) != 0) return ips;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    char buf[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof(buf));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof(buf));
    } else {
      continue;
    }
    std::string canonical;
    // Interface addresses go through canonicalIP so they match the form that isAllowedBindAllHost
    // and isAllowedBindAllOrigin compare against.
    if (canonicalIP(buf, &canonical)) ips.insert(canonical);
  }
  freeifaddrs(list);
  return ips;
}

std::string buildCSPPolicy(std::string_view host, int port,
                           const std::vector<std::string>& publicOrigins,
                           const std::set<std::string>& localIPs, bool hasBasePath) {
  const std::string hostport = JoinHostPort(host, port);
  const std::string self = "'self' http://" + hostport;

  std::vector<std::string> extras, twins;
  auto add_local = [&](std::string_view h) {
    for (auto& o : httpOrigin(h, port)) {
      twins.push_back("ws://" + o.substr(std::string_view("http://").size()));
      extras.push_back(std::move(o));
    }
  };
  if (host == "127.0.0.1") {
    add_local("localhost");
  } else if (host == "localhost") {
    add_local("127.0.0.1");
  } else if (host == "::1") {
    add_local("127.0.0.1");
    add_local("localhost");
  } else if (isBindAll(host)) {
    add_local("127.0.0.1");
    add_local("localhost");
    add_local("::1");
    for (const auto& ip : localIPs) {
      // The two loopback addresses were already added just above, so they are skipped to avoid
      // duplicates.
      if (ip != "127.0.0.1" && ip != "::1") add_local(ip);
    }
  }
  for (const auto& o : publicOrigins) {
    extras.push_back(o);
    std::string twin = o;
    if (util::StartsWith(twin, "https://")) {
      twin.replace(0, 8, "wss://");
    } else if (auto p = twin.find("http://"); p != std::string::npos) {
      twin.replace(p, 7, "ws://");
    }
    twins.push_back(std::move(twin));
  }

  std::string connect = self + " ws://" + hostport;
  for (const auto& e : extras) connect += " " + e;
  for (const auto& t : twins) connect += " " + t;

  const std::vector<std::string> directives = {
      "default-src " + self,
      "script-src " + self,
      "connect-src " + connect,
      "img-src " + self + " data:",
      // The UI bundles its fonts, so no outside host is named.
      "style-src " + self + " 'unsafe-inline'",
      "font-src " + self + " data:",
      "object-src 'none'",
      hasBasePath ? "base-uri 'self'" : "base-uri 'none'",
      "frame-ancestors 'none'",
  };
  std::string policy;
  for (size_t i = 0; i < directives.size(); i++) {
    if (i > 0) policy += "; ";
    policy += directives[i];
  }
  return policy;
}

void addHostHeadersFromOrigin(std::set<std::string>& hosts, std::string_view origin) {
  URLParts u;
  if (!ParseURL(origin, &u) || !u.hasAuthority || u.authority.empty()) return;
  hosts.insert(u.authority);
  std::string h, p;
  // A successful split means the authority already names its port, so no default-port form is
  // needed.
  if (SplitHostPort(u.authority, &h, &p)) return;  // carries a port
  std::string bare = u.authority;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  hosts.insert(JoinHostPort(bare, u.scheme == "https" ? 443 : 80));
}

// These are the Host values accepted from requests without a token: the configured host and its
// companions at the port, plus the authorities of the public URL and of every public origin.
std::set<std::string> buildAllowedHosts(std::string_view host, int port,
                                        std::string_view publicURL,
                                        const std::vector<std::string>& publicOrigins) {
  std::set<std::string> hosts;
  AddHost(hosts, host, port);
  for (const auto& h : CompanionHosts(host)) AddHost(hosts, h, port);
  if (!publicURL.empty()) addHostHeadersFromOrigin(hosts, publicURL);
  for (const auto& o : publicOrigins) addHostHeadersFromOrigin(hosts, o);
  return hosts;
}

std::set<std::string> buildAllowedOrigins(std::string_view host, int port,
                                          const std::vector<std::string>& publicOrigins) {
  std::set<std::string> origins;
  for (auto& o : httpOrigin(host, port)) origins.insert(std::move(o));
  for (const auto& h : CompanionHosts(host)) {
    for (auto& o : httpOrigin(h, port)) origins.insert(std::move(o));
  }
  // Public origins are inserted verbatim, so they match only when the browser's Origin text is
  // identical; a trailing "/" never matches.
  for (const auto& o : publicOrigins) origins.insert(o);
  return origins;
}

bool parseHostHeader(std::string_view value, int port, std::string* host) {
  if (value.empty()) return false;
  std::string h, p;
  if (SplitHostPort(value, &h, &p)) {
    if (p != std::to_string(port)) return false;
    *host = h;
    return true;
  }
  if (port != 80) return false;
  std::string v(value);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  *host = v;
  return true;
}

bool isAllowedBindAllHost(std::string_view value, int port, const std::set<std::string>& localIPs) {
  std::string host, ip;
  if (!parseHostHeader(value, port, &host)) return false;
  // Host names are refused here because canonicalIP accepts only literals; a name passes only
  // through the allowedHosts set.
  if (!canonicalIP(host, &ip)) return false;
  return localIPs.count(ip) > 0;
}

bool isAllowedBindAllOrigin(std::string_view origin, int port,
                            const std::set<std::string>& localIPs) {
  URLParts u;
  if (!ParseURL(origin, &u) || u.scheme != "http" || !u.hasAuthority || u.authority.empty() ||
      !u.rest.empty()) {
    return false;
  }
  std::string host = u.authority, p;
  std::string h;
  if (SplitHostPort(u.authority, &h, &p)) {
    host = h;
  } else {
    p.clear();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  // An explicit port must equal the server's port; a server on port 80 also accepts an origin with
  // no port.
  const bool port_ok = p == std::to_string(port) || (port == 80 && (p.empty() || p == "80"));
  if (!port_ok) return false;
  std::string ip;
  if (!canonicalIP(host, &ip)) return false;
  return localIPs.count(ip) > 0;
}

bool tokensEqual(std::string_view presented, std::string_view configured) {
  // Checked before hashing, so with no token configured even an empty presented token never
  // matches.
  if (configured.empty()) return false;
  // Equal-length digests, so the comparison time says nothing about the
  // token's length or how much of it matched.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(configured.data()), configured.size(), b);
  return CRYPTO_memcmp(a, b, sizeof(a)) == 0;
}

void contentTypeWrapper::WriteHeader(int status) {
  // Only the first status is forwarded, and later calls are ignored. The content type is added
  // only for the trigger status and only when the handler has not set one.
  if (wroteHeader_) return;
  if (status == triggerStatus_ && !w_.Header().Has("Content-Type")) {
    w_.Header().Set("Content-Type", contentType_);
  }
  w_.WriteHeader(status);
  wroteHeader_ = true;
}

bool contentTypeWrapper::Write(std::string_view data) {
  // Writing or flushing without a status implies 200. Going through WriteHeader records that, so a
  // later explicit status is dropped.
  if (!wroteHeader_) WriteHeader(200);
  return w_.Write(data);
}

bool contentTypeWrapper::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  return w_.Flush();
}

bool contentTypeWrapper::ArmTimeout(Clock::time_point deadline,
                                    std::function<void(ResponseWriter&)> respond) {
  // The timeout responder is handed this wrapper instead of the inner writer, so the 503 it writes
  // passes through WriteHeader here and gets the JSON content type.
  return w_.ArmTimeout(deadline,
                       [this, respond = std::move(respond)](ResponseWriter&) { respond(*this); });
}

Handler withTimeout(Handler h, Clock::duration limit) {
  std::string body = "{\"error\":\"request timed out\"}";
  auto timed = TimeoutHandler(std::move(h), limit, std::move(body));
  return [timed = std::move(timed)](ResponseWriter& w, Request& r) {
    // The wrapper sits outside TimeoutHandler, so both the timeout's own 503 and any 503 from the
    // handler without a content type become application/json.
    contentTypeWrapper ctw(w, "application/json", 503);
    timed(ctw, r);
  };
}

// ---- the chain --------------------------------------------------------------

// The request pipeline of one running server: what it checks is fixed when
// the server starts, except the token and the remote-access switch, which
// are read for every request.
struct Pipeline {
  // The Server is not owned, and Authenticate reads its configuration under s->mu for every
  // request.
  Server* s;
  std::string basePath;
  // localIPs is filled only when bindAll is true, and stays empty otherwise.
  std::set<std::string> allowedOrigins, allowedHosts, localIPs;
  bool bindAll = false;
  int port = 0;
  std::string csp;

  void operator()(ResponseWriter& w, Request& r) const {
    if (!basePath.empty()) {
      // The bare base path redirects to its slash form, so "/q" gets Location "/q/".
      if (r.path == basePath) {
        w.Header().Set("Location", basePath + "/");
        HttpError(w, "Moved Permanently", 301);
        return;
      }
      // "/qx" does not start with "/q/", so a base path never matches a longer first segment.
      if (!util::StartsWith(r.path, basePath + "/")) {
        HttpError(w, "404 page not found", 404);
        return;
      }
      // The stripped path keeps its leading "/". raw_path is stripped only when it carries the
      // same prefix; otherwise it is replaced by the decoded path so the two stay consistent.
      r.path.erase(0, basePath.size());
      if (util::StartsWith(r.raw_path, basePath + "/")) {
        r.raw_path.erase(0, basePath.size());
      } else {
        r.raw_path = r.path;
      }
    }
    const bool api = util::StartsWith(r.path, "/api/");
    if (!api) {
      // Non-API paths (the page and its assets) get these headers and skip the token, Host and
      // CORS checks entirely.
      w.Header().Set("Content-Security-Policy", csp);
      w.Header().Set("X-Frame-Options", "DENY");
    } else {
      // Order matters because Authenticate sets remote_auth, which CheckHost and CORS read. Each
      // check writes its own error or 204 before returning false.
      if (!Authenticate(w, r) || !CheckHost(w, r) || !CORS(w, r)) return;
      // Only requests that pass all three checks are logged.
      util::Logf("%s %s", r.method.c_str(), LogSafe(r.path).c_str());
      GzipWriter gz(w, AcceptsGzip(r.header));
      s->mux.ServeHTTP(gz, r);
      gz.Finish();
      return;
    }
    s->mux.ServeHTTP(w, r);
  }

  bool Authenticate(ResponseWriter& w, Request& r) const {
    std::string token;
    bool required;
    {
      // The token and the switches are read under the shared lock for each request, so changing
      // them takes effect on the next request without rebuilding the pipeline.
      std::shared_lock lk(s->mu);
      token = s->cfg.AuthToken;
      // Behind a reverse proxy (managed, or any that serves the public URL)
      // every client arrives from a loopback address, so the peer address
      // proves nothing there: the token is then required from everyone,
      // and with no token set nobody gets in.
      const bool proxied = !s->cfg.Proxy.Mode.empty() || !s->cfg.PublicURL.empty();
      // RemoteAccess with a token set requires the token. Proxied mode requires it even when it is
      // empty, and tokensEqual then refuses everyone. Otherwise only loopback peers get in.
      required = (s->cfg.RemoteAccess && !token.empty()) || proxied;
    }
    // Preflights carry no Authorization header and pass. When a token is required they are marked
    // remote_auth, so CheckHost skips the Host list and CORS echoes the origin with a 204.
    if (r.method == "OPTIONS") {
      if (required) r.remote_auth = true;
      return true;
    }
    if (!required) {
      if (isLocalhostRequest(r)) return true;
      HttpError(w, "Forbidden", 403);
      return false;
    }
    std::string presented;
    const std::string auth = r.header.Get("Authorization");
    if (util::StartsWith(auth, "Bearer ")) {
      // Everything after the seven-character "Bearer " prefix is taken verbatim as the token.
      presented = auth.substr(7);
    } else {
      const std::string q = r.QueryValue("token");
      // The query-string token is honoured only on paths ending in "/watch". Anywhere else a
      // request without a Bearer header gets 401.
      if (q.empty() || !util::EndsWith(r.path, "/watch")) {
        setCORSOnAuthError(w, r);
        HttpError(w, "Unauthorized", 401);
        return false;
      }
      presented = q;
    }
    if (!tokensEqual(presented, token)) {
      setCORSOnAuthError(w, r);
      HttpError(w, "Unauthorized", 401);
      return false;
    }
    r.remote_auth = true;
    return true;
  }

  bool CheckHost(ResponseWriter& w, const Request& r) const {
    // Token holders skip the Host list. Other requests need an allowed Host value, or a local
    // interface IP when bound to all interfaces.
    if (isRemoteAuth(r)) return true;
    if (allowedHosts.count(r.host) > 0) return true;
    if (bindAll && isAllowedBindAllHost(r.host, port, localIPs)) return true;
    HttpError(w, "Forbidden", 403);
    return false;
  }

  bool CORS(ResponseWriter& w, const Request& r) const {
    const std::string origin = r.header.Get("Origin");
    auto set_common = [&] {
      ensureVaryHeader(w.Header(), "Origin");
      w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    };
    if (isRemoteAuth(r)) {
      // Token-authenticated requests get their Origin echoed whatever it is, and a preflight is
      // answered with 204 here, which ends the chain.
      if (!origin.empty()) w.Header().Set("Access-Control-Allow-Origin", origin);
      set_common();
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
        return false;
      }
      return true;
    }
    // An empty Origin is never in the list, so a request without Origin is never "allowed".
    const bool allowed =
        allowedOrigins.count(origin) > 0 ||
        (bindAll && !origin.empty() && isAllowedBindAllOrigin(origin, port, localIPs));
    if (allowed) w.Header().Set("Access-Control-Allow-Origin", origin);
    set_common();
    if (r.method == "OPTIONS") {
      // A preflight without Origin gets 204, and one from a disallowed origin gets 403.
      if (origin.empty() || allowed) {
        w.WriteHeader(204);
      } else {
        HttpError(w, "Forbidden", 403);
      }
      return false;
    }
    // Without a token, mutating methods need an allowed Origin, so a POST with no Origin header
    // gets 403. A GET passes without Allow-Origin.
    if (isMutating(r.method) && !allowed) {
      HttpError(w, "Forbidden", 403);
      return false;
    }
    return true;
  }
};

server::Handler Server::Handler() {
  auto p = std::make_shared<Pipeline>();
  p->s = this;
  std::string host;
  {
    std::shared_lock lk(mu);
    // Everything is computed once from a snapshot. Later changes to host, port, public URL or
    // origins take effect only through a new Handler call.
    host = cfg.Host;
    p->port = cfg.Port;
    p->allowedOrigins = buildAllowedOrigins(cfg.Host, cfg.Port, cfg.PublicOrigins);
    p->allowedHosts = buildAllowedHosts(cfg.Host, cfg.Port, cfg.PublicURL, cfg.PublicOrigins);
    p->bindAll = isBindAll(cfg.Host);
    // Interfaces are listed once, so an address that comes up later is not accepted as a bind-all
    // Host or Origin.
    if (p->bindAll) p->localIPs = localInterfaceIPs();
    p->csp = buildCSPPolicy(cfg.Host, cfg.Port, cfg.PublicOrigins, p->localIPs, !basePath.empty());
  }
  p->basePath = basePath;
  // The closure's shared_ptr keeps the Pipeline alive for as long as any copy of the handler
  // exists. The Pipeline's raw Server pointer requires the Server to outlive it.
  return [p](ResponseWriter& w, Request& r) { (*p)(w, r); };
}

}  // namespace quorlant::server
