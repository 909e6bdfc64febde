// The writers of config.toml: one locked read-modify-write of the whole
// file as a generic table, so keys this program does not read survive.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <type_traits>
#include <variant>

#include "config/config.h"
#include "config/toml_io.h"

namespace quorlant::config {

using util::Error;

namespace {

// Fills buf in chunks and stops at the first failure. That failure is reported through osError
// with an empty path, so the message reads "getentropy: ...".
Error randomBytes(unsigned char* buf, size_t n) {
  // getentropy serves at most 256 bytes per call.
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min<size_t>(256, n - done);
    if (getentropy(buf + done, chunk) != 0) return osError("getentropy", "", errno);
    done += chunk;
  }
  return Error();
}

// Takes each group of three bytes as 24 bits and writes four 6-bit characters. For 32 bytes there
// are 10 full groups, giving 40 characters, and the last 2 bytes add 3 more. That makes 43
// characters, or 44 with the "=" padding.
std::string base64(const unsigned char* data, size_t n, bool urlSafe, bool pad) {
  const char* alphabet = urlSafe
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    // The one or two leftover bytes fill the top of v. One byte yields two characters and two
    // bytes yield three.
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out += rest == 2 ? "=" : "==";
  }
  return out;
}

// Shared by the two generators: a fresh secret kept in the record at once,
// then stored under `key` unless another process stored one meanwhile, in
// which case that one is adopted.
Error ensureSecret(const Config& cfg, std::string* field, const char* key, bool urlSafe,
                   const char* genContext) {
  // A secret already loaded is kept, and the file is neither locked nor touched.
  if (!field->empty()) return Error();
  unsigned char raw[32];
  if (Error e = randomBytes(raw, sizeof raw)) return Error::Wrap(genContext, e);
  *field = base64(raw, sizeof raw, urlSafe, !urlSafe);
  // The directory must exist before ConfigLock::Acquire, which locks a file inside it.
  if (Error e = makeDataDir(cfg.DataDir)) return Error::Wrap("creating data dir", e);
  // The lock lives until the function returns, so the read, the check and the write all happen
  // under it.
  auto lock = ConfigLock::Acquire(cfg.DataDir);
  if (!lock.ok()) return lock.error();
  auto table = readConfigMap(cfg.configPath());
  if (!table.ok()) return table.error();
  // Only a non-empty string counts as stored. An empty or non-string value under key is
  // overwritten with the new secret.
  if (const auto* existing = table->get_as<std::string>(key); existing && !existing->get().empty()) {
    *field = existing->get();
    return Error();
  }
  // Only key changes, and every other entry read from the file is written back as it was.
  table->insert_or_assign(key, *field);
  return writeConfigMap(cfg.configPath(), *table);
}

// Locked read-modify-write for the settings writers. A write failure is
// wrapped once more as "writing config: ..." when `wrapWrite` is set.
Error modifyConfig(const Config& cfg, const std::function<void(toml::table&)>& change,
                   bool wrapWrite) {
  // Takes the same steps in the same order as ensureSecret: create the folder, lock, read, change,
  // write.
  if (Error e = makeDataDir(cfg.DataDir)) return Error::Wrap("creating data dir", e);
  auto lock = ConfigLock::Acquire(cfg.DataDir);
  if (!lock.ok()) return lock.error();
  auto table = readConfigMap(cfg.configPath());
  // readConfigMap already prefixes its own errors, so messages read like "reading config file:
  // reading config: ...".
  if (!table.ok()) return Error::Wrap("reading config file", table.error());
  change(*table);
  Error e = writeConfigMap(cfg.configPath(), *table);
  // The settings and terminal writers pass false, while the GitHub token and auth writers pass
  // true.
  return wrapWrite ? Error::Wrap("writing config", e) : e;
}

toml::table terminalTable(const TerminalConfig& t) {
  toml::table out;
  out.insert_or_assign("mode", t.Mode);
  out.insert_or_assign("custom_bin", t.CustomBin);
  out.insert_or_assign("custom_args", t.CustomArgs);
  return out;
}

// Every field is written, so saving replaces the whole "auth" table, including keys set elsewhere.
toml::table authTable(const AuthCredentials& a) {
  toml::table out;
  out.insert_or_assign("access_token", a.AccessToken);
  out.insert_or_assign("refresh_token", a.RefreshToken);
  out.insert_or_assign("expires_at", a.ExpiresAt);
  out.insert_or_assign("user_id", a.UserID);
  out.insert_or_assign("user_email", a.UserEmail);
  out.insert_or_assign("org_id", a.OrgID);
  out.insert_or_assign("gateway_key", a.GatewayKey);
  out.insert_or_assign("gateway_url", a.GatewayURL);
  return out;
}

// Declared ahead because withSettingNode and the two converters call each other to handle nested
// values.
toml::table settingsToTable(const SettingsTable& in);

toml::array settingsToArray(const std::vector<SettingValue>& in);

// Inserts one setting into a table or array through `put`.
template <typename Put>
void withSettingNode(const SettingValue& v, Put&& put) {
  // Strings, booleans, int64 values and doubles become plain TOML values. Vectors become arrays
  // and SettingsTable values become nested tables. Any remaining alternative goes through
  // terminalTable.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                      std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          put(toml::value<T>(x));
        } else if constexpr (std::is_same_v<T, std::vector<SettingValue>>) {
          put(settingsToArray(x));
        } else if constexpr (std::is_same_v<T, SettingsTable>) {
          put(settingsToTable(x));
        } else {
          put(terminalTable(x));
        }
      },
      v.value);
}

toml::array settingsToArray(const std::vector<SettingValue>& in) {
  toml::array out;
  // Elements are appended in input order, so the array keeps the order of the vector.
  for (const auto& v : in) withSettingNode(v, [&](auto&& n) { out.push_back(std::move(n)); });
  return out;
}

toml::table settingsToTable(const SettingsTable& in) {
  toml::table out;
  for (const auto& [k, v] : in) {
    withSettingNode(v, [&](auto&& n) { out.insert_or_assign(k, std::move(n)); });
  }
  return out;
}

}  // namespace

// The cursor secret uses standard, padded base64, which is 44 characters for 32 random bytes.
Error Config::ensureCursorSecret() {
  return ensureSecret(*this, &CursorSecret, "cursor_secret", /*urlSafe=*/false, "generating secret");
}

// The auth token uses URL-safe, unpadded base64, which is 43 characters.
Error Config::EnsureAuthToken() {
  return ensureSecret(*this, &AuthToken, "auth_token", /*urlSafe=*/true, "generating auth token");
}

Error Config::SaveTerminalConfig(const std::string& mode, const std::string& customBin,
                                 const std::string& customArgs) {
  // Terminal in memory changes only after the write succeeds. The file's whole "terminal" table is
  // replaced.
  TerminalConfig t{mode, customBin, customArgs};
  Error e = modifyConfig(
      *this, [&](toml::table& m) { m.insert_or_assign("terminal", terminalTable(t)); }, false);
  if (e) return e;
  Terminal = t;
  return Error();
}

Error Config::SaveSettings(const SettingsTable& updates) {
  Error e = modifyConfig(
      *this,
      [&](toml::table& m) {
        // Each update replaces its top-level key, and keys missing from updates are kept.
        for (const auto& [k, v] : updates) {
          withSettingNode(v, [&](auto&& n) { m.insert_or_assign(k, std::move(n)); });
        }
      },
      false);
  if (e) return e;
  // Only "terminal", "github_token", "auth_token" and "remote_access" are copied into fields, and
  // only when the value has the expected type. Other keys reach the file alone.
  for (const auto& [k, v] : updates) {
    if (k == "terminal") {
      if (const auto* t = std::get_if<TerminalConfig>(&v.value)) {
        Terminal = *t;
      } else if (const auto* table = std::get_if<SettingsTable>(&v.value)) {
        // A nested table sets only the terminal fields it holds as strings. Fields it lacks keep
        // their current values.
        auto text = [&](const char* key, std::string* out) {
          auto it = table->find(key);
          if (it == table->end()) return;
          if (const auto* s = std::get_if<std::string>(&it->second.value)) *out = *s;
        };
        text("mode", &Terminal.Mode);
        text("custom_bin", &Terminal.CustomBin);
        text("custom_args", &Terminal.CustomArgs);
      }
    } else if (k == "github_token") {
      if (const auto* s = std::get_if<std::string>(&v.value)) GithubToken = *s;
    } else if (k == "auth_token") {
      if (const auto* s = std::get_if<std::string>(&v.value)) AuthToken = *s;
    } else if (k == "remote_access") {
      if (const auto* b = std::get_if<bool>(&v.value)) RemoteAccess = *b;
    }
  }
  return Error();
}

Error Config::SaveGithubToken(const std::string& token) {
  Error e = modifyConfig(
      *this, [&](toml::table& m) { m.insert_or_assign("github_token", token); }, true);
  if (e) return e;
  GithubToken = token;
  return Error();
}

Error Config::SaveAuthCredentials(const AuthCredentials& creds) {
  Error e = modifyConfig(
      *this, [&](toml::table& m) { m.insert_or_assign("auth", authTable(creds)); }, true);
  if (e) return e;
  Auth = creds;
  return Error();
}

Error Config::ClearAuthCredentials() {
  // Removes the whole "auth" table. The file is still rewritten when no such table exists.
  Error e = modifyConfig(*this, [](toml::table& m) { m.erase("auth"); }, true);
  if (e) return e;
  Auth = AuthCredentials{};
  return Error();
}

}  // namespace quorlant::config
