// Config: the one configuration record of the command-line program.
//
// Every command loads a fresh Config once at its start, from built-in
// defaults, the environment, config.toml in the data directory (migrated
// once from the older config.json) and, for the serving commands, the
// command line; it is then passed on by value.
//
// Precedence: flags over config.toml over environment over defaults, except
// that the data directory comes only from QUORLANT_DATA_DIR, the account
// service URL only from QUORLANT_VOSSARY_URL, host, port and no-browser only
// from flags, and for the PostgreSQL url, schema and machine name and each
// agent's directories the environment wins over the file (allow_insecure is
// true when either says so).
//
// A Config is a plain value and not synchronised: a component that shares
// one copy between threads guards it itself, and calls the writers (which
// change the record as well as the file) under that guard. The writers take
// an inter-process lock on the data directory around each read-modify-write
// of config.toml, and replace the file atomically with mode 0600.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parser/types.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::config {

class FlagSet;

struct ProxyConfig {
  std::string Mode;      // "" or "caddy"
  std::string Bin;       // the Caddy executable
  std::string BindHost;
  int PublicPort = 0;    // 0 = unset
  std::string TLSCert;
  std::string TLSKey;
  std::vector<std::string> AllowedSubnets;  // CIDR texts

  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

struct TerminalConfig {
  std::string Mode;
  std::string CustomBin;
  std::string CustomArgs;

  friend bool operator==(const TerminalConfig&, const TerminalConfig&) = default;
};

struct PGConfig {
  std::string URL;
  std::string Schema;
  std::string MachineName;
  bool AllowInsecure = false;

  friend bool operator==(const PGConfig&, const PGConfig&) = default;
};

// The account login, stored as the table auth of config.toml.
struct AuthCredentials {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpiresAt;  // RFC 3339 in UTC
  std::string UserID;
  std::string UserEmail;
  std::string OrgID;
  std::string GatewayKey;
  std::string GatewayURL;

  bool Empty() const { return AccessToken.empty(); }
  friend bool operator==(const AuthCredentials&, const AuthCredentials&) = default;
};

// Where an agent's directories came from.
enum class dirSource : int { Default = 0, File = 1, Env = 2 };

// A generic value for SaveSettings: text, boolean, number, list, nested
// table, or a whole TerminalConfig.
struct SettingValue;
using SettingsTable = std::map<std::string, SettingValue>;
struct SettingValue {
  using Variant = std::variant<std::string, bool, int64_t, double, std::vector<SettingValue>,
                               SettingsTable, TerminalConfig>;
  Variant value;

  SettingValue() = default;
  SettingValue(std::string v) : value(std::move(v)) {}  // NOLINT: implicit by design
  SettingValue(const char* v) : value(std::string(v)) {}  // NOLINT
  SettingValue(bool v) : value(v) {}                  // NOLINT
  SettingValue(int v) : value(int64_t{v}) {}          // NOLINT
  SettingValue(int64_t v) : value(v) {}               // NOLINT
  SettingValue(double v) : value(v) {}                // NOLINT
  SettingValue(std::vector<SettingValue> v) : value(std::move(v)) {}  // NOLINT
  SettingValue(SettingsTable v) : value(std::move(v)) {}              // NOLINT
  SettingValue(TerminalConfig v) : value(std::move(v)) {}             // NOLINT
};

struct Config {
  std::string Host = "127.0.0.1";
  int Port = 3815;
  std::string DataDir;
  std::string DBPath;  // DataDir joined with "sessions.db"
  std::string PublicURL;
  std::vector<std::string> PublicOrigins;
  ProxyConfig Proxy;
  std::vector<std::string> WatchExcludePatterns;
  std::string CursorSecret;
  std::string GithubToken;
  TerminalConfig Terminal;
  std::string AuthToken;
  bool RemoteAccess = false;
  bool NoBrowser = false;  // accepted and stored; nothing acts on it
  PGConfig PG;
  std::string WorkOSClientID;
  std::string VossaryURL;
  // Base URL of the identity provider's API (QUORLANT_WORKOS_API_URL only);
  // empty means the built-in default.
  std::string WorkOSAPIURL;
  AuthCredentials Auth;
  util::Duration WriteTimeout = std::chrono::seconds(30);  // server handler time limit
  std::map<parser::AgentType, std::vector<std::string>> AgentDirs;
  // Set by the loaders; read through IsUserConfigured.
  std::map<parser::AgentType, dirSource> agentDirSource;
  std::vector<std::string> ResultContentBlockedCategories;
  bool HostExplicit = false;  // -host was given

  // DataDir joined with "config.toml" / "config.json".
  std::string configPath() const;
  std::string jsonConfigPath() const;

  // True when the agent's directories came from the file or the environment.
  bool IsUserConfigured(const parser::AgentType& agent) const;
  // The agent's directories (empty for an unknown agent).
  std::vector<std::string> ResolveDirs(const parser::AgentType& agent) const;

  // ---- writers of config.toml ----
  // Each one rewrites the whole file (other keys, including unknown ones,
  // are kept) and updates this record after a successful write.

  // Generates the cursor secret (44 characters of standard base64) when
  // the record has none. When another process stored one in the meantime,
  // that one is adopted instead.
  util::Error ensureCursorSecret();
  // Generates the remote-access token (43 characters of URL-safe base64)
  // when the record has none; adopts one stored in the meantime.
  util::Error EnsureAuthToken();
  // Replaces the table terminal with mode, custom_bin and custom_args.
  util::Error SaveTerminalConfig(const std::string& mode, const std::string& customBin,
                                 const std::string& customArgs);
  // Replaces each given top-level key; the record is then refreshed from
  // terminal, github_token, auth_token and remote_access when given with
  // the expected kind.
  util::Error SaveSettings(const SettingsTable& updates);
  util::Error SaveGithubToken(const std::string& token);
  util::Error SaveAuthCredentials(const AuthCredentials& creds);
  util::Error ClearAuthCredentials();
};

// The built-in defaults. Fails only when the home directory is unknown:
// "determining home directory: ...".
util::Result<Config> Default();
// Configuration of the commands that take no serve flags.
util::Result<Config> LoadMinimal();
// Configuration of serve: LoadMinimal, then the flags given explicitly on
// `flags` (registered with RegisterServeFlags and parsed), then the network
// normalisation. A null `flags` applies no flag.
util::Result<Config> Load(const FlagSet* flags);
// Configuration of pg serve: like Load, but host, port, public URL and
// origins, proxy, remote access and no-browser come only from the flags.
util::Result<Config> LoadPGServe(const FlagSet* flags);
// The data directory by the loaders' rule, without touching any file.
util::Result<std::string> ResolveDataDir();

// The parts joined with "/" and cleaned, empty parts skipped
// (parser::JoinPath under the configuration's name).
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace quorlant::config
