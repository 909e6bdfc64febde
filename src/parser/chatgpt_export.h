// The reader of a ChatGPT data export: every conversation of the unpacked
// export folder becomes one ParseResult, handed to a callback before the
// next one is read, so that memory holds one conversation whatever the size
// of the export. Of each conversation only the visible branch is read, from
// the root to the conversation's current node.
//
// Not an agent of the agent table: only the chat-export importer calls it.
// Stateless; runs on its caller's thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "parser/types.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::parser {

// Turns an export's image pointers into images the archive can serve;
// implemented by the importer.
class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  // Copies the image file at `path` into the archive; the reference under
  // which it is served.
  virtual util::Result<std::string> Copy(const std::string& path) = 0;
  // The export's file that the pointer ("file-service://...",
  // "sediment://...") names; found is false when there is none.
  virtual std::pair<std::string, bool> Resolve(const std::string& pointer) = 0;
};

using ExportCallback = std::function<util::Error(ParseResult)>;

// Reads the folder's "conversations-*.json" files in name order, or its
// "conversations.json" when there are none. `resolver` may be null (images
// then read "[image unavailable]"). An error of the callback stops the
// reading. Errors: "no conversation files found in <dir>", "parsing <file>:
// <cause>" with the cause "opening file: ...", "reading opening token: ...",
// "expected JSON array, got ...", "decoding conversation: ...", a reading
// error of the array (a file cut off before its closing "]" included) or
// the callback's error. Results handed over before an error stay with the
// caller.
util::Error ParseChatGPTExport(const std::string& dir, AssetResolver* resolver,
                               const ExportCallback& callback);

// Whether the folder holds files ParseChatGPTExport reads.
bool HasChatGPTConversations(const std::string& dir);

// The typography of ChatGPT's prose made plain: curly quotes, dashes and the
// ellipsis become their ASCII forms. Exposed for the tests.
std::string NormalizeChatGPTTypography(std::string_view text);

}  // namespace quorlant::parser
