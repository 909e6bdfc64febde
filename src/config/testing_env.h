// Test helpers (header only, used by the *_test.cpp files): a scratch
// directory, an environment guard that restores every variable it
// touched, and a clean environment for the configuration loaders whose HOME
// is a scratch directory, so no test reads or writes the real home.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "parser/agents.h"
#include "platform/fs_testing.h"

namespace quorlant::config::testing {

using TempDir = platform::testing::TempDir;

// Sets and unsets environment variables; the destructor restores the
// values they had before the first change.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME at a scratch directory and every variable the loaders read unset.
// The default data directory is then <home>/.quorlant.
class ConfigEnv {
 public:
  ConfigEnv() {
    env.Set("HOME", home.path());
    for (const char* v : {"QUORLANT_DATA_DIR", "QUORLANT_PG_URL", "QUORLANT_PG_SCHEMA",
                          "QUORLANT_PG_MACHINE", "QUORLANT_PG_ALLOW_INSECURE",
                          "QUORLANT_WORKOS_CLIENT_ID", "QUORLANT_VOSSARY_URL"}) {
      env.Unset(v);
    }
    for (const auto& def : parser::Registry()) env.Unset(def.EnvVar);
  }
  std::string dataDir() const { return home.path() + "/.quorlant"; }
  std::string configPath() const { return dataDir() + "/config.toml"; }

  TempDir home;
  ScopedEnv env;
};

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline mode_t fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace quorlant::config::testing
