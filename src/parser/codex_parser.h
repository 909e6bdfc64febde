// Codex rollouts: one JSON-lines file per session ("rollout-...-<uuid>.jsonl").
//
// ParseCodexSession turns a whole rollout into one session: user and
// assistant messages, one assistant message per function call of the model
// (display text and input built by codex_display.h), and the results that
// spawned subagents report, attached to the call that waited for them (or
// spawned them) as ParsedToolResultEvents.
//
// ParseCodexSessionFrom reads only the lines appended after a byte offset of
// an already stored rollout. Whenever the appended lines carry subagent
// results it cannot attach on its own, it refuses with
// ErrCodexNeedsFullParse, and the caller parses the whole file instead.
//
// Both functions keep no state between calls and take no locks; different
// files may be parsed concurrently on different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "parser/incremental.h"
#include "parser/types.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::parser {

// "codex subagent event requires full parse": returned unwrapped by
// ParseCodexSessionFrom; callers match it with err.Is(ErrCodexNeedsFullParse).
// It carries ErrWholeParseRequired.
extern const util::Error ErrCodexNeedsFullParse;

// Parses the whole rollout at `path`. The session id is "codex:" and the id
// of the session-meta line, or the file name without ".jsonl" when there is
// none. An exec session (originator "codex_exec") gives an empty optional
// and no error unless `includeExec` is set. Warnings counts the lines
// passed over. Errors: "stat <path>: ...", "open <path>: ...",
// "reading codex <path>: ...".
util::Result<std::optional<ParseResult>> ParseCodexSession(const std::string& path,
                                                           const std::string& machine,
                                                           bool includeExec);

// Reads the lines after byte `offset` of `path` (which must lie on a line
// boundary, as a previous read's offset + Consumed does) and numbers the new
// messages from `startOrdinal`; the result's EndedAt is the time of the last
// timestamped line read (zero when none). With `includeExec` fixed to false
// it has the shape of IncrementalParseFunc. Session-meta lines are skipped, so
// `includeExec` has no effect. The model of the first new messages is that of
// the last turn-context line before the offset, as in a full parse.
// Errors: ErrCodexNeedsFullParse (unwrapped) when an appended line holds a
// wait call or a subagent result; "reading codex <path> from offset <n>: ..."
// when the file cannot be opened, positioned or read. No messages are
// returned with an error.
util::Result<IncrementalResult> ParseCodexSessionFrom(const std::string& path, int64_t offset,
                                                      int startOrdinal, bool includeExec);

}  // namespace quorlant::parser
