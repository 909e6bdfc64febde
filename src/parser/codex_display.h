// Display text and input text of a Codex function call.
//
// A Codex "function_call" becomes one assistant message: its content is a
// short display text (a bracketed tool header, optionally followed by one or
// more lines: a "$ " command line, a preview of the arguments, the files of a
// patch), and its one tool call carries the arguments as JSON text.
//
// The functions take the payload object of a "function_call" rollout line,
// or of a "custom_tool_call" line, whose plain-text "input" stands for the
// arguments (the patch text of apply_patch). They are pure and thread-safe; a returned CodexFunctionArgs may view into
// the payload's text, so the caller keeps that text alive while using it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/json_path.h"

namespace quorlant::parser {

// The arguments of a function call. At most one of `value` and `raw` is
// non-empty: `value` is the argument JSON (missing when there is none), `raw`
// the plain argument text when the arguments were a string that is not JSON.
struct CodexFunctionArgs {
  util::JsonValue value;
  std::string raw;
  // Backing text of `value` when it was parsed out of a JSON string;
  // shared so that copies of this record keep their views valid.
  std::shared_ptr<const std::string> owned;
};

// Reads the payload's "arguments", then "input": the first that yields a
// non-empty object or array, a non-blank string (parsed when it is JSON, else
// kept as raw text) or another scalar (read by its JSON text) wins.
CodexFunctionArgs parseCodexFunctionArgs(util::JsonValue payload);

// The display text of a call of function `name` (see the file comment).
std::string formatCodexFunctionCall(std::string_view name, util::JsonValue payload);

// The input text stored as the tool call's InputJSON: the arguments (or the
// input) as JSON text, plain text when they are not JSON, empty when both are
// missing, blank, "{}" or "[]".
std::string extractCodexInputJSON(util::JsonValue payload);

}  // namespace quorlant::parser
