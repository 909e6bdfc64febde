/*
 * Pins down how message content becomes display text and records. It covers ExtractTextContent
 * over string, object and array content, formatToolUse's header for each tool, and DecodeContent
 * with toolResultContentLength on tool result payloads. Table rows name themselves in failure
 * output, and every input is raw JSON, so each case goes through the same JsonValue parsing.
 */
#include "parser/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlant::parser {
namespace {

using util::JsonValue;

// Wraps a JSON text in JsonValue before extraction; the empty string stands for absent content,
// which the table expects to give empty text and no flags.
ExtractedContent Extract(const std::string& json) { return ExtractTextContent(JsonValue::Of(json)); }

// Only an array of typed blocks yields structured text: a bare JSON string decodes to itself, but
// objects, numbers and absent content give nothing. Block types match case-sensitively, so "Text"
// is ignored, and an empty thinking block sets no HasThinking. The third row traces text, thinking
// and a Read call joined by newlines.
TEST(ExtractTextContent, TextAndFlags) {
  struct Case {
    const char* name;
    std::string content;
    std::string text;
    bool thinking, toolUse;
  } cases[] = {
      {"string content", R"("hello \"you\"\n")", "hello \"you\"\n", false, false},
      {"object content", R"({"type":"text","text":"x"})", "", false, false},
      {"number content", "12", "", false, false},
      {"missing content", "", "", false, false},
      {"empty array", "[]", "", false, false},
      {"text, thinking and a Read call",
       R"([{"type":"text","text":"a"},{"type":"thinking","thinking":"b"},
           {"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/x.go"}}])",
       "a\n[Thinking]\nb\n[/Thinking]\n[Read: /x.go]", true, true},
      {"empty thinking adds nothing", R"([{"type":"thinking","thinking":""},{"type":"text","text":"t"}])",
       "t", false, false},
      {"empty text adds nothing", R"([{"type":"text","text":""},{"type":"text","text":"u"}])", "u",
       false, false},
      {"non-string text reads as empty", R"([{"type":"text","text":5},{"type":"text","text":"v"}])",
       "v", false, false},
      {"unknown block types ignored", R"([{"type":"image","source":{}},{"type":"Text","text":"no"}])",
       "", false, false},
      {"nameless tool use still counts", R"([{"type":"tool_use","id":"t9","input":{}}])",
       "[Tool: ]", false, true},
      {"tool results add no text",
       R"([{"type":"tool_result","tool_use_id":"a","content":"ok"},{"type":"tool_result","tool_use_id":"b","content":[]}])",
       "", false, false},
      {"escaped text decoded", R"([{"type":"text","text":"caf\u00e9 \ud83d\ude00"}])",
       "caf\xc3\xa9 \xf0\x9f\x98\x80", false, false},
  };
  for (const auto& c : cases) {
    ExtractedContent got = Extract(c.content);
    // Streaming the case name tags each failing expectation, since one loop covers every row.
    EXPECT_EQ(got.Text, c.text) << c.name;
    EXPECT_EQ(got.HasThinking, c.thinking) << c.name;
    EXPECT_EQ(got.HasToolUse, c.toolUse) << c.name;
  }
}

TEST(ExtractTextContent, ToolCalls) {
  // Six tool_use blocks give five ToolCalls. The last block has no name: it still renders "[Tool:
  // ]" into the text but records no call. A block with a numeric id is kept, with an empty
  // ToolUseID.
  ExtractedContent got = Extract(R"([
    {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls -la", "description":"List"}},
    {"type":"tool_use","id":"toolu_2","name":"Skill","input":{"skill":"pdf"}},
    {"type":"tool_use","id":"toolu_3","name":"skill","input":{"name":"docx"}},
    {"type":"tool_use","name":"mystery_subagent_tool"},
    {"type":"tool_use","id":7,"name":"Grep","input":{"pattern":"a|b"}},
    {"type":"tool_use","id":"","input":{"file_path":"ignored"}}
  ])");
  ASSERT_EQ(got.ToolCalls.size(), 5u);
  const ParsedToolCall& bash = got.ToolCalls[0];
  EXPECT_EQ(bash.ToolUseID, "toolu_1");
  EXPECT_EQ(bash.ToolName, "Bash");
  EXPECT_EQ(bash.Category, "Bash");
  EXPECT_EQ(bash.InputJSON, R"({"command":"ls -la", "description":"List"})");  // raw, unchanged
  EXPECT_EQ(bash.SkillName, "");
  // SkillName comes from the "skill" input key for Skill and the "name" key for lowercase skill,
  // and such calls are filed under the "Tool" category.
  EXPECT_EQ(got.ToolCalls[1].SkillName, "pdf");
  EXPECT_EQ(got.ToolCalls[1].Category, "Tool");
  EXPECT_EQ(got.ToolCalls[2].SkillName, "docx");
  EXPECT_EQ(got.ToolCalls[3].InputJSON, "");  // no input
  EXPECT_EQ(got.ToolCalls[3].Category, "Task");
  EXPECT_EQ(got.ToolCalls[4].ToolUseID, "");  // numeric id reads as empty
  // Headers join with single newlines, and a Bash header adds its command on a second "$ " line,
  // so six blocks give seven lines.
  EXPECT_EQ(got.Text,
            "[Bash: List]\n$ ls -la\n[Skill: pdf]\n[Skill: docx]\n[Task]\n[Grep: a|b]\n[Tool: ]");
}

// Tool results never add text. A result with an empty or missing tool_use_id is dropped, so six
// blocks leave four records in input order, each keeping its content as raw JSON text.
TEST(ExtractTextContent, ToolResults) {
  ExtractedContent got = Extract(R"([
    {"type":"tool_result","tool_use_id":"a","content":"h\u00e9"},
    {"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"ab"},{"text":"cde"},{"text":1}]},
    {"type":"tool_result","tool_use_id":"c","content":{"responseParts":{"functionResponse":{"response":{"output":"out!"}}}}},
    {"type":"tool_result","tool_use_id":"d"},
    {"type":"tool_result","tool_use_id":"","content":"dropped"},
    {"type":"tool_result","content":"dropped too"}
  ])");
  EXPECT_EQ(got.Text, "");
  // Lengths count decoded text bytes. For "a", that is one ASCII byte plus the two-byte UTF-8 form
  // of its escape. For "b", "ab" and "cde" are summed and the numeric text is skipped. For "c",
  // the nested output "out!" is taken. A missing content counts 0, with empty raw text.
  struct Want {
    const char* id;
    int64_t length;
    const char* raw;
  } want[] = {
      {"a", 3, R"("h\u00e9")"},
      {"b", 5, R"([{"type":"text","text":"ab"},{"text":"cde"},{"text":1}])"},
      {"c", 4, R"({"responseParts":{"functionResponse":{"response":{"output":"out!"}}}})"},
      {"d", 0, ""},
  };
  ASSERT_EQ(got.ToolResults.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(got.ToolResults[i].ToolUseID, want[i].id);
    EXPECT_EQ(got.ToolResults[i].ContentLength, want[i].length) << want[i].id;
    EXPECT_EQ(got.ToolResults[i].ContentRaw, want[i].raw) << want[i].id;
  }
}

// Headers are chosen by exact tool name, case included. "Read" accepts file_path or path but not
// filePath, while "read" accepts filePath. Unknown spellings such as "READ" or "WebSearch" fall
// back to "[Tool: <name>]". Some forms keep an empty slot, as in "[Read: ]" or "[Task:
// (reviewer)]", while others drop it, as in "[Task]" for empty input.
TEST(FormatToolUse, Headers) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  } cases[] = {
      {"Read", R"({"file_path":"/a"})", "[Read: /a]"},
      {"Read", R"({"path":"/b"})", "[Read: /b]"},
      {"Read", R"({"filePath":"/c"})", "[Read: ]"},
      {"read", R"({"filePath":"/c"})", "[Read: /c]"},
      {"read_file", R"({"path":"/d","filePath":"/e"})", "[Read: /d]"},
      {"look_at", R"({"path":"img.png"})", "[Read: img.png]"},
      {"Edit", R"({"file_path":"/a","path":"/b"})", "[Edit: /a]"},
      {"Edit", R"({"path":"/b"})", "[Edit: ]"},
      {"edit", R"({"filePath":"/f"})", "[Edit: /f]"},
      {"str_replace", R"({"path":"/g"})", "[Edit: /g]"},
      {"edit_file", R"({"path":"/h"})", "[Edit: /h]"},
      {"Write", R"({"file_path":"/w"})", "[Write: /w]"},
      {"write", R"({"filePath":"/w2"})", "[Write: /w2]"},
      {"create_file", R"({"path":"/n"})", "[Write: /n]"},
      {"undo_edit", R"({"path":"/u"})", "[Undo: /u]"},
      {"apply_patch", R"({"path":"/p"})", "[Patch: /p]"},
      {"Grep", R"({"pattern":"TODO"})", "[Grep: TODO]"},
      {"Glob", R"({"pattern":"**/*.go","path":"src"})", "[Glob: **/*.go in src]"},
      {"Glob", R"({"pattern":"*.md"})", "[Glob: *.md in .]"},
      {"glob", R"({"filePattern":"*.ts"})", "[Glob: *.ts]"},
      {"find", R"({"query":"q"})", "[Find: q]"},
      {"find", R"({"pattern":"p","query":"q"})", "[Find: p]"},
      {"finder", R"({"query":"where"})", "[Find: where]"},
      {"Bash", R"({"command":"make","description":"Build"})", "[Bash: Build]\n$ make"},
      {"Bash", R"({"command":"make"})", "[Bash]\n$ make"},
      {"Bash", R"({"cmd":"ls","description":"ignored"})", "[Bash]\n$ ls"},
      {"Bash", R"({})", "[Bash]\n$ "},
      {"bash", R"({"cmd":"pwd","description":"Where"})", "[Bash: Where]\n$ pwd"},
      {"bash", R"({"command":"a","cmd":"b"})", "[Bash]\n$ a"},
      {"run_command", R"({"command":"go test"})", "[Bash]\n$ go test"},
      {"shell_command", R"({"command":"x","description":"d"})", "[Bash]\n$ x"},
      {"Task", R"({"description":"Explore","subagent_type":"general"})", "[Task: Explore (general)]"},
      {"Task", R"({"prompt":"Look"})", "[Task: Look]"},
      {"Task", R"({"subagent_type":"reviewer"})", "[Task:  (reviewer)]"},
      {"Task", R"({})", "[Task]"},
      {"Agent", R"({"description":"D","agent":"k"})", "[Task: D (k)]"},
      {"run_subagent", R"({"description":"Sub"})", "[Task: Sub]"},
      {"Subagent", R"({"description":"Sub"})", "[Tool: Subagent]"},
      {"TaskCreate", R"({"subject":"Write docs"})", "[TaskCreate: Write docs]"},
      {"TaskCreate", R"({})", "[TaskCreate]"},
      {"TaskUpdate", R"({"taskId":"3","status":"done"})", "[TaskUpdate: #3 done]"},
      {"TaskUpdate", R"({"taskId":"3"})", "[TaskUpdate: #3]"},
      {"TaskGet", R"({"taskId":"4"})", "[TaskGet: #4]"},
      {"TaskGet", R"({"taskId":4})", "[TaskGet: #]"},
      {"TaskList", R"({})", "[TaskList]"},
      {"Skill", R"({"skill":"pdf","name":"x"})", "[Skill: pdf]"},
      {"skill", R"({"name":"x"})", "[Skill: x]"},
      {"SendMessage", R"({"type":"note","recipient":"lead"})", "[SendMessage: note to lead]"},
      {"SendMessage", R"({"type":"note"})", "[SendMessage: note]"},
      {"EnterPlanMode", R"({})", "[Entering Plan Mode]"},
      {"ExitPlanMode", R"({"plan":"p"})", "[Exiting Plan Mode]"},
      {"read_web_page", R"({"url":"https://example.com"})", "[Web: https://example.com]"},
      {"WebSearch", R"({"query":"x"})", "[Tool: WebSearch]"},
      {"READ", R"({"file_path":"/a"})", "[Tool: READ]"},
  };
  for (const auto& c : cases) {
    std::string block = std::string(R"({"type":"tool_use","name":")") + c.name +
                        R"(","input":)" + c.input + "}";
    EXPECT_EQ(formatToolUse(JsonValue::Of(block)), c.want) << c.name << " " << c.input;
  }
}

TEST(FormatToolUse, TodoWriteAndQuestions) {
  std::string todo = R"({"name":"TodoWrite","input":{"todos":[
      {"content":"Plan","status":"completed"},
      {"content":"Build","status":"in_progress"},
      {"content":"Ship","status":"pending"},
      {"content":"Party","status":"blocked"},
      {"content":"Rest"}]}})";
  EXPECT_EQ(formatToolUse(JsonValue::Of(todo)),
            "[Todo List]\n  \u2713 Plan\n  \u2192 Build\n  \u25CB Ship\n  \u25CB Party\n  \u25CB Rest");
  EXPECT_EQ(formatToolUse(JsonValue::Of(R"({"name":"TodoWrite","input":{}})")), "[Todo List]");

  // AskUserQuestion indents each question by two spaces and each option by four, as "- label:
  // description". A question without options stands alone, and all lines join with newlines.
  std::string ask = R"({"name":"AskUserQuestion","input":{"questions":[
      {"question":"Which DB?","options":[{"label":"SQLite","description":"local"},{"label":"PG","description":"shared"}]},
      {"question":"Ready?"}]}})";
  EXPECT_EQ(formatToolUse(JsonValue::Of(ask)),
            "[Question: AskUserQuestion]\n  Which DB?\n    - SQLite: local\n    - PG: shared\n"
            "  Ready?");
}

// DecodeContent returns a tool result payload's text. A JSON string decodes to itself, an array
// concatenates the "text" values of its object elements and ignores bare strings, and
// responseParts.functionResponse.response.output is followed. Anything else, including null, empty
// and malformed input, gives "". The length matches the decoded text, e.g. 12 for the first row's
// five letters, space and quoted word.
TEST(DecodeContent, Table) {
  struct Case {
    const char* raw;
    const char* want;
    int64_t length;
  } cases[] = {
      {R"("plain \"text\"")", "plain \"text\"", 12},
      {R"([{"type":"text","text":"one"},{"type":"text","text":"two"}])", "onetwo", 6},
      {R"([{"text":"x"},{"image":"y"},"bare"])", "x", 1},
      {R"({"responseParts":{"functionResponse":{"response":{"output":"done"}}}})", "done", 4},
      {R"({"output":"not here"})", "", 0},
      {"42", "", 0},
      {"null", "", 0},
      {"", "", 0},
      {R"(["unterminated)", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeContent(c.raw), c.want) << c.raw;
    EXPECT_EQ(toolResultContentLength(JsonValue::Of(c.raw)), c.length) << c.raw;
  }
}

}  // namespace
}  // namespace quorlant::parser
