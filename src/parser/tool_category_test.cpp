/*
 * Checks NormalizeToolCategory against a table of names. It covers listed names for each category,
 * and unlisted names showing that matching is exact and case-sensitive. It also shows that a
 * "subagent" substring gives "Task" and that anything else gives "Other".
 */
#include "parser/tool_category.h"

#include <gtest/gtest.h>

namespace quorlant::parser {
namespace {

// Cases such as "ls", "Find" and "View" differ from listed names only in case or by a trailing
// blank, which guards against lookups that are case-insensitive or trimmed.
TEST(NormalizeToolCategory, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Bash", "Bash"}, {"exec_command", "Bash"}, {"run_shell_command", "Bash"},
      {"shell", "Bash"}, {"Shell", "Bash"}, {"write_stdin", "Bash"}, {"process", "Bash"},
      {"Read", "Read"}, {"find", "Read"}, {"LS", "Read"}, {"WebFetch", "Read"},
      {"list_directory", "Read"}, {"zencoder-rag-mcp__web_search", "Read"}, {"view", "Read"},
      {"Edit", "Edit"}, {"StrReplace", "Edit"}, {"apply_patch", "Edit"}, {"replace", "Edit"},
      {"Write", "Write"}, {"NotebookEdit", "Write"}, {"write_file", "Write"},
      {"Grep", "Grep"}, {"finder", "Grep"}, {"grep_search", "Grep"}, {"search_files", "Grep"},
      {"Glob", "Glob"}, {"glob", "Glob"},
      {"Task", "Task"}, {"Agent", "Task"}, {"sessions_spawn", "Task"},
      {"subagent__ZencoderSubagent", "Task"}, {"subagents", "Task"},
      {"TodoWrite", "Tool"}, {"web_fetch", "Tool"}, {"web_search", "Tool"}, {"Skill", "Tool"},
      {"skill", "Tool"}, {"report_intent", "Tool"}, {"tts", "Tool"},
      // Not in the table.
      {"spawn_subagent_now", "Task"},  // contains "subagent"
      {"Subagent", "Other"},
      {"", "Other"},
      {"ls", "Other"},
      {"Find", "Other"}, {"View", "Other"}, {"Exec", "Other"},
      {"WebSearch", "Other"}, {"bash ", "Other"}, {"mcp__github__create_issue", "Other"},
  };
  // Each case is checked separately, and the name is quoted in the failure message so that an
  // empty name or a trailing blank such as "bash " stays visible.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeToolCategory(c.name), c.want) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace quorlant::parser
