/*
 * Builds the display text of a Codex tool call, a bracketed header from formatToolHeader plus
 * optional detail lines, and the input text stored with the call. parseCodexFunctionArgs first
 * reduces the payload's "arguments" or "input" to either a JSON value or raw text.
 * formatCodexFunctionCall then dispatches by name to the shell, apply_patch, spawn_agent and
 * write_stdin formatters, or else by NormalizeToolCategory to a generic header whose detail comes
 * from codexCategoryDetail. When a formatter has nothing more specific to show, it falls back to
 * withPreview, which appends a whitespace-collapsed, length-capped preview of the arguments.
 * extractCodexInputJSON reads the same two keys on its own and returns text rather than a parsed
 * value.
 */
#include "parser/codex_display.h"

#include <initializer_list>
#include <unordered_set>
#include <vector>

#include "parser/tool_category.h"
#include "parser/tool_header.h"
#include "parser/utf8.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

// Previews and single lines are cut to this many code points.
constexpr size_t kMaxPreviewRunes = 220;
// A multi-file patch lists at most this many paths.
constexpr size_t kMaxListedPatchFiles = 6;

// Trimmed, and cut to kMaxPreviewRunes code points followed by "..." when
// longer.
std::string shortenText(std::string_view text) {
  // i advances one code point at a time, so it stops on a character boundary. When all runes fit,
  // i reaches the end and the trimmed text is returned with no dots. For example, 230 "p" gives
  // 220 "p" plus "...", while exactly 220 gives the text unchanged.
  text = util::TrimSpace(text);
  size_t i = 0;
  for (size_t runes = 0; i < text.size() && runes < kMaxPreviewRunes; ++runes) {
    size_t len;
    DecodeRune(text, i, &len);
    i += len;
  }
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "...";
  return out;
}

// shortenText(collapseWhitespace(text)) in one pass that stops as soon as the
// cut is known, so a large argument text costs only its first few hundred
// bytes.
std::string collapsedPreview(std::string_view text) {
  // A whitespace run becomes one blank only when text came before it and text follows it, so
  // leading and trailing whitespace disappear: "hello   world" gives "hello world". The limit is
  // checked only before emitting more text, so a text of exactly 220 runes gets no "...". A
  // pending blank counts as a rune, so it can be the last character before the "...".
  std::string out;
  size_t runes = 0;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t ws = whitespaceLenAt(text, i);
    if (ws > 0) {
      pending_space = !out.empty();
      i += ws;
      continue;
    }
    if (runes == kMaxPreviewRunes) return out + "...";
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++runes == kMaxPreviewRunes) return out + "...";
    }
    size_t len;
    DecodeRune(text, i, &len);
    out.append(text.substr(i, len));
    ++runes;
    i += len;
  }
  return out;
}

// With no newline, find returns npos and substr keeps the whole string.
std::string_view firstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

// Each visitor sets any and returns false, which ends the walk after the first member or element.
// Scalars have no children and give false.
bool hasChild(JsonValue v) {
  bool any = false;
  if (v.IsObject()) {
    v.ForEachMember([&](std::string_view, JsonValue) { return any = true, false; });
  } else if (v.IsArray()) {
    v.ForEachElement([&](JsonValue) { return any = true, false; });
  }
  return any;
}

// One argument read as text: a string as is; any other value by its trimmed
// JSON text, except null.
std::string codexArgString(const CodexFunctionArgs& args, std::string_view key) {
  // Only object arguments have keys. A non-string value such as the number 7 is returned as its
  // JSON text "7", which is how a numeric session_id shows up as "stdin -> 7".
  if (!args.value.IsObject()) return {};
  JsonValue v = args.value.Key(key);
  if (!v.Exists()) return {};
  if (v.IsString()) return v.String();
  std::string_view t = util::TrimSpace(v.Raw());
  if (t == "null") return {};
  return std::string(t);
}

// The first of `keys` whose argument is non-blank, trimmed.
std::string codexArgValue(const CodexFunctionArgs& args, std::initializer_list<std::string_view> keys) {
  // A blank value falls through to the next key, so an empty "cmd" still lets "command" be used.
  for (std::string_view key : keys) {
    std::string s = codexArgString(args, key);
    std::string_view t = util::TrimSpace(s);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// The arguments on one line, collapsed and shortened; empty for none.
std::string codexArgPreview(const CodexFunctionArgs& args) {
  // The raw text is used first; otherwise the JSON text of the value. With neither, no preview
  // line is added.
  if (!args.raw.empty()) return collapsedPreview(args.raw);
  if (args.value.Exists()) return collapsedPreview(args.value.Raw());
  return {};
}

// header + "\n" + the preview, or the header alone when there is none.
std::string withPreview(std::string header, const CodexFunctionArgs& args) {
  std::string p = codexArgPreview(args);
  if (!p.empty()) {
    header.push_back('\n');
    header += p;
  }
  return header;
}

// The text as a double-quoted literal of printable ASCII (backslash escapes,
// \xNN for control bytes and invalid UTF-8, \uNNNN and \UNNNNNNNN for other
// characters), without its enclosing quotes.
std::string escapeStdinChars(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Writes `digits` lowercase hex digits, most significant first.
  auto hex = [&](std::string* out, uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 15]);
  };
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = static_cast<unsigned char>(s[i]);
    if (cp >= 0x80) cp = DecodeRune(s, i, &len);
    if (cp == kRuneError && len == 1) {  // a byte that is not valid UTF-8
      out += "\\x";
      hex(&out, static_cast<unsigned char>(s[i]), 2);
    } else if (cp >= 0x80) {
      if (cp < 0x10000) {
        out += "\\u";
        hex(&out, cp, 4);
      } else {
        out += "\\U";
        hex(&out, cp, 8);
      }
    } else {
      switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7f) {
            out += "\\x";
            hex(&out, cp, 2);
          } else {
            out.push_back(static_cast<char>(cp));
          }
      }
    }
    i += len;
  }
  return out;
}

// The command comes from "cmd" or "command", else from the non-JSON argument text, else from a
// JSON string argument. A JSON array command is shown by its JSON text. Only the first line
// follows "$ ": "ls -la\ncat x" shows "$ ls -la".
std::string formatCodexBashCall(const std::string& summary, const CodexFunctionArgs& args) {
  std::string cmd = codexArgValue(args, {"cmd", "command"});
  if (cmd.empty() && !args.raw.empty()) cmd = args.raw;
  if (cmd.empty() && args.value.IsString()) cmd = std::string(util::TrimSpace(args.value.String()));
  std::string header = formatToolHeader("Bash", summary);
  // With no command, the arguments are previewed instead, e.g. "[Bash]\n{\"timeout_ms\": 5000}".
  if (cmd.empty()) return withPreview(std::move(header), args);
  header += "\n$ ";
  header += firstLine(cmd);
  return header;
}

// Without a summary, the header reads "stdin", or "stdin -> " plus the session id when one is
// given.
std::string formatCodexWriteStdinCall(const std::string& summary, const CodexFunctionArgs& args) {
  std::string label = summary;
  if (label.empty()) {
    std::string session = codexArgValue(args, {"session_id"});
    label = session.empty() ? "stdin" : "stdin -> " + session;
  }
  std::string header = formatToolHeader("Bash", label);
  std::string chars = codexArgString(args, "chars");
  if (chars.empty()) return withPreview(std::move(header), args);
  // Only the literal's own enclosing quotes are dropped: stripping every
  // trailing quote would also eat the quote of an escaped \" at the end.
  header.push_back('\n');
  // The text is escaped first and then shortened, so the cap counts escaped characters. For
  // example, 150 newlines escape to 300 characters and are cut to 110 "\n" pairs plus "...".
  header += shortenText(escapeStdinChars(chars));
  return header;
}

// Splits the patch on '\n', including the last segment. Because the loop runs while start <= size,
// a text ending in a newline also visits an empty final segment. Paths are trimmed, and a path
// seen again is skipped, so the order is that of first appearance. "Move to" targets count as
// files. The views in seen point into patch, which outlives the loop.
std::vector<std::string> extractPatchedFiles(std::string_view patch) {
  static constexpr std::string_view kPrefixes[] = {"*** Add File: ", "*** Update File: ",
                                                   "*** Delete File: ", "*** Move to: "};
  std::vector<std::string> files;
  std::unordered_set<std::string_view> seen;
  size_t start = 0;
  while (start <= patch.size()) {
    size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    std::string_view line = patch.substr(start, end - start);
    start = end + 1;
    // A cheap four-byte check skips body lines. "*** Begin Patch" and "*** End Patch" pass it but
    // match no prefix.
    if (line.size() < 4 || line.substr(0, 4) != "*** ") continue;
    for (std::string_view prefix : kPrefixes) {
      if (!util::StartsWith(line, prefix)) continue;
      std::string_view path = util::TrimSpace(line.substr(prefix.size()));
      if (!path.empty() && seen.insert(path).second) files.emplace_back(path);
      break;
    }
  }
  return files;
}

// "n files" under one header: the first paths, one per line, and a count of
// the rest.
std::string summarizePatchedFiles(const std::vector<std::string>& files) {
  // With eight files this lists the first six paths and then "+2 more files".
  std::string out;
  size_t shown = std::min(files.size(), kMaxListedPatchFiles);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out.push_back('\n');
    out += files[i];
  }
  if (files.size() > kMaxListedPatchFiles) {
    out += util::Sprintf("\n+%zu more files", files.size() - kMaxListedPatchFiles);
  }
  return out;
}

// A freeform call carries the patch as plain text, so when there is no "patch" key and the raw
// text holds a "*** Begin Patch" marker, the raw text is scanned instead. The label is the
// summary, else the single file, else "first (+n more)". One file gives the header alone. Several
// files are listed below the header even when a summary is the label. With no files, the arguments
// are previewed.
std::string formatCodexApplyPatchCall(const std::string& summary, const CodexFunctionArgs& args) {
  std::string patch = codexArgString(args, "patch");
  std::vector<std::string> files;
  if (patch.empty() && args.raw.find("*** Begin Patch") != std::string::npos) {
    files = extractPatchedFiles(args.raw);
  } else {
    files = extractPatchedFiles(patch);
  }
  std::string label = summary;
  if (label.empty() && files.size() == 1) label = files[0];
  if (label.empty() && files.size() > 1) {
    label = util::Sprintf("%s (+%zu more)", files[0].c_str(), files.size() - 1);
  }
  std::string header = formatToolHeader("Edit", label);
  if (files.empty()) return withPreview(std::move(header), args);
  if (files.size() == 1) return header;
  header.push_back('\n');
  header += summarizePatchedFiles(files);
  return header;
}

// The label is the summary, else the agent type, else "spawn_agent". Below it goes the first line
// of description, message or prompt, cut to 220 code points.
std::string formatCodexSpawnAgentCall(const std::string& summary, const CodexFunctionArgs& args) {
  std::string label = summary;
  if (label.empty()) label = codexArgValue(args, {"agent_type", "subagent_type"});
  if (label.empty()) label = "spawn_agent";
  std::string header = formatToolHeader("Task", label);
  std::string message = codexArgValue(args, {"description", "message", "prompt"});
  if (message.empty()) return withPreview(std::move(header), args);
  header.push_back('\n');
  header += shortenText(firstLine(message));
  return header;
}

// The detail of a categorised call's header, from the arguments that name
// what the tool works on.
std::string codexCategoryDetail(std::string_view category, const CodexFunctionArgs& args) {
  if (category == "Read" || category == "Edit" || category == "Write") {
    return codexArgValue(args, {"file_path", "path"});
  }
  if (category == "Task") {
    std::string description = codexArgValue(args, {"description"});
    std::string kind = codexArgValue(args, {"subagent_type"});
    if (!description.empty() && !kind.empty()) return description + " (" + kind + ")";
    return description.empty() ? kind : description;
  }
  if (category == "Glob") {
    std::string pattern = codexArgValue(args, {"pattern"});
    std::string path = codexArgValue(args, {"path"});
    if (!pattern.empty() && !path.empty()) return pattern + " in " + path;
    return pattern.empty() ? path : pattern;
  }
  if (category == "Grep") return codexArgValue(args, {"pattern"});
  return {};
}

}  // namespace

// Keys are tried in order, and an empty object or array is skipped, so
// {"arguments":{},"input":"hello   world"} takes the input as raw text. A string that is valid
// JSON is copied into `owned`, so the parsed value keeps viewing live text after `text` goes out
// of scope. Note that the string "{}" is kept here as an empty object.
CodexFunctionArgs parseCodexFunctionArgs(JsonValue payload) {
  CodexFunctionArgs args;
  for (std::string_view key : {"arguments", "input"}) {
    JsonValue v = payload.Key(key);
    if (!v.Exists()) continue;
    if (v.IsObject() || v.IsArray()) {
      if (!hasChild(v)) continue;
      args.value = v;
      return args;
    }
    if (v.IsString()) {
      std::string text = v.String();
      std::string_view t = util::TrimSpace(text);
      if (t.empty()) continue;
      // A string that is not JSON becomes raw text, trimmed.
      if (!util::JsonValid(t)) {
        args.raw = std::string(t);
        return args;
      }
      args.owned = std::make_shared<const std::string>(t);
      args.value = JsonValue::Of(*args.owned);
      return args;
    }
    // A number, boolean or null stands for its own JSON text.
    std::string_view t = util::TrimSpace(v.Raw());
    if (t.empty()) continue;
    args.value = JsonValue::Of(t);
    return args;
  }
  return args;
}

// Shell names, apply_patch, spawn_agent and write_stdin have their own formatters. Every other
// name is routed by its category.
std::string formatCodexFunctionCall(std::string_view name, JsonValue payload) {
  std::string summary = sanitizeToolLabel(payload.Key("summary").String());
  CodexFunctionArgs args = parseCodexFunctionArgs(payload);
  if (name == "shell" || name == "shell_command" || name == "exec_command") {
    return formatCodexBashCall(summary, args);
  }
  if (name == "apply_patch") return formatCodexApplyPatchCall(summary, args);
  if (name == "spawn_agent") return formatCodexSpawnAgentCall(summary, args);
  if (name == "write_stdin") return formatCodexWriteStdinCall(summary, args);

  std::string_view category = NormalizeToolCategory(name);
  // For category "Other", the tool name is the header detail, and a summary replaces the argument
  // preview rather than following it.
  if (category == "Other") {
    std::string header = formatToolHeader("Tool", name);
    if (summary.empty()) return withPreview(std::move(header), args);
    header.push_back('\n');
    header += summary;
    return header;
  }
  std::string label = summary;
  // A blank summary gives way to the category detail. If that is blank too, the label is cleared
  // so the header carries no detail at all.
  if (util::TrimSpace(label).empty()) label = codexCategoryDetail(category, args);
  if (util::TrimSpace(label).empty()) label.clear();
  return withPreview(formatToolHeader(category, label), args);
}

// A non-JSON string is returned untrimmed, e.g. "  git status\n--short  " keeps its spaces. A JSON
// string is returned trimmed, and "{}" or "[]" moves on to the next key, so {"arguments":"{}"}
// gives empty input even though its display shows "{}". A non-string value is returned as its own
// JSON text.
std::string extractCodexInputJSON(JsonValue payload) {
  for (std::string_view key : {"arguments", "input"}) {
    JsonValue v = payload.Key(key);
    if (!v.Exists()) continue;
    if (v.IsString()) {
      std::string text = v.String();
      std::string_view t = util::TrimSpace(text);
      if (t.empty()) continue;
      if (!util::JsonValid(t)) return text;
      if (t == "{}" || t == "[]") continue;
      return std::string(t);
    }
    std::string_view t = util::TrimSpace(v.Raw());
    if (t.empty() || t == "{}" || t == "[]") continue;
    return std::string(v.Raw());
  }
  return {};
}

}  // namespace quorlant::parser
