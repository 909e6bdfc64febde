// The operation log of a VS Code Copilot chat session (".jsonl"): a list of
// edits to one JSON document, replayed here to rebuild that document.
//
// Each line is an object {"kind": K, "k": [path...], "v": value, "i": index}:
// kind 0 replaces the whole document with "v", 1 sets the value at the path,
// 2 pushes the elements of the array "v" onto the array at the path (before
// position "i" when given, clamped to the array), 3 deletes an object member.
// Edits never create anything on the way: a path through a missing member,
// or an array index out of range, leaves the document as it was. Lines that
// are not such an object are passed over, as are edits before the first
// kind-0 line.
//
// The replay edits one document in place, so a log costs time in proportion
// to its size, however many pushes it holds. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>

#include "parser/types.h"
#include "util/result.h"

namespace quorlant::parser {

// The document the log at `path` builds, as compact JSON, or none when the
// log never sets one (no kind-0 line, or a last kind-0 value of null).
// Errors: "open <path>: <cause>", "jsonl initial: <cause>" (a kind-0 line
// whose value is missing or unreadable), "scan <path>: <cause>" (a read
// failure or a line over 64 MiB), "jsonl <path>: document nested too deep".
// With `skipped`, the lines that were not JSON, or nested more than 1000
// levels deep, are counted in its LinesNotJSON.
util::Result<std::optional<std::string>> reconstructJSONL(const std::string& path,
                                                          ParseWarnings* skipped = nullptr);

// The same over the log's text, for callers that hold it already; `name`
// stands for the path in errors.
util::Result<std::optional<std::string>> reconstructJSONLText(const std::string& name,
                                                              const std::string& text,
                                                              ParseWarnings* skipped = nullptr);

}  // namespace quorlant::parser
