/*
 * Turns message content JSON into display text plus tool-call and tool-result records.
 * ExtractTextContent walks an array's blocks in order and collects one text part per block that
 * yields text, then joins the parts with newlines. Tool-use blocks get their header from
 * formatToolUse, which looks the name up in a table built once on first use, then falls back to a
 * subagent check and finally a generic "[Tool: name]" header. Tool results are measured and kept
 * as raw JSON; decodeContent recovers their text later from the same three shapes that
 * toolResultContentLength measures.
 */
#include "parser/content.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "parser/tool_category.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

// A field read as text: its decoded value when it is a JSON string, else "".
std::string Str(JsonValue obj, std::string_view key) { return obj.Key(key).String(); }

// The first non-empty of two fields.
std::string Either(JsonValue obj, std::string_view a, std::string_view b) {
  // An empty string counts as missing, so {"file_path":"","path":"a"} gives "a".
  std::string v = Str(obj, a);
  return v.empty() ? Str(obj, b) : v;
}

std::string Header(std::string_view label, std::string_view value) {
  std::string out;
  // The 4 extra bytes are exactly "[", ": " and "]"; Header("Read", "a.txt") gives "[Read:
  // a.txt]".
  out.reserve(label.size() + value.size() + 4);
  out.append("[").append(label).append(": ").append(value).append("]");
  return out;
}

std::string BashHeader(std::string_view description, std::string_view command) {
  // With no description the first line is a bare "[Bash]". ("list", "ls") gives "[Bash: list]\n$
  // ls", and an empty command still gets its "\n$ " line.
  std::string out = description.empty() ? std::string("[Bash]")
                                        : Header("Bash", description);
  out.append("\n$ ").append(command);
  return out;
}

// The to-do status glyphs; any other status shows "○".
std::string_view TodoGlyph(std::string_view status) {
  // Status matching is exact and case-sensitive, so "Completed" gets the circle.
  if (status == "completed") return "\u2713";
  if (status == "in_progress") return "\u2192";
  return "\u25CB";
}

using Formatter = std::string (*)(std::string_view name, JsonValue input);

// The table is a function-local static, built once on first call with thread-safe initialization.
// Its keys view string literals, so they never dangle. Lookup is case-sensitive, so "Read" and
// "read" are separate entries that read different fields. Only AskUserQuestion uses the name
// argument.
const std::unordered_map<std::string_view, Formatter>& Formatters() {
  static const std::unordered_map<std::string_view, Formatter> m = {
      {"Read", [](std::string_view, JsonValue in) { return Header("Read", Either(in, "file_path", "path")); }},
      {"read", [](std::string_view, JsonValue in) { return Header("Read", resolveFilePath(in)); }},
      {"read_file", [](std::string_view, JsonValue in) { return Header("Read", resolveFilePath(in)); }},
      {"look_at", [](std::string_view, JsonValue in) { return Header("Read", Str(in, "path")); }},
      {"Edit", [](std::string_view, JsonValue in) { return Header("Edit", Str(in, "file_path")); }},
      {"edit", [](std::string_view, JsonValue in) { return Header("Edit", resolveFilePath(in)); }},
      {"str_replace", [](std::string_view, JsonValue in) { return Header("Edit", resolveFilePath(in)); }},
      {"edit_file", [](std::string_view, JsonValue in) { return Header("Edit", Str(in, "path")); }},
      {"Write", [](std::string_view, JsonValue in) { return Header("Write", Str(in, "file_path")); }},
      {"write", [](std::string_view, JsonValue in) { return Header("Write", resolveFilePath(in)); }},
      {"create_file", [](std::string_view, JsonValue in) { return Header("Write", Str(in, "path")); }},
      {"undo_edit", [](std::string_view, JsonValue in) { return Header("Undo", Str(in, "path")); }},
      {"apply_patch", [](std::string_view, JsonValue in) { return Header("Patch", Str(in, "path")); }},
      {"Grep", [](std::string_view, JsonValue in) { return Header("Grep", Str(in, "pattern")); }},
      {"Glob", [](std::string_view, JsonValue in) { return formatGlob(in); }},
      {"glob", [](std::string_view, JsonValue in) { return Header("Glob", Str(in, "filePattern")); }},
      {"find", [](std::string_view, JsonValue in) { return Header("Find", Either(in, "pattern", "query")); }},
      {"finder", [](std::string_view, JsonValue in) { return Header("Find", Str(in, "query")); }},
      {"Bash",
       [](std::string_view, JsonValue in) {
         // Covers a "Bash" input that uses "cmd": only when "command" is empty and "cmd" is not
         // does it print "[Bash]\n$ <cmd>", dropping any description. Otherwise formatBash reads
         // description and command.
         std::string cmd = Str(in, "cmd");
         if (Str(in, "command").empty() && !cmd.empty()) return BashHeader("", cmd);
         return formatBash(in);
       }},
      {"bash",
       [](std::string_view, JsonValue in) {
         return BashHeader(Str(in, "description"), Either(in, "command", "cmd"));
       }},
      {"run_command", [](std::string_view, JsonValue in) { return BashHeader("", Str(in, "command")); }},
      {"shell_command", [](std::string_view, JsonValue in) { return BashHeader("", Str(in, "command")); }},
      {"Task", [](std::string_view, JsonValue in) { return formatTask(in); }},
      {"Agent", [](std::string_view, JsonValue in) { return formatTask(in); }},
      {"TaskCreate",
       [](std::string_view, JsonValue in) {
         std::string subject = Str(in, "subject");
         return subject.empty() ? std::string("[TaskCreate]") : Header("TaskCreate", subject);
       }},
      {"TaskUpdate",
       [](std::string_view, JsonValue in) {
         // The "#" is added even when taskId is absent or not a string, giving "[TaskUpdate: #]".
         // taskId "3" with status "done" gives "[TaskUpdate: #3 done]".
         std::string v = "#" + Str(in, "taskId");
         std::string status = Str(in, "status");
         if (!status.empty()) v += " " + status;
         return Header("TaskUpdate", v);
       }},
      {"TaskGet", [](std::string_view, JsonValue in) { return Header("TaskGet", "#" + Str(in, "taskId")); }},
      {"TaskList", [](std::string_view, JsonValue) { return std::string("[TaskList]"); }},
      {"TodoWrite", [](std::string_view, JsonValue in) { return formatTodoWrite(in); }},
      {"Skill", [](std::string_view, JsonValue in) { return Header("Skill", Str(in, "skill")); }},
      {"skill", [](std::string_view, JsonValue in) { return Header("Skill", Either(in, "skill", "name")); }},
      {"SendMessage",
       [](std::string_view, JsonValue in) {
         // Type "note" to recipient "lead" gives "[SendMessage: note to lead]"; with no recipient
         // it is just "[SendMessage: note]".
         std::string v = Str(in, "type");
         std::string recipient = Str(in, "recipient");
         if (!recipient.empty()) v += " to " + recipient;
         return Header("SendMessage", v);
       }},
      {"EnterPlanMode", [](std::string_view, JsonValue) { return std::string("[Entering Plan Mode]"); }},
      {"ExitPlanMode", [](std::string_view, JsonValue) { return std::string("[Exiting Plan Mode]"); }},
      {"read_web_page", [](std::string_view, JsonValue in) { return Header("Web", Str(in, "url")); }},
      {"AskUserQuestion", [](std::string_view name, JsonValue in) { return formatAskUserQuestion(name, in); }},
  };
  return m;
}

// Reads the same fields as the two skill formatters, so a call's SkillName matches the name shown
// in its header; other tools get "".
std::string SkillNameOf(std::string_view name, JsonValue input) {
  if (name == "Skill") return Str(input, "skill");
  if (name == "skill") return Either(input, "skill", "name");
  return "";
}

}  // namespace

// The first non-empty of the three fields wins; when all are empty or non-string the result is "".
std::string resolveFilePath(JsonValue input) {
  std::string v = Str(input, "file_path");
  if (v.empty()) v = Str(input, "path");
  if (v.empty()) v = Str(input, "filePath");
  return v;
}

std::string formatGlob(JsonValue input) {
  std::string path = Str(input, "path");
  // A missing path shows as the current directory: {"pattern":"*.h"} gives "[Glob: *.h in .]".
  if (path.empty()) path = ".";
  return Header("Glob", Str(input, "pattern") + " in " + path);
}

std::string formatBash(JsonValue input) {
  return BashHeader(Str(input, "description"), Str(input, "command"));
}

std::string formatTask(JsonValue input) {
  // Description falls back to "prompt" and kind to "agent". "scan" with kind "explore" gives
  // "[Task: scan (explore)]".
  std::string description = Either(input, "description", "prompt");
  std::string kind = Either(input, "subagent_type", "agent");
  if (description.empty() && kind.empty()) return "[Task]";
  if (kind.empty()) return Header("Task", description);
  return Header("Task", description + " (" + kind + ")");
}

std::string formatTodoWrite(JsonValue input) {
  std::string out = "[Todo List]";
  input.Key("todos").ForEachElement([&](JsonValue todo) {
    out.append("\n  ").append(TodoGlyph(Str(todo, "status"))).append(" ");
    out.append(Str(todo, "content"));
    return true;
  });
  return out;
}

std::string formatAskUserQuestion(std::string_view name, JsonValue input) {
  // The header label is the tool name, not a field. Each question goes on an indented line, with
  // its options below as "    - label: description".
  std::string out = Header("Question", name);
  input.Key("questions").ForEachElement([&](JsonValue q) {
    out.append("\n  ").append(Str(q, "question"));
    q.Key("options").ForEachElement([&](JsonValue opt) {
      out.append("\n    - ").append(Str(opt, "label")).append(": ").append(Str(opt, "description"));
      return true;
    });
    return true;
  });
  return out;
}

std::string formatToolUse(JsonValue block) {
  std::string name = Str(block, "name");
  JsonValue input = block.Key("input");
  const auto& formatters = Formatters();
  // Exact table names win first. Next, any name containing "subagent" (case-sensitive) is shown as
  // a task. Anything else, including an empty name, gets "[Tool: name]".
  if (auto it = formatters.find(name); it != formatters.end()) return it->second(name, input);
  if (name.find("subagent") != std::string::npos) return formatTask(input);
  return Header("Tool", name);
}

ParsedMessage MessageFromContent(ExtractedContent content, RoleType role, int ordinal) {
  ParsedMessage m;
  m.Ordinal = ordinal;
  m.Role = std::move(role);
  m.HasThinking = content.HasThinking;
  m.HasToolUse = content.HasToolUse;
  // The length is taken before Text is moved out, since a moved-from string's size is unspecified.
  m.ContentLength = static_cast<int64_t>(content.Text.size());
  m.Content = std::move(content.Text);
  m.ToolCalls = std::move(content.ToolCalls);
  m.ToolResults = std::move(content.ToolResults);
  return m;
}

int64_t toolResultContentLength(JsonValue content) {
  // The three shapes mirror decodeContent; array items are summed with no separator, so each case
  // equals the size of decodeContent's result.
  switch (content.kind()) {
    case util::JsonKind::kString:
      return static_cast<int64_t>(content.String().size());
    case util::JsonKind::kArray: {
      int64_t n = 0;
      content.ForEachElement([&](JsonValue item) {
        n += static_cast<int64_t>(Str(item, "text").size());
        return true;
      });
      return n;
    }
    case util::JsonKind::kObject:
      return static_cast<int64_t>(
          content.Get("responseParts.functionResponse.response.output").String().size());
    default:
      return 0;
  }
}

std::string decodeContent(JsonValue content) {
  switch (content.kind()) {
    case util::JsonKind::kString:
      return content.String();
    case util::JsonKind::kArray: {
      std::string out;
      content.ForEachElement([&](JsonValue item) {
        out += Str(item, "text");
        return true;
      });
      return out;
    }
    case util::JsonKind::kObject:
      return content.Get("responseParts.functionResponse.response.output").String();
    default:
      return "";
  }
}

std::string DecodeContent(std::string_view raw) {
  // Parsing happens only after validation, so any invalid raw text decodes to "".
  if (!util::JsonValid(raw)) return "";
  return decodeContent(JsonValue::Of(raw));
}

ExtractedContent ExtractTextContent(JsonValue content) {
  ExtractedContent out;
  // String content leaves both flags false and adds no calls or results.
  if (content.IsString()) {
    out.Text = content.String();
    return out;
  }
  // Objects, numbers, booleans and null give an empty extraction.
  if (!content.IsArray()) return out;

  std::vector<std::string> parts;
  content.ForEachElement([&](JsonValue block) {
    // Blocks of any other type add nothing. Empty text or thinking blocks are skipped so they add
    // no blank lines, and an empty thinking block leaves HasThinking false.
    std::string type = Str(block, "type");
    if (type == "text") {
      std::string text = Str(block, "text");
      if (!text.empty()) parts.push_back(std::move(text));
    } else if (type == "thinking") {
      std::string thinking = Str(block, "thinking");
      if (!thinking.empty()) {
        out.HasThinking = true;
        parts.push_back("[Thinking]\n" + thinking + "\n[/Thinking]");
      }
    } else if (type == "tool_use") {
      // Set before the name check, so an unnamed tool block still counts as tool use and still
      // adds a "[Tool: ]" header.
      out.HasToolUse = true;
      std::string name = Str(block, "name");
      if (!name.empty()) {
        JsonValue input = block.Key("input");
        ParsedToolCall call;
        call.ToolUseID = Str(block, "id");
        // Category and SkillName are derived from the name before it is moved into ToolName.
        call.Category = NormalizeToolCategory(name);
        // Keeps the input's raw JSON text, not a re-serialized form.
        call.InputJSON = std::string(input.Raw());
        call.SkillName = SkillNameOf(name, input);
        call.ToolName = std::move(name);
        out.ToolCalls.push_back(std::move(call));
      }
      parts.push_back(formatToolUse(block));
    } else if (type == "tool_result") {
      // A result without an id is dropped entirely. Results never add a text part.
      std::string id = Str(block, "tool_use_id");
      if (!id.empty()) {
        JsonValue result = block.Key("content");
        out.ToolResults.push_back(ParsedToolResult{
            .ToolUseID = std::move(id),
            .ContentLength = toolResultContentLength(result),
            .ContentRaw = std::string(result.Raw()),
        });
      }
    }
    return true;
  });

  size_t total = 0;
  // One extra byte per part is reserved for the separator, one more than needed: parts "a" and
  // "bc" reserve 5 for "a\nbc".
  for (const auto& p : parts) total += p.size() + 1;
  out.Text.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.Text.push_back('\n');
    out.Text += parts[i];
  }
  return out;
}

}  // namespace quorlant::parser
