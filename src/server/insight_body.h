// Request bodies of the insight and skill endpoints, and the error answer
// of their store reads. Internal to package server.
#pragma once

#include <initializer_list>
#include <map>
#include <string>

#include "server/http.h"
#include "util/error.h"

namespace quorlant::server {

// The text keys of a JSON object body; an absent or null key is "".
using TextFields = std::map<std::string, std::string>;

// Reads the body's first JSON value into `out` (every listed key present).
// False when the body is empty or no JSON, is neither an object nor null, or
// a listed key holds something other than a text. Other keys are ignored.
bool decodeTextFields(const Request& r, std::initializer_list<const char*> keys, TextFields* out);

// A failed store read: a cancelled or timed-out request as every handler
// answers it, anything else 500 with the error's text.
void writeReadError(ResponseWriter& w, const util::Error& err);

}  // namespace quorlant::server
