#include "postgres/conninfo.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "config/pg.h"
#include "postgres/connect.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

// libpq's own keywords, asked of libpq once.
const std::set<std::string>& LibpqKeywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> out;
    PQconninfoOption* opts = PQconndefaults();
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
      out.insert(o->keyword);
    }
    PQconninfoFree(opts);
    return out;
  }();
  return keywords;
}

bool IsLibpqKey(const std::string& key, bool uri) {
  // "ssl=true" is a URI-only spelling of sslmode=require.
  return LibpqKeywords().count(key) > 0 || (uri && key == "ssl");
}

// A run-time parameter goes into `options` unquoted, so its name must be a
// plain setting name.
bool IsParamName(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string QuoteValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Where the query of a URI begins (npos when it has none). The user-info
// part ends at the first '@' before any '/', as libpq reads it, so a '?'
// inside an unencoded password is not mistaken for the query.
size_t QueryStart(const std::string& uri) {
  size_t start = uri.find("://") + 3;
  size_t at = uri.find_first_of("@/", start);
  if (at != std::string::npos && uri[at] == '@') start = at + 1;
  return uri.find('?', start);
}

util::Error Invalid(const std::string& url) {
  return util::Error::New("invalid connection string (host=" + RedactDSN(url) + ")");
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

bool IsConnURI(const std::string& url) {
  return util::StartsWith(url, "postgres://") || util::StartsWith(url, "postgresql://");
}

bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string PercentEncode(const std::string& in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

util::Result<ConnSettings> ParseConnString(const std::string& url) {
  ConnSettings settings;
  std::string for_libpq;  // the string without the run-time parameters
  if (IsConnURI(url)) {
    size_t q = QueryStart(url);
    for_libpq = url.substr(0, q);
    if (q != std::string::npos) {
      std::string kept;
      for (std::string_view part : util::Split(std::string_view(url).substr(q + 1), '&')) {
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) return Invalid(url);
        std::string key, value;
        if (!PercentDecode(std::string(part.substr(0, eq)), &key) ||
            !PercentDecode(std::string(part.substr(eq + 1)), &value)) {
          return Invalid(url);
        }
        if (IsLibpqKey(key, true)) {
          kept += (kept.empty() ? "?" : "&") + std::string(part);
        } else if (IsParamName(key)) {
          settings.runtime_params[key] = value;
        } else {
          return Invalid(url);
        }
      }
      for_libpq += kept;
    }
  } else {
    std::optional<std::vector<config::ConnParam>> pairs = config::parseConnInfo(url);
    if (!pairs) return Invalid(url);
    for (auto& [key, value] : *pairs) {
      if (IsLibpqKey(key, false)) {
        if (!for_libpq.empty()) for_libpq.push_back(' ');
        for_libpq += key + "=" + QuoteValue(value);
      } else if (IsParamName(key)) {
        settings.runtime_params[key] = value;
      } else {
        return Invalid(url);
      }
    }
  }

  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(for_libpq.c_str(), &err);
  // libpq's message may quote the string: it is dropped unread.
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return Invalid(url);
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) settings.libpq[o->keyword] = o->val;
  }
  PQconninfoFree(opts);

  auto setting = [&](const char* key, const char* env) {
    auto it = settings.libpq.find(key);
    return it != settings.libpq.end() ? it->second : Env(env);
  };
  std::string host = setting("host", "PGHOST");
  std::string hostaddr = setting("hostaddr", "PGHOSTADDR");
  std::vector<std::string_view> hosts = util::Split(host, ',');
  std::vector<std::string_view> addrs = util::Split(hostaddr, ',');
  // libpq pairs the lists by position; a single empty list stands beside
  // any number of entries of the other.
  if (hostaddr.empty()) addrs.assign(hosts.size(), std::string_view());
  if (host.empty()) hosts.assign(addrs.size(), std::string_view());
  if (hosts.size() != addrs.size()) return Invalid(url);
  std::string service = setting("service", "PGSERVICE");
  if (host.empty() && hostaddr.empty() && !service.empty()) {
    settings.targets.push_back({"", "", service});
  } else {
    for (size_t i = 0; i < hosts.size(); ++i) {
      settings.targets.push_back({std::string(hosts[i]), std::string(addrs[i]), ""});
    }
  }
  settings.sslmode = setting("sslmode", "PGSSLMODE");
  if (settings.sslmode.empty()) settings.sslmode = "prefer";
  settings.sslrootcert = setting("sslrootcert", "PGSSLROOTCERT");
  return settings;
}

std::string LibpqConninfo(const ConnSettings& settings,
                          const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all = settings.libpq;
  for (const auto& [k, v] : extra) all[k] = v;
  if (!settings.runtime_params.empty()) {
    std::string& options = all["options"];
    for (const auto& [key, value] : settings.runtime_params) {
      if (!options.empty()) options.push_back(' ');
      options += "-c " + key + "=";
      // The server splits `options` at blanks; a backslash keeps one.
      for (char c : value) {
        if (IsSpace(c) || c == '\\') options.push_back('\\');
        options.push_back(c);
      }
    }
  }
  std::string out;
  for (const auto& [key, value] : all) {
    if (!out.empty()) out.push_back(' ');
    out += key + "=" + QuoteValue(value);
  }
  return out;
}

}  // namespace quorlant::postgres
