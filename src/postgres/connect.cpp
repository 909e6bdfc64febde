#include "postgres/connect.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "util/log.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

constexpr auto kPingTimeout = std::chrono::seconds(10);

bool IsVerified(const ConnSettings& s) { return s.sslmode == "verify-full"; }

// The first attempt that leaves this machine, by the name it is known as;
// nullptr when every attempt stays local.
const ConnTarget* FirstRemote(const ConnSettings& s) {
  for (const ConnTarget& t : s.targets) {
    if (!t.service.empty() || !isLoopback(t.dialled())) return &t;
  }
  return nullptr;
}

// The name of an attempt, with the address it dials when that differs.
std::string HostName(const ConnTarget& t) {
  if (!t.service.empty()) return "(service " + t.service + ")";
  if (t.host.empty() || t.hostaddr.empty()) return t.dialled();
  return t.host + " (" + t.hostaddr + ")";
}

bool FileExists(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

void ReplaceAll(std::string* s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

// The server quotes the user name in its refusals ("password authentication
// failed for user "alice""); neither it nor the password may reach an error
// text. The context's own errors pass unchanged so callers still see them.
util::Error Scrub(const util::Error& err, const ConnSettings& s) {
  if (err.Is(util::ErrCanceled) || err.Is(util::ErrDeadlineExceeded)) return err;
  std::string text = err.message();
  auto user = s.libpq.find("user");
  auto password = s.libpq.find("password");
  if (password != s.libpq.end()) ReplaceAll(&text, password->second, "[redacted]");
  if (user != s.libpq.end()) ReplaceAll(&text, "\"" + user->second + "\"", "\"[redacted]\"");
  return util::Error::New(text);
}

}  // namespace

bool isLoopback(const std::string& host) {
  if (host.empty() || host == "localhost" || host[0] == '/') return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address written as IPv6 (::ffff:127.0.0.1) is that address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool hasPlaintextPath(const ConnSettings& s) {
  // libpq applies one sslmode to every host; only these never fall back to
  // an unencrypted attempt.
  return s.sslmode != "require" && s.sslmode != "verify-ca" && s.sslmode != "verify-full";
}

std::string RedactDSN(const std::string& url) {
  if (!IsConnURI(url)) return "";
  size_t start = url.find("://") + 3;
  size_t at = url.find_first_of("@/", start);
  if (at != std::string::npos && url[at] == '@') start = at + 1;
  size_t end = url.find_first_of("/?#", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string out;
  for (std::string_view part : util::Split(authority, ',')) {
    std::string_view host = part;
    if (util::StartsWith(host, "[")) {
      size_t close = host.find(']');
      host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    std::string decoded;
    if (!PercentDecode(std::string(host), &decoded)) decoded = host;
    if (!out.empty()) out.push_back(',');
    out += decoded;
  }
  return out;
}

util::Result<std::string> quoteIdentifier(const std::string& name) {
  if (name.empty()) return util::Error::New("schema name must not be empty");
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  bool ok = letter(name[0]);
  for (char c : name) ok = ok && (letter(c) || (c >= '0' && c <= '9'));
  if (!ok) return util::Error::New("invalid schema name: " + util::Quote(name));
  return "\"" + name + "\"";
}

util::Error CheckSSL(const std::string& url) {
  auto s = ParseConnString(url);
  if (!s.ok()) return util::Error::Wrap("parsing pg connection string", s.error());
  const ConnTarget* remote = FirstRemote(*s);
  if (remote == nullptr || IsVerified(*s)) return util::Error();
  return util::Error::Format(
      "remote host %s requires a verified TLS connection; add ?sslmode=verify-full to your URL, "
      "or set QUORLANT_PG_ALLOW_INSECURE=true to override",
      HostName(*remote).c_str());
}

void WarnInsecureSSL(const std::string& url) {
  auto s = ParseConnString(url);
  if (!s.ok()) return;
  const ConnTarget* remote = FirstRemote(*s);
  if (remote == nullptr || IsVerified(*s)) return;
  if (hasPlaintextPath(*s)) {
    util::Logf(
        "warning: pg connection to %s permits plaintext; consider sslmode=verify-full "
        "for non-local hosts",
        HostName(*remote).c_str());
  } else {
    util::Logf(
        "warning: pg connection to %s does not verify the server's certificate and name; "
        "consider sslmode=verify-full for non-local hosts",
        HostName(*remote).c_str());
  }
}

util::Error ValidateConfig(const std::string& url, bool allow_insecure) {
  if (!allow_insecure) return CheckSSL(url);
  auto s = ParseConnString(url);
  if (!s.ok()) return util::Error::Wrap("parsing pg connection string", s.error());
  WarnInsecureSSL(url);
  return util::Error();
}

util::Result<std::string> appendConnParams(const std::string& url,
                                           const std::map<std::string, std::string>& params) {
  if (!IsConnURI(url)) {
    std::string out = url;
    for (const auto& [key, value] : params) {
      if (!out.empty()) out.push_back(' ');
      out += key + "=" + value;
    }
    return out;
  }
  size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  size_t start = base.find("://") + 3;
  size_t at = base.find_first_of("@/", start);
  if (at != std::string::npos && base[at] == '@') start = at + 1;
  size_t q = base.find('?', start);
  std::vector<std::pair<std::string, std::string>> query;
  if (q != std::string::npos) {
    for (std::string_view part : util::Split(std::string_view(base).substr(q + 1), '&')) {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string key, value;
      bool ok = PercentDecode(std::string(part.substr(0, eq)), &key);
      if (eq != std::string_view::npos)
        ok = ok && PercentDecode(std::string(part.substr(eq + 1)), &value);
      if (!ok) return util::Error::Wrap("parsing pg URI", util::Error::New("invalid URL escape"));
      if (params.count(key) == 0) query.emplace_back(std::move(key), std::move(value));
    }
    base.resize(q);
  }
  for (const auto& [key, value] : params) query.emplace_back(key, value);
  // Ascending key order; values of one key keep their order.
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string encoded;
  for (const auto& [key, value] : query) {
    encoded += (encoded.empty() ? "?" : "&") + PercentEncode(key) + "=" + PercentEncode(value);
  }
  return base + encoded;
}

std::string systemCABundle() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv(X509_get_default_cert_file_env())) candidates.push_back(env);
  candidates.push_back(X509_get_default_cert_file());
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/cert.pem"}) {
    candidates.push_back(p);
  }
  for (const std::string& c : candidates) {
    if (FileExists(c)) return c;
  }
  return "";
}

util::Result<std::unique_ptr<Pool>> Open(const std::string& url, const std::string& schema,
                                         bool allow_insecure) {
  if (url.empty()) return util::Error::New("postgres URL is required");
  auto quoted = quoteIdentifier(schema);
  if (!quoted.ok()) return util::Error::Wrap("invalid pg schema", quoted.error());
  if (allow_insecure) {
    WarnInsecureSSL(url);
  } else if (util::Error err = CheckSSL(url)) {
    return err;
  }
  auto full = appendConnParams(url, {{"TimeZone", "UTC"}, {"search_path", *quoted}});
  if (!full.ok()) return util::Error::Wrap("setting connection params", full.error());

  const std::string host = RedactDSN(url);
  auto settings = ParseConnString(*full);
  if (!settings.ok()) {
    return util::Error::Wrap(util::Sprintf("opening pg (host=%s)", host.c_str()), settings.error());
  }
  // libpq's own default root is ~/.postgresql/root.crt; without it a
  // verifying connection trusts the system's CA bundle.
  std::map<std::string, std::string> extra;
  if ((settings->sslmode == "verify-full" || settings->sslmode == "verify-ca") &&
      settings->sslrootcert.empty()) {
    const char* home = std::getenv("HOME");
    std::string own = home == nullptr ? "" : std::string(home) + "/.postgresql/root.crt";
    std::string bundle = systemCABundle();
    if (!FileExists(own) && !bundle.empty()) extra["sslrootcert"] = bundle;
  }

  auto pool = std::make_unique<Pool>(LibpqConninfo(*settings, extra));
  util::Context ping = util::Context::WithTimeout(util::Context::Background(), kPingTimeout);
  if (util::Error err = pool->Ping(ping)) {
    pool->Close();
    return util::Error::Wrap(util::Sprintf("pg ping (host=%s)", host.c_str()),
                             Scrub(err, *settings));
  }
  return pool;
}

}  // namespace quorlant::postgres
