// The shape of an incremental reader: the lines appended to a transcript
// after a byte offset the sync engine stored, read without parsing the whole
// file again. Each agent that can be read this way (Claude Code, Codex) has a
// function of this shape in the agent table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "parser/types.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::parser {

// What an incremental read produced.
struct IncrementalResult {
  std::vector<ParsedMessage> Messages;  // ordinals counting up from the start ordinal
  util::Time EndedAt;                   // zero when no appended line had a time
  int64_t Consumed = 0;                 // bytes from the offset to the end of the last valid line
  // Lines passed over before the end of the last valid line; those after it
  // are read again by the next read.
  ParseWarnings Warnings;
};

// Carried by the error of a reader that refuses on purpose, because the
// appended lines hold something only a whole parse can place (not because
// reading failed). A reader's own refusal is made with Error::WrapText
// around it; callers test err.Is(ErrWholeParseRequired).
inline const util::Error ErrWholeParseRequired = util::Error::Sentinel("whole parse required");

// (path, byte offset, start ordinal). Any error means the caller parses the
// whole file; no messages come with it.
using IncrementalParseFunc =
    std::function<util::Result<IncrementalResult>(const std::string& path, int64_t offset,
                                                  int startOrdinal)>;

}  // namespace quorlant::parser
