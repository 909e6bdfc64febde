/*
 * Reads a service's JSON answer field by field through a parsed nlohmann::json value wrapped in
 * JSONAnswer, so the header only forward-declares Value. Parse accepts only an object. Each reader
 * then looks up one key and either writes the caller's field, leaves it alone for an absent or
 * null key, or records a kind mismatch in err_, keeping only the first. Children from Object and
 * Objects hold their own copies of the nested JSON and their own err_, so a caller checks each
 * one's error() separately.
 */
#include "platform/json_answer.h"

#include <nlohmann/json.hpp>

namespace quorlant::platform {

using util::Error;

struct JSONAnswer::Value {
  nlohmann::json j;
};

namespace {

// Every caller rules out null first, so the default branch names the number kinds.
const char* kindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

util::Result<JSONAnswer> JSONAnswer::Parse(std::string_view body) {
  auto v = std::make_shared<Value>();
  try {
    v->j = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::Format("invalid JSON: %s", e.what());
  }
  // The text null becomes an empty object, so every key then reads as absent.
  if (v->j.is_null()) v->j = nlohmann::json::object();
  if (!v->j.is_object()) {
    return Error::Format("cannot decode JSON %s as an object", kindName(v->j));
  }
  return JSONAnswer(std::move(v));
}

void JSONAnswer::String(const char* key, std::string* out) {
  auto it = v_->j.find(key);
  if (it == v_->j.end() || it->is_null()) return;
  if (it->is_string()) {
    *out = it->get<std::string>();
  } else if (err_.ok()) {
    err_ = Error::Format("cannot decode JSON %s as the string %s", kindName(*it), key);
  }
}

void JSONAnswer::Int(const char* key, int64_t* out) {
  auto it = v_->j.find(key);
  if (it == v_->j.end() || it->is_null()) return;
  // An unsigned value above INT64_MAX, such as 18446744073709551615, and any float, such as 1.5,
  // fail here and leave *out unchanged.
  if (it->is_number_integer() &&
      (!it->is_number_unsigned() || it->get<uint64_t>() <= uint64_t(INT64_MAX))) {
    *out = it->get<int64_t>();
  } else if (err_.ok()) {
    err_ = Error::Format("cannot decode JSON %s as the integer %s", kindName(*it), key);
  }
}

JSONAnswer JSONAnswer::Object(const char* key) {
  auto v = std::make_shared<Value>();
  v->j = nlohmann::json::object();
  auto it = v_->j.find(key);
  if (it != v_->j.end() && it->is_object()) {
    // The nested object is copied into the child's own Value.
    v->j = *it;
  } else if (it != v_->j.end() && !it->is_null() && err_.ok()) {
    err_ = Error::Format("cannot decode JSON %s as the object %s", kindName(*it), key);
  }
  // On a mismatch the child is empty, so reads from it leave the caller's fields untouched.
  return JSONAnswer(std::move(v));
}

std::vector<JSONAnswer> JSONAnswer::Objects(const char* key) {
  std::vector<JSONAnswer> out;
  auto it = v_->j.find(key);
  if (it == v_->j.end() || it->is_null()) return out;
  if (!it->is_array()) {
    if (err_.ok()) err_ = Error::Format("cannot decode JSON %s as the list %s", kindName(*it), key);
    return out;
  }
  for (const nlohmann::json& el : *it) {
    if (!el.is_object() && !el.is_null()) {
      if (err_.ok())
        err_ = Error::Format("cannot decode JSON %s in the list %s", kindName(el), key);
      // One wrong element empties the whole result, not just that element.
      return {};
    }
    auto v = std::make_shared<Value>();
    // A null element becomes an empty object, so the list keeps its length.
    v->j = el.is_null() ? nlohmann::json::object() : el;
    out.push_back(JSONAnswer(std::move(v)));
  }
  return out;
}

}  // namespace quorlant::platform
