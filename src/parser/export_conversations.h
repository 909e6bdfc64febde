// What the chat-export readers share: walking an export's array of
// conversation objects one at a time, and reading a text field of one.
// Internal to the export readers.
#pragma once

#include <functional>
#include <istream>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/error.h"

namespace quorlant::parser {

// Hands each element of the JSON array read from `in` to `each`, decoded,
// before reading the next; an error of `each` stops the walk and is returned
// unchanged. Errors: those of JsonArrayStream (an array cut off before its
// closing "]" included) and "decoding conversation: <cause>" for an element
// that is not a JSON object.
util::Error ForEachConversation(std::istream& in,
                                const std::function<util::Error(nlohmann::json&)>& each);

// The text of key `key` of an object when it is a JSON string, else "".
std::string JsonText(const nlohmann::json& obj, const char* key);

}  // namespace quorlant::parser
