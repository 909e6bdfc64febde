// A session file that holds one JSON document (Gemini CLI chats, Amp
// threads), read whole for the JSON path reader.
//
// The file is read with one allocation of its own size, and only when it is
// a regular file; checking the document takes no recursion, so neither a
// large nor a deeply nested document can exhaust memory or the stack.
// Stateless and thread-safe.
#pragma once

#include <string>

#include "parser/types.h"
#include "util/result.h"

namespace quorlant::parser {

struct JsonDocument {
  std::string Text;  // the whole document, valid JSON
  FileInfo File;     // path, size and modification time (links followed)
};

// Errors: "stat <path>: <cause>", "read <path>: <cause>" (not a regular
// file included) and "invalid JSON in <path>" (a document cut short too).
util::Result<JsonDocument> ReadJsonDocument(const std::string& path);

}  // namespace quorlant::parser
