// The reader of a Claude.ai data export's conversations file: every
// conversation with messages becomes one ParseResult, handed to a callback
// before the next one is read, so that memory holds one conversation
// whatever the size of the export.
//
// Not an agent of the agent table: only the chat-export importer calls it.
// Stateless; runs on its caller's thread.
#pragma once

#include <istream>

#include "parser/chatgpt_export.h"
#include "parser/types.h"
#include "util/error.h"

namespace quorlant::parser {

// Counts of what the reader passed over, for the caller to report.
struct ClaudeAIExportSkips {
  // Conversations without a "uuid": their session id would be the bare
  // prefix, shared by every such conversation.
  int WithoutID = 0;
};

// Reads the JSON array of conversations from `in`. A conversation without
// entries, or without an id, yields nothing. An error of the callback stops
// the reading and is returned unchanged. Errors: "reading opening token:
// ...", "expected JSON array, got ...", "decoding conversation: ...",
// "converting conversation <uuid>: parsing created_at|updated_at: ...", and
// a reading error of the array (an export cut off before its closing "]"
// included). `skips` may be null.
util::Error ParseClaudeAIExport(std::istream& in, const ExportCallback& callback,
                                ClaudeAIExportSkips* skips = nullptr);

}  // namespace quorlant::parser
