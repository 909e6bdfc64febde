// Helpers for the records' JSON writers: the API tells a null field from an
// absent one, so every optional field is written one of these two ways.
// Include only from .cpp files that already include <nlohmann/json.hpp>.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorlant::store::jsonput {

using nlohmann::ordered_json;

// Writes the value, or null when absent.
template <typename T>
void PutOrNull(ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
  else j[key] = nullptr;
}

// Writes the value only when present.
template <typename T>
void PutIfPresent(ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

inline void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace quorlant::store::jsonput
