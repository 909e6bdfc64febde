// Running an agent's own command-line tool (claude, codex or gemini, found
// on PATH) on a prompt, relaying its output lines while it runs, and turning
// its machine-readable output into the insight text.
//
// The tool gets the prompt on standard input and "CLAUDE_NO_SOUND=1" in its
// environment; it is killed when the context ends. Standard error is read
// on a thread of its own while standard output is read, so neither pipe can
// fill up and stall the tool.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::insight {

// One non-empty output line of the tool, trimmed.
struct LogEvent {
  std::string Stream;  // "stdout" or "stderr"
  std::string Line;
};

// Called from two threads at once (standard output and standard error); may
// be empty.
using LogFunc = std::function<void(const LogEvent&)>;

struct Result {
  std::string Content;  // as the tool returned it, untrimmed
  std::string Agent;    // "claude", "codex" or "gemini"
  std::string Model;    // may be empty
};

using GenerateStreamFunc = std::function<util::Result<Result>(
    const util::Context& ctx, const std::string& agent, const std::string& prompt, LogFunc log)>;

// True for "claude", "codex" and "gemini".
bool SupportedAgent(const std::string& agent);

// One run. Errors: "unsupported agent: <agent>", "<agent> CLI not found:
// ...", and the tool's own failures; texts that carry the tool's output put
// it after "\nstderr: " or "\nraw: ".
util::Result<Result> GenerateStream(const util::Context& ctx, const std::string& agent,
                                    const std::string& prompt, LogFunc log);

// ---- output readers (exposed for tests) ----

// The text cut to `limit` bytes plus "... [truncated N bytes]"; unchanged
// when limit <= 0 or the text fits.
std::string truncateLogLine(const std::string& text, int limit);

// The claude tool's JSON-lines output: the first "result" line with a
// non-blank result; its model, or a key of its modelUsage. False when none.
bool parseClaudeJSONL(const std::string& output, Result* out);

// The codex tool's event lines: agent messages in order (an item id seen
// again replaces its text in place), joined with "\n". Every non-empty line
// is logged on "stdout". Errors: "codex: <message>", "codex stream error",
// "read stream: ...".
util::Result<std::string> parseCodexStream(std::istream& in, const LogFunc& log);

// The gemini tool's stream-json lines: the last "result", else the
// assistant message parts joined with "\n". Errors: "stream: <message>",
// "stream error", "read stream: ...".
util::Result<std::string> parseStreamJSON(std::istream& in, const LogFunc& log);

}  // namespace quorlant::insight
