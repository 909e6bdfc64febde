// The message record a parser builds from a display text it assembled, and
// the joins such texts are made of. Pure and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "parser/types.h"
#include "util/json_path.h"
#include "util/time.h"

namespace quorlant::parser {

// A message of `role` at `time` whose display text is `text`, with its
// length in bytes; the ordinal and everything else are left to the caller.
ParsedMessage TextMessage(RoleType role, util::Time time, std::string text);

// The parts joined by newlines.
std::string JoinLines(const std::vector<std::string>& parts);

// The non-empty "text" of the elements of type "text" of an array of
// content blocks, joined by newlines; "" for anything but an array.
std::string JoinTextBlocks(util::JsonValue blocks);

}  // namespace quorlant::parser
