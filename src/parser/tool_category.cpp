/*
 * Maps a tool name to its category using a lookup table built once on first use. An unlisted name
 * falls back to a substring test for "subagent", and then to "Other".
 */
#include "parser/tool_category.h"

#include <unordered_map>

namespace quorlant::parser {

namespace {

const std::unordered_map<std::string_view, std::string_view>& Categories() {
  // A function-local static is initialised once, and C++ makes that initialisation thread-safe.
  // Its string_views refer to literals that live for the whole program, so the map's keys and
  // values never dangle.
  static const auto m = [] {
    std::unordered_map<std::string_view, std::string_view> t;
    auto add = [&t](std::string_view category, std::initializer_list<std::string_view> names) {
      // emplace keeps the first insertion, so a name listed under two categories would keep the
      // earlier category.
      for (std::string_view n : names) t.emplace(n, category);
    };
    add("Bash", {"Bash", "bash", "exec", "shell", "Shell", "process", "write_stdin",
                 "run_command", "exec_command", "shell_command", "execute_command",
                 "run_shell_command"});
    add("Read", {"Read", "read", "view", "find", "LS", "look_at", "WebFetch", "read_file",
                 "read_web_page", "list_directory", "zencoder-rag-mcp__web_search"});
    add("Edit", {"Edit", "edit", "replace", "undo_edit", "edit_file", "StrReplace",
                 "apply_patch", "str_replace"});
    add("Write", {"Write", "write", "write_file", "create_file", "NotebookEdit"});
    add("Grep", {"Grep", "grep", "finder", "grep_search", "search_files"});
    add("Glob", {"Glob", "glob"});
    add("Task", {"Task", "task", "Agent", "subagents", "agents_list", "sessions_list",
                 "sessions_send", "session_status", "sessions_spawn", "sessions_history",
                 "subagent__ZencoderSubagent"});
    add("Tool", {"tts", "skill", "Skill", "image", "nodes", "canvas", "message", "browser",
                 "web_fetch", "TodoWrite", "web_search", "report_intent"});
    return t;
  }();
  return m;
}

}  // namespace

std::string_view NormalizeToolCategory(std::string_view name) {
  const auto& m = Categories();
  if (auto it = m.find(name); it != m.end()) return it->second;
  // The match is case-sensitive, so "Subagent" does not match and gives "Other".
  if (name.find("subagent") != std::string_view::npos) return "Task";
  return "Other";
}

}  // namespace quorlant::parser
