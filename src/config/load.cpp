// Defaults, environment, config.toml and flags: building one Config.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "config/config.h"
#include "config/flags.h"
#include "config/migrate.h"
#include "config/network.h"
#include "config/toml_io.h"
#include "parser/agents.h"
#include "parser/fs.h"
#include "util/log.h"

namespace quorlant::config {

using util::Error;

// ---- paths ----

namespace {

// An unset variable and one set to "" give the same result, so callers treat both as absent.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) { return parser::JoinPath(a, b); }

std::string Config::configPath() const { return joinPath(DataDir, "config.toml"); }
std::string Config::jsonConfigPath() const { return joinPath(DataDir, "config.json"); }

// An agent with no entry in agentDirSource counts as not configured, just like one left at its
// defaults.
bool Config::IsUserConfigured(const parser::AgentType& agent) const {
  auto it = agentDirSource.find(agent);
  return it != agentDirSource.end() && it->second != dirSource::Default;
}

// Returns a copy of the directories, or an empty list for an agent that has no entry.
std::vector<std::string> Config::ResolveDirs(const parser::AgentType& agent) const {
  auto it = AgentDirs.find(agent);
  return it == AgentDirs.end() ? std::vector<std::string>() : it->second;
}

// ---- defaults and environment ----

util::Result<Config> Default() {
  // Every default path is built under $HOME, so an empty or missing HOME fails rather than
  // producing relative paths.
  std::string home = envValue("HOME");
  if (home.empty()) {
    return Error::Wrap("determining home directory", Error::New("$HOME is not defined"));
  }
  Config cfg;
  cfg.DataDir = joinPath(home, ".quorlant");
  cfg.DBPath = joinPath(cfg.DataDir, "sessions.db");
  // Each registered agent starts with its default directories joined under home, and is marked
  // Default so that IsUserConfigured is false until the environment or the file overrides it.
  for (const parser::AgentDef& def : parser::Registry()) {
    std::vector<std::string> dirs;
    for (const auto& d : def.DefaultDirs) dirs.push_back(joinPath(home, d));
    cfg.AgentDirs[def.Type] = std::move(dirs);
    cfg.agentDirSource[def.Type] = dirSource::Default;
  }
  cfg.WatchExcludePatterns = {".git", "node_modules", "__pycache__", ".venv",
                              "venv", "vendor",       ".next",       ".quorlant"};
  cfg.ResultContentBlockedCategories = {"Read", "Glob"};
  return cfg;
}

namespace {

void loadEnv(Config& cfg) {
  for (const parser::AgentDef& def : parser::Registry()) {
    std::string v = envValue(def.EnvVar.c_str());
    if (v.empty()) continue;
    // The environment variable supplies exactly one directory, which replaces the whole default
    // list. Marking the source as Env later stops applyAgentDirs from overriding it with the file.
    cfg.AgentDirs[def.Type] = {v};
    cfg.agentDirSource[def.Type] = dirSource::Env;
  }
  // This runs before loadFile, so a QUORLANT_DATA_DIR given here also decides which config.toml is
  // read.
  if (auto v = envValue("QUORLANT_DATA_DIR"); !v.empty()) cfg.DataDir = v;
  if (auto v = envValue("QUORLANT_PG_URL"); !v.empty()) cfg.PG.URL = v;
  if (auto v = envValue("QUORLANT_PG_SCHEMA"); !v.empty()) cfg.PG.Schema = v;
  if (auto v = envValue("QUORLANT_PG_MACHINE"); !v.empty()) cfg.PG.MachineName = v;
  if (auto v = envValue("QUORLANT_WORKOS_CLIENT_ID"); !v.empty()) cfg.WorkOSClientID = v;
  if (auto v = envValue("QUORLANT_VOSSARY_URL"); !v.empty()) cfg.VossaryURL = v;
  if (auto v = envValue("QUORLANT_WORKOS_API_URL"); !v.empty()) cfg.WorkOSAPIURL = v;
  if (auto v = envValue("QUORLANT_PG_ALLOW_INSECURE"); !v.empty()) {
    std::string low = v;
    for (auto& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Only "1" or any casing of "true" sets AllowInsecure to true. Any other non-empty value, such
    // as "yes", sets it to false.
    cfg.PG.AllowInsecure = v == "1" || low == "true";
  }
}

// ---- typed reading of config.toml ----

const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

// Reads the typed keys of one table; the first mismatch is kept.
class TypedReader {
 public:
  TypedReader(const toml::table& t, std::string prefix) : t_(t), prefix_(std::move(prefix)) {}

  // When a key is absent, *out keeps its previous value. A mismatched type records an error and
  // also leaves *out unchanged.
  void Str(std::string_view key, std::string* out) {
    const toml::node* n = find(key);
    if (!n) return;
    if (auto* s = n->as_string()) *out = s->get();
    else mismatch(key, "string", *n);
  }
  void Bool(std::string_view key, bool* out) {
    const toml::node* n = find(key);
    if (!n) return;
    if (auto* b = n->as_boolean()) *out = b->get();
    else mismatch(key, "boolean", *n);
  }
  void Int(std::string_view key, int* out) {
    const toml::node* n = find(key);
    if (!n) return;
    auto* i = n->as_integer();
    if (!i) return mismatch(key, "integer", *n);
    int64_t v = i->get();
    // TOML integers are 64-bit, so values outside int are refused. For example, proxy.public_port
    // = 3000000000 gives "proxy.public_port: integer 3000000000 out of range".
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      if (err_.ok()) err_ = Error::Format("%s: integer %lld out of range", path(key).c_str(), (long long)v);
      return;
    }
    *out = int(v);
  }
  // The optional separates an absent key (nullopt) from an empty array, so "public_origins = []"
  // can clear a default list.
  void StrList(std::string_view key, std::optional<std::vector<std::string>>* out) {
    const toml::node* n = find(key);
    if (!n) return;
    auto* a = n->as_array();
    if (!a) return mismatch(key, "array", *n);
    std::vector<std::string> list;
    for (size_t i = 0; i < a->size(); ++i) {
      const toml::node& e = *a->get(i);
      if (auto* s = e.as_string()) {
        list.push_back(s->get());
      } else {
        // A single non-string element rejects the whole array, and *out is not touched. For
        // example, ["a", 1] gives "public_origins[1]: expected string, found integer".
        if (err_.ok()) {
          err_ = Error::Format("%s[%zu]: expected string, found %s", path(key).c_str(), i,
                               typeName(e.type()));
        }
        return;
      }
    }
    *out = std::move(list);
  }
  // The nested table, or nullptr when absent or of another kind.
  const toml::table* Table(std::string_view key) {
    const toml::node* n = find(key);
    if (!n) return nullptr;
    if (auto* t = n->as_table()) return t;
    mismatch(key, "table", *n);
    return nullptr;
  }
  std::string path(std::string_view key) const { return prefix_ + std::string(key); }
  const Error& err() const { return err_; }
  // Keeps this reader's own earlier error in preference to a nested one. The result is that the
  // first error in reading order is the one reported.
  void merge(const Error& e) {
    if (err_.ok()) err_ = e;
  }

 private:
  const toml::node* find(std::string_view key) const { return t_.get(key); }
  // Because of the err_.ok() guard, later mismatches never replace the first one.
  void mismatch(std::string_view key, const char* want, const toml::node& n) {
    if (err_.ok()) {
      err_ = Error::Format("%s: expected %s, found %s", path(key).c_str(), want, typeName(n.type()));
    }
  }

  const toml::table& t_;
  std::string prefix_;
  Error err_;
};

// The keys of config.toml that loading reads.
struct FileConfig {
  std::string GithubToken, CursorSecret, PublicURL, AuthToken, WorkOSClientID;
  // These lists are optional, so absence can be told apart from an empty array.
  // ProxySubnetsPresent does the same job for allowed_subnets, which is stored as a plain list in
  // Proxy.
  std::optional<std::vector<std::string>> PublicOrigins, WatchExcludePatterns,
      ResultContentBlockedCategories;
  bool RemoteAccess = false;
  ProxyConfig Proxy;
  bool ProxySubnetsPresent = false;
  TerminalConfig Terminal;
  PGConfig PG;
  AuthCredentials Auth;
};

// The root keys are read first, then each section through a reader with a "section." prefix so
// that error paths read like "pg.url". Only the first error across all of them is returned.
Error readFileConfig(const toml::table& root, FileConfig* fc) {
  TypedReader r(root, "");
  r.Str("github_token", &fc->GithubToken);
  r.Str("cursor_secret", &fc->CursorSecret);
  r.Str("public_url", &fc->PublicURL);
  r.Str("auth_token", &fc->AuthToken);
  r.Str("workos_client_id", &fc->WorkOSClientID);
  r.StrList("public_origins", &fc->PublicOrigins);
  r.StrList("watch_exclude_patterns", &fc->WatchExcludePatterns);
  r.StrList("result_content_blocked_categories", &fc->ResultContentBlockedCategories);
  r.Bool("remote_access", &fc->RemoteAccess);
  if (const toml::table* t = r.Table("proxy")) {
    TypedReader p(*t, "proxy.");
    p.Str("mode", &fc->Proxy.Mode);
    p.Str("bin", &fc->Proxy.Bin);
    p.Str("bind_host", &fc->Proxy.BindHost);
    p.Int("public_port", &fc->Proxy.PublicPort);
    p.Str("tls_cert", &fc->Proxy.TLSCert);
    p.Str("tls_key", &fc->Proxy.TLSKey);
    std::optional<std::vector<std::string>> subnets;
    p.StrList("allowed_subnets", &subnets);
    if (subnets) {
      fc->Proxy.AllowedSubnets = std::move(*subnets);
      fc->ProxySubnetsPresent = true;
    }
    // The sub-reader's error is merged only after all of its keys have been read, so one bad key
    // does not stop its neighbours from being read into fc.
    r.merge(p.err());
  }
  if (const toml::table* t = r.Table("terminal")) {
    TypedReader p(*t, "terminal.");
    p.Str("mode", &fc->Terminal.Mode);
    p.Str("custom_bin", &fc->Terminal.CustomBin);
    p.Str("custom_args", &fc->Terminal.CustomArgs);
    r.merge(p.err());
  }
  if (const toml::table* t = r.Table("pg")) {
    TypedReader p(*t, "pg.");
    p.Str("url", &fc->PG.URL);
    p.Str("schema", &fc->PG.Schema);
    p.Str("machine_name", &fc->PG.MachineName);
    p.Bool("allow_insecure", &fc->PG.AllowInsecure);
    r.merge(p.err());
  }
  if (const toml::table* t = r.Table("auth")) {
    TypedReader p(*t, "auth.");
    p.Str("access_token", &fc->Auth.AccessToken);
    p.Str("refresh_token", &fc->Auth.RefreshToken);
    p.Str("expires_at", &fc->Auth.ExpiresAt);
    p.Str("user_id", &fc->Auth.UserID);
    p.Str("user_email", &fc->Auth.UserEmail);
    p.Str("org_id", &fc->Auth.OrgID);
    p.Str("gateway_key", &fc->Auth.GatewayKey);
    p.Str("gateway_url", &fc->Auth.GatewayURL);
    r.merge(p.err());
  }
  return r.err();
}

// Empty strings mean "not in the file" and leave the current value alone, so the file cannot clear
// a value to "".
void applyFileConfig(Config& cfg, const FileConfig& fc) {
  if (!fc.GithubToken.empty()) cfg.GithubToken = fc.GithubToken;
  if (!fc.CursorSecret.empty()) cfg.CursorSecret = fc.CursorSecret;
  if (!fc.PublicURL.empty()) cfg.PublicURL = fc.PublicURL;
  if (!fc.AuthToken.empty()) cfg.AuthToken = fc.AuthToken;
  if (!fc.WorkOSClientID.empty()) cfg.WorkOSClientID = fc.WorkOSClientID;
  if (fc.PublicOrigins) cfg.PublicOrigins = *fc.PublicOrigins;
  if (fc.WatchExcludePatterns) cfg.WatchExcludePatterns = *fc.WatchExcludePatterns;
  if (fc.ResultContentBlockedCategories) {
    cfg.ResultContentBlockedCategories = *fc.ResultContentBlockedCategories;
  }
  const ProxyConfig& p = fc.Proxy;
  // A single proxy key replaces the whole ProxyConfig. Proxy fields that the file does not mention
  // take fc.Proxy's values rather than keeping earlier ones.
  if (!p.Mode.empty() || !p.Bin.empty() || !p.BindHost.empty() || p.PublicPort != 0 ||
      !p.TLSCert.empty() || !p.TLSKey.empty() || fc.ProxySubnetsPresent) {
    cfg.Proxy = p;
  }
  // The terminal section counts only when mode is set. custom_bin or custom_args on their own are
  // ignored.
  if (!fc.Terminal.Mode.empty()) cfg.Terminal = fc.Terminal;
  // This is assigned unconditionally, so a file without remote_access sets it to false.
  cfg.RemoteAccess = fc.RemoteAccess;
  // The environment wins over the file for the connection settings.
  const char* envURL = std::getenv("QUORLANT_PG_URL");
  // The environment is checked again here because loadEnv has already stored these values in cfg,
  // and the file is applied after it.
  const char* envSchema = std::getenv("QUORLANT_PG_SCHEMA");
  const char* envMachine = std::getenv("QUORLANT_PG_MACHINE");
  if (!fc.PG.URL.empty() && !(envURL && *envURL)) cfg.PG.URL = fc.PG.URL;
  if (!fc.PG.Schema.empty() && !(envSchema && *envSchema)) cfg.PG.Schema = fc.PG.Schema;
  if (!fc.PG.MachineName.empty() && !(envMachine && *envMachine)) {
    cfg.PG.MachineName = fc.PG.MachineName;
  }
  // The file can only turn AllowInsecure on. A false in the file does not undo a true from the
  // environment.
  if (fc.PG.AllowInsecure) cfg.PG.AllowInsecure = true;
  // The auth credentials are replaced together, and only when an access token is present.
  if (!fc.Auth.AccessToken.empty()) cfg.Auth = fc.Auth;
}

// Agent directory keys: arrays of texts; bad values are logged and skipped.
void applyAgentDirs(Config& cfg, const toml::table& root) {
  for (const parser::AgentDef& def : parser::Registry()) {
    if (def.ConfigKey.empty()) continue;
    const toml::node* n = root.get(def.ConfigKey);
    if (!n) continue;
    // Directories from the environment take precedence, so the file's key is skipped for those
    // agents.
    if (cfg.agentDirSource[def.Type] == dirSource::Env) continue;
    const toml::array* a = n->as_array();
    if (!a) {
      util::Logf("config: %s: expected string array: got %s", def.ConfigKey.c_str(),
                 typeName(n->type()));
      continue;
    }
    std::vector<std::string> dirs;
    const toml::node* badElem = nullptr;
    for (const toml::node& e : *a) {
      if (auto* s = e.as_string()) {
        dirs.push_back(s->get());
      } else {
        badElem = &e;
        break;
      }
    }
    if (badElem) {
      util::Logf("config: %s: expected string array: element is %s", def.ConfigKey.c_str(),
                 typeName(badElem->type()));
      continue;
    }
    // An empty array keeps the existing directories and their source, rather than leaving the
    // agent with none.
    if (dirs.empty()) continue;
    cfg.AgentDirs[def.Type] = std::move(dirs);
    cfg.agentDirSource[def.Type] = dirSource::File;
  }
}

Error loadFile(Config& cfg) {
  // The migration runs before config.toml is read, and any error from it aborts loading.
  if (Error e = migrateJSONToTOML(cfg)) return e;
  std::string path = cfg.configPath();
  std::string text;
  if (int err = readWholeFile(path, &text)) {
    // A missing config.toml is not an error. The config then stays as the defaults plus the
    // environment.
    if (err == ENOENT) return Error();
    return Error::Wrap("parsing config", osError("read", path, err));
  }
  auto table = parseTOML(text, path);
  if (!table.ok()) return Error::Wrap("parsing config", table.error());
  FileConfig fc;
  if (Error e = readFileConfig(*table, &fc)) return Error::Wrap("parsing config", e);
  // The typed keys are applied only after the whole file has been read without error, so a type
  // mismatch leaves cfg exactly as it was.
  applyFileConfig(cfg, fc);
  applyAgentDirs(cfg, *table);
  return Error();
}

void applyFlags(Config& cfg, const FlagSet& flags) {
  // The int flags have already been checked by the FlagSet. An empty or non-numeric text would
  // leave v at 0.
  auto toInt = [](const std::string& s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  // Visit walks only the flags given on the command line, so unset flags with defaults never
  // override the file or environment values. Flag names not listed here are ignored.
  flags.Visit([&](const Flag& f) {
    const std::string v = f.Value->String();
    const std::string& n = f.Name;
    if (n == "host") {
      cfg.Host = v;
      cfg.HostExplicit = true;
    } else if (n == "port") {
      cfg.Port = toInt(v);
    } else if (n == "public-url") {
      cfg.PublicURL = v;
    } else if (n == "public-origin") {
      // String() joins every use with ",", so "-public-origin a,b -public-origin c" gives "a,b,c",
      // which splits back to {a, b, c}. The result replaces the file's list instead of extending
      // it.
      cfg.PublicOrigins = splitFlagList(v);
    } else if (n == "proxy") {
      cfg.Proxy.Mode = v;
    } else if (n == "caddy-bin") {
      cfg.Proxy.Bin = v;
    } else if (n == "proxy-bind-host") {
      cfg.Proxy.BindHost = v;
    } else if (n == "public-port") {
      cfg.Proxy.PublicPort = toInt(v);
    } else if (n == "tls-cert") {
      cfg.Proxy.TLSCert = v;
    } else if (n == "tls-key") {
      cfg.Proxy.TLSKey = v;
    } else if (n == "allowed-subnet") {
      cfg.Proxy.AllowedSubnets = splitFlagList(v);
    } else if (n == "no-browser") {
      // The value is compared with the FlagValue's text, so only "true" sets NoBrowser.
      cfg.NoBrowser = v == "true";
    }
  });
}

// Defaults, environment and file; the common start of every loader.
util::Result<Config> loadBase() {
  // Sources are applied in order of precedence: defaults, then the environment, then the file.
  auto d = Default();
  if (!d.ok()) return d.error();
  Config cfg = std::move(*d);
  loadEnv(cfg);
  if (Error e = loadFile(cfg)) return Error::Wrap("loading config file", e);
  return cfg;
}

}  // namespace

// ---- loaders ----

util::Result<Config> LoadMinimal() {
  auto base = loadBase();
  if (!base.ok()) return base.error();
  Config cfg = std::move(*base);
  // DBPath is rebuilt after finalize because DataDir may have moved away from the default under
  // HOME through the environment.
  if (Error e = finalize(cfg)) return e;
  if (Error e = cfg.ensureCursorSecret()) return Error::Wrap("ensuring cursor secret", e);
  cfg.DBPath = joinPath(cfg.DataDir, "sessions.db");
  return cfg;
}

// finalize has already run inside LoadMinimal, and it runs again here so that the values from the
// flags are checked as well.
util::Result<Config> Load(const FlagSet* flags) {
  auto loaded = LoadMinimal();
  if (!loaded.ok()) return loaded.error();
  Config cfg = std::move(*loaded);
  if (flags) applyFlags(cfg, *flags);
  if (Error e = finalize(cfg)) return e;
  return cfg;
}

// This is built from loadBase rather than LoadMinimal, so finalize runs only once, after the
// flags.
util::Result<Config> LoadPGServe(const FlagSet* flags) {
  auto base = loadBase();
  if (!base.ok()) return base.error();
  Config cfg = std::move(*base);
  if (Error e = cfg.ensureCursorSecret()) return Error::Wrap("ensuring cursor secret", e);
  cfg.DBPath = joinPath(cfg.DataDir, "sessions.db");
  // Serving from PostgreSQL is local unless the flags say otherwise.
  cfg.Host = "127.0.0.1";
  // The network settings from the file or environment are discarded here, so only the defaults
  // written here and the flags apply. The remaining settings, such as PG and auth, are kept.
  cfg.Port = 3815;
  cfg.PublicURL.clear();
  cfg.PublicOrigins.clear();
  cfg.Proxy = ProxyConfig{};
  cfg.RemoteAccess = false;
  cfg.NoBrowser = false;
  cfg.HostExplicit = false;
  if (flags) applyFlags(cfg, *flags);
  if (Error e = finalize(cfg)) return e;
  return cfg;
}

// Only HOME and QUORLANT_DATA_DIR are consulted. config.toml is not read, and no migration runs.
util::Result<std::string> ResolveDataDir() {
  auto d = Default();
  if (!d.ok()) return d.error();
  std::string dir = d->DataDir;
  if (auto v = envValue("QUORLANT_DATA_DIR"); !v.empty()) dir = v;
  return dir;
}

}  // namespace quorlant::config
