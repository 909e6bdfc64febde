#include "config/migrate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/toml_io.h"
#include "util/json_depth.h"

namespace quorlant::config {

using util::Error;

namespace {

bool pathMissing(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

toml::array toArray(const nlohmann::json& j);
toml::table toTable(const nlohmann::json& j);

// Hands `use` the TOML node of a JSON value; returns false (and calls
// nothing) for null, which TOML cannot hold and which is left out.
template <typename F>
bool withNode(const nlohmann::json& j, F&& use) {
  using nlohmann::json;
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      use(toml::value<bool>(j.get<bool>()));
      return true;
    case json::value_t::number_integer:
      use(toml::value<int64_t>(j.get<int64_t>()));
      return true;
    case json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<int64_t>::max())) use(toml::value<int64_t>(int64_t(u)));
      else use(toml::value<double>(double(u)));
      return true;
    }
    case json::value_t::number_float: {
      double d = j.get<double>();
      // Whole numbers (ports, counts) must come out as TOML integers, or
      // the typed read of config.toml refuses them.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        use(toml::value<int64_t>(int64_t(d)));
      } else {
        use(toml::value<double>(d));
      }
      return true;
    }
    case json::value_t::string:
      use(toml::value<std::string>(j.get<std::string>()));
      return true;
    case json::value_t::array:
      use(toArray(j));
      return true;
    case json::value_t::object:
      use(toTable(j));
      return true;
    case json::value_t::binary:
      return false;
  }
  return false;
}

toml::array toArray(const nlohmann::json& j) {
  toml::array a;
  for (const auto& e : j) {
    withNode(e, [&](auto&& node) { a.push_back(std::move(node)); });
  }
  return a;
}

toml::table toTable(const nlohmann::json& j) {
  toml::table t;
  for (const auto& [k, v] : j.items()) {
    withNode(v, [&](auto&& node) { t.insert_or_assign(k, std::move(node)); });
  }
  return t;
}

}  // namespace

Error migrateJSONToTOML(const Config& cfg) {
  const std::string tomlPath = cfg.configPath();
  const std::string jsonPath = cfg.jsonConfigPath();
  // Only when config.toml is known to be absent; any other lookup failure
  // is left for the read that follows to report.
  if (!pathMissing(tomlPath)) return Error();
  if (pathMissing(jsonPath)) return Error();

  auto lock = ConfigLock::Acquire(cfg.DataDir);
  if (!lock.ok()) return lock.error();
  // Another process may have migrated while we waited.
  if (!pathMissing(tomlPath)) return Error();

  std::string text;
  if (int err = readWholeFile(jsonPath, &text)) {
    if (err == ENOENT) return Error();
    return Error::Wrap("reading config.json for migration", osError("read", jsonPath, err));
  }
  // Converting to TOML recurses once per level; no configuration comes
  // anywhere near this deep.
  constexpr size_t kMaxDepth = 64;
  if (util::JsonNestingDepth(text) > kMaxDepth) {
    return Error::Wrap("parsing config.json for migration",
                       Error::New("nested deeper than " + std::to_string(kMaxDepth) + " levels"));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::Wrap("parsing config.json for migration", Error::New(e.what()));
  }
  if (!doc.is_object()) {
    return Error::Wrap("parsing config.json for migration",
                       Error::New(std::string("expected an object, found ") + doc.type_name()));
  }
  auto encoded = encodeTOML(toTable(doc));
  if (!encoded.ok()) return Error::Wrap("encoding config.toml", encoded.error());
  if (Error e = writeFileAtomic(tomlPath, *encoded)) return Error::Wrap("writing config.toml", e);

  // The old file holds the same secrets: restrict it before it takes its
  // new name.
  const std::string bakPath = jsonPath + ".bak";
  if (chmod(jsonPath.c_str(), 0600) != 0) {
    return Error::Wrap("renaming config.json to .bak", osError("chmod", jsonPath, errno));
  }
  if (std::rename(jsonPath.c_str(), bakPath.c_str()) != 0) {
    return Error::Wrap("renaming config.json to .bak", osError("rename", jsonPath + " " + bakPath, errno));
  }
  return Error();
}

}  // namespace quorlant::config
