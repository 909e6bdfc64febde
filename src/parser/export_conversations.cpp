/*
 * Walks an export's top-level JSON array through JsonArrayStream, decoding each element and
 * handing it to a callback before reading the next. The walk stops at the first stream, decode or
 * callback error.
 */
#include "parser/export_conversations.h"

#include <nlohmann/json.hpp>

#include "parser/json_array_stream.h"

namespace quorlant::parser {

util::Error ForEachConversation(std::istream& in,
                                const std::function<util::Error(nlohmann::json&)>& each) {
  JsonArrayStream stream(in);
  if (util::Error e = stream.Open()) return e;
  std::string element;
  while (true) {
    auto next = stream.Next(&element);
    if (!next.ok()) return next.error();
    // A false value means the array ended: the walk finishes with no error.
    if (!*next) return util::Error();
    // Parsing with exceptions off yields a discarded value for bad JSON, turned into an error
    // below instead of a throw.
    nlohmann::json conv = nlohmann::json::parse(element, nullptr, false);
    if (conv.is_discarded() || !conv.is_object()) {
      return util::Error::Wrap(
          "decoding conversation",
          util::Error::New(conv.is_discarded() ? "invalid JSON" : "not a JSON object"));
    }
    if (util::Error e = each(conv)) return e;
  }
}

// Non-object inputs, missing keys and non-string values all give "".
std::string JsonText(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace quorlant::parser
