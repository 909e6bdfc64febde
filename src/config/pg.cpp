#include "config/pg.h"

#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "config/url.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::config {

using util::Error;

namespace {

// A name is an ASCII letter or underscore followed by letters, digits or underscores.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Length of the name starting at s[i] (0 when none).
size_t nameLen(std::string_view s, size_t i) {
  if (i >= s.size() || !nameStart(s[i])) return 0;
  size_t n = 1;
  while (i + n < s.size() && nameChar(s[i + n])) ++n;
  return n;
}

// A "${NAME}" at s[i]: its total length, with the name in *name; 0 when none.
size_t bracedAt(std::string_view s, size_t i, std::string_view* name) {
  // For ${PGPASS}x at 0, nameLen gives 6, s[8] is the closing brace, and 9 is returned. ${}, ${1A}
  // and an unclosed ${A give 0 and stay literal text.
  if (s.substr(i, 2) != "${") return 0;
  size_t n = nameLen(s, i + 2);
  if (n == 0 || i + 2 + n >= s.size() || s[i + 2 + n] != '}') return 0;
  *name = s.substr(i + 2, n);
  return n + 3;
}

// Guards the warned set, a function-local static built on first use.
std::mutex g_warnedMu;
std::set<std::string>& warned() {
  static std::set<std::string> s;
  return s;
}

std::optional<std::string> lookupEnv(std::string_view name) {
  // A variable set to the empty string yields an empty value, not nullopt, so it counts as set.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- key=value connection strings ----

std::optional<std::vector<ConnParam>> parseConnInfo(std::string_view s) {
  std::vector<ConnParam> out;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // Keys run up to whitespace or '=', and spaces may surround the '='. A quoted value ends at the
  // next unescaped quote and must be closed; a bare value ends at whitespace. In both, a backslash
  // takes the next character literally. host = 'a b' port=5432 gives (host, a b) and (port, 5432).
  // Empty input gives an empty list; a missing '=' or an unclosed quote gives nullopt.
  size_t i = 0;
  while (true) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string key(s.substr(start, i - start));
    while (i < s.size() && isSpace(s[i])) ++i;
    if (key.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += s[i++];
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
        } else {
          value += s[i++];
        }
      }
    }
    out.push_back({std::move(key), std::move(value)});
  }
  return out;
}

namespace {

std::vector<std::string> splitComma(const std::string& s) {
  // Empty pieces are kept: a,,b gives three pieces, and the empty string gives one empty piece.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string ensureKeyValueSSLMode(std::string_view conn) {
  auto params = parseConnInfo(conn);
  if (!params) return std::string(conn);
  // Later keys override earlier ones, as in the client library.
  std::optional<std::string> sslmode, host, hostaddr;
  for (const auto& p : *params) {
    if (p.key == "sslmode") sslmode = p.value;
    else if (p.key == "host") host = p.value;
    else if (p.key == "hostaddr") hostaddr = p.value;
  }
  // A non-empty sslmode is kept as is; an empty one counts as absent.
  if (sslmode && !sslmode->empty()) return std::string(conn);
  // The address connected to is hostaddr when given, else host; each may
  // list several hosts, and one remote among them is enough.
  const std::optional<std::string>& target = (hostaddr && !hostaddr->empty()) ? hostaddr : host;
  // With no host key at all, nothing is added.
  if (!target) return std::string(conn);
  for (const std::string& h : splitComma(*target)) {
    std::string name = std::string(util::TrimSpace(h));
    // Empty pieces and socket paths count as loopback in isLoopbackHost and are passed over.
    if (isLoopbackHost(name)) continue;
    util::Logf("pg: auto-set sslmode=verify-full for remote host %s", name.c_str());
    std::string out(conn);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n')) out.pop_back();
    return out + " sslmode=verify-full";
  }
  return std::string(conn);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  // An empty host, or one starting with a slash (a socket directory), counts as local. So does
  // localhost in any letter case.
  if (host.empty() || host[0] == '/') return true;
  if (lowerASCII(host) == "localhost") return true;
  std::string h(host);
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv6 address counts when it equals the 16-byte constant, or when it starts with the
    // 12-byte prefix followed by a 127 byte.
    if (std::equal(addr, addr + 16, kLoop)) return true;
    return std::equal(addr, addr + 12, kMapped) && addr[12] == 127;
  }
  return false;
}

util::Result<std::string> expandBracedEnv(std::string_view text) {
  // The whole text is one bare reference.
  if (text.size() > 1 && text[0] == '$' && nameLen(text, 1) == text.size() - 1) {
    std::string_view name = text.substr(1);
    auto v = lookupEnv(name);
    if (!v) return Error::Format("environment variable %s is not set", std::string(name).c_str());
    return *v;
  }
  // Bare references elsewhere are never expanded, but a variable of that
  // name existing suggests a forgotten pair of braces.
  std::string withoutBraced;
  // Braced references are removed first so their names are not mistaken for bare ones.
  for (size_t i = 0; i < text.size();) {
    std::string_view name;
    if (size_t n = bracedAt(text, i, &name)) {
      i += n;
      continue;
    }
    withoutBraced += text[i++];
  }
  for (size_t i = 0; i < withoutBraced.size(); ++i) {
    if (withoutBraced[i] != '$') continue;
    size_t n = nameLen(withoutBraced, i + 1);
    if (n == 0) continue;
    std::string name = withoutBraced.substr(i + 1, n);
    // Skipping past the name lets $A$B examine both names.
    i += n;
    if (!lookupEnv(name)) continue;
    // The lock is taken only for names that exist. insert reports whether the name is new, so each
    // name warns once per process.
    std::lock_guard<std::mutex> lock(g_warnedMu);
    if (warned().insert(name).second) {
      util::Logf("warning: pg.url contains bare $%s which will NOT be expanded; use ${%s} syntax instead",
                 name.c_str(), name.c_str());
    }
  }
  std::string out;
  std::vector<std::string> missing;
  // Each ${NAME} is replaced by its value, which is not scanned again. Unset names are collected
  // in order, repeats included, so one error lists them all, e.g. environment variable(s) not set:
  // A, B.
  for (size_t i = 0; i < text.size();) {
    std::string_view name;
    if (size_t n = bracedAt(text, i, &name)) {
      if (auto v = lookupEnv(name)) out += *v;
      else missing.emplace_back(name);
      i += n;
      continue;
    }
    out += text[i++];
  }
  if (!missing.empty()) {
    std::string names;
    for (size_t k = 0; k < missing.size(); ++k) {
      if (k) names += ", ";
      names += missing[k];
    }
    return Error::Format("environment variable(s) not set: %s", names.c_str());
  }
  return out;
}

std::string ensureRemoteSSLMode(std::string_view conn) {
  // The prefix test is case-sensitive, so any other text, whatever its scheme, takes the key=value
  // path.
  if (!util::StartsWith(conn, "postgres://") && !util::StartsWith(conn, "postgresql://")) {
    return ensureKeyValueSSLMode(conn);
  }
  auto parsed = ParseURL(conn);
  if (!parsed.ok()) return std::string(conn);
  auto query = ParseQuery(parsed->RawQuery);
  for (const auto& [k, values] : query) {
    // Only a non-empty first sslmode value counts as set, so ?sslmode= is replaced below.
    if (k == "sslmode" && !values.empty() && !values[0].empty()) return std::string(conn);
  }
  std::string host = parsed->Hostname();
  // An empty host, as for a socket connection, counts as loopback.
  if (isLoopbackHost(host)) return std::string(conn);

  bool replaced = false;
  for (auto& [k, values] : query) {
    if (k == "sslmode") {
      values = {"verify-full"};
      replaced = true;
    }
  }
  if (!replaced) query.push_back({"sslmode", {"verify-full"}});
  util::Logf("pg: auto-set sslmode=verify-full for remote host %s", host.c_str());

  // Rebuild from the parts as written: only the query changes.
  std::string_view rest = conn;
  std::string_view fragment;
  bool hasFragment = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
    hasFragment = true;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string out(rest);
  out += "?" + EncodeQuery(std::move(query));
  if (hasFragment) out += fragment;
  return out;
}

util::Result<ResolvedPG> ResolvePG(const Config& cfg) {
  ResolvedPG r;
  r.URL = cfg.PG.URL;
  r.Schema = cfg.PG.Schema;
  r.MachineName = cfg.PG.MachineName;
  r.AllowInsecure = cfg.PG.AllowInsecure;
  // A blank URL skips expansion and the SSL check. The check runs after expansion so that hosts
  // supplied through variables are seen.
  if (!r.URL.empty()) {
    auto expanded = expandBracedEnv(r.URL);
    if (!expanded.ok()) return Error::Wrap("expanding url", expanded.error());
    r.URL = ensureRemoteSSLMode(*expanded);
  }
  if (r.Schema.empty()) r.Schema = "quorlant";
  if (r.MachineName.empty()) {
    // The zeroed buffer with one byte held back stays NUL-terminated even if gethostname
    // truncates.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) {
      // errno is read straight after the failing call, before anything else can change it.
      std::string cause = std::error_code(errno, std::generic_category()).message();
      return Error::Format("reading host name: %s; set machine_name explicitly in config", cause.c_str());
    }
    r.MachineName = buf;
    if (r.MachineName.empty()) {
      return Error::New("reading host name: empty host name; set machine_name explicitly in config");
    }
  }
  return r;
}

}  // namespace quorlant::config
