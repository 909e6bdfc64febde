/*
 * Table tests for formatToolHeader and for formatCodexFunctionCall together with
 * extractCodexInputJSON. Each case gives a tool name and a payload JSON text, which is parsed with
 * JsonValue::Of. It then expects both the display text and the stored input text, so one row pins
 * both paths over the same payload. Case groups cover shell commands, terminal input escapes,
 * patches, agent spawns, names of category "Other", and the other categories.
 */
#include "parser/codex_display.h"

#include <gtest/gtest.h>

#include <string>

#include "parser/tool_header.h"
#include "util/json_path.h"

namespace quorlant::parser {
namespace {

// Builds the long inputs that exercise the 220-code-point cap.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An empty label becomes "Tool", a blank detail is dropped, and "]" in either part becomes ")".
TEST(FormatToolHeader, CleansLabelAndDetail) {
  struct Case {
    std::string label, detail, want;
  };
  const Case cases[] = {
      {"Bash", "", "[Bash]"},
      {"", "x", "[Tool: x]"},
      {"  ", " \n ", "[Tool]"},
      // "]" would close the header early; every kind of white-space run
      // (line breaks, no-break and ideographic spaces) becomes one blank.
      {"Ta]sk", "a]\xc2\xa0\xe3\x80\x80 b\n\nc ", "[Ta)sk: a) b c]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatToolHeader(c.label, c.detail), c.want) << c.label << "|" << c.detail;
  }
}

// One table over the display rules: payload of a function_call line →
// (display text, input text).
TEST(FormatCodexFunctionCall, DisplayAndInput) {
  struct Case {
    std::string name;
    std::string payload;
    std::string display;
    std::string input;
  };
  // Holds eight distinct paths: a1 appears twice, the "Move to" target a2 counts, and a6 is padded
  // with spaces that are trimmed. The display expects "a0.txt (+7 more)", six listed paths, then
  // "+2 more files".
  const std::string eightFilePatch =
      R"({"patch":"*** Begin Patch\n*** Add File: a0.txt\n+x\n*** Update File: a1.txt\n)"
      R"(*** Move to: a2.txt\n@@\n*** Delete File: a3.txt\n*** Update File: a1.txt\n)"
      R"(*** Add File: a4.txt\n*** Add File: a5.txt\n*** Add File:  a6.txt \n*** Add File: a7.txt\n)"
      R"(*** End Patch"})";
  // session_id is the number 7, which is read by its JSON text. The surrogate pair decodes to
  // U+1F600, which is escaped as \U0001f600.
  const std::string escapes =
      R"({"session_id":7,"chars":"a\"b\\c\n\t\r\u0007\b\f\u000b\u0001\u007f\u00e9\u20ac\ud83d\ude00"})";
  // The 150 newlines escape to 300 characters, and the cap keeps 110 "\n" pairs.
  const std::string manyNewlines = R"({"chars":")" + repeat(R"(\n)", 150) + R"("})";
  // 230 code points, ten past the cap, so 220 "p" are kept and then "...".
  const std::string longPrompt = R"({"prompt":")" + repeat("p", 230) + R"("})";
  const std::string longRaw = repeat("\xc3\xa9", 300);  // "é" x 300: code points, not bytes

  // Each group's expected text follows from the formatter rules. For example, a summary with a "]"
  // and runs of white space is cleaned by formatToolHeader, and an argument string that is not
  // JSON is shown by its first line but stored untrimmed.
  const Case cases[] = {
      // Shell commands: the first command line only; a summary is the detail.
      {"exec_command", R"({"arguments":"{\"cmd\":\"ls -la\\ncat x\",\"workdir\":\"/w\"}"})",
       "[Bash]\n$ ls -la", R"({"cmd":"ls -la\ncat x","workdir":"/w"})"},
      {"exec_command", R"({"summary":"  Run\n the   tests ] now ","arguments":{"cmd":"make test"}})",
       "[Bash: Run the tests ) now]\n$ make test", R"({"cmd":"make test"})"},
      {"shell", R"({"arguments":{"command":["bash", "-lc", "ls"]}})", "[Bash]\n$ [\"bash\", \"-lc\", \"ls\"]",
       R"({"command":["bash", "-lc", "ls"]})"},
      {"shell_command", R"({"arguments":"  git status\n--short  "})", "[Bash]\n$ git status",
       "  git status\n--short  "},
      {"shell", R"({"arguments":"\"echo hi\""})", "[Bash]\n$ echo hi", R"("echo hi")"},
      {"shell", R"({"arguments":{"timeout_ms": 5000}})", "[Bash]\n{\"timeout_ms\": 5000}",
       R"({"timeout_ms": 5000})"},

      // Terminal input: printable-ASCII escapes, session in the header.
      {"write_stdin", R"({"arguments":)" + escapes + "}",
       R"([Bash: stdin -> 7])" "\n" R"(a\"b\\c\n\t\r\a\b\f\v\x01\x7f\u00e9\u20ac\U0001f600)", escapes},
      // Bytes that are not UTF-8 (this function does not validate its line);
      // an escaped quote at the end keeps its quote.
      {"write_stdin", "{\"arguments\":{\"chars\":\"x\xffy \\\"q\\\"\"}}", "[Bash: stdin]\nx\\xffy \\\"q\\\"",
       "{\"chars\":\"x\xffy \\\"q\\\"\"}"},
      {"write_stdin", R"({"summary":"Send ctrl-c","arguments":"{\"chars\":\"\\u0003\"}"})",
       "[Bash: Send ctrl-c]\n\\x03", R"({"chars":"\u0003"})"},
      {"write_stdin", R"({"arguments":{"session_id":3}})", "[Bash: stdin -> 3]\n{\"session_id\":3}",
       R"({"session_id":3})"},
      {"write_stdin", R"({"arguments":{}})", "[Bash: stdin]", ""},
      {"write_stdin", R"({"arguments":)" + manyNewlines + "}", "[Bash: stdin]\n" + repeat("\\n", 110) + "...",
       manyNewlines},

      // Patches: files in order of first appearance, duplicates once.
      {"apply_patch", R"({"arguments":)" + eightFilePatch + "}",
       "[Edit: a0.txt (+7 more)]\na0.txt\na1.txt\na2.txt\na3.txt\na4.txt\na5.txt\n+2 more files", eightFilePatch},
      {"apply_patch",
       R"({"arguments":{"patch":"*** Begin Patch\n*** Update File: src/main.go\n@@\n-a\n+b\n*** End Patch"}})",
       "[Edit: src/main.go]",
       R"({"patch":"*** Begin Patch\n*** Update File: src/main.go\n@@\n-a\n+b\n*** End Patch"})"},
      {"apply_patch", R"({"arguments":"*** Begin Patch\n*** Add File: x.md\n*** Add File: y.md\n*** End Patch"})",
       "[Edit: x.md (+1 more)]\nx.md\ny.md", "*** Begin Patch\n*** Add File: x.md\n*** Add File: y.md\n*** End Patch"},
      {"apply_patch", R"({"summary":"Fix [bug]","arguments":{"patch":"*** Add File: a\n*** Add File: b"}})",
       "[Edit: Fix [bug)]\na\nb", R"({"patch":"*** Add File: a\n*** Add File: b"})"},
      {"apply_patch", R"({"arguments":{"patch":"nothing here"}})", "[Edit]\n{\"patch\":\"nothing here\"}",
       R"({"patch":"nothing here"})"},

      // Agent spawns: the type in the header, the message's first line below.
      {"spawn_agent", R"({"arguments":{"agent_type":"explorer","message":"  Find the bug\nthen report  "}})",
       "[Task: explorer]\nFind the bug", R"({"agent_type":"explorer","message":"  Find the bug\nthen report  "})"},
      {"spawn_agent", R"({"arguments":)" + longPrompt + "}", "[Task: spawn_agent]\n" + repeat("p", 220) + "...",
       longPrompt},
      {"spawn_agent", R"({"arguments":{"fork":true}})", "[Task: spawn_agent]\n{\"fork\":true}", R"({"fork":true})"},

      // Names of category "Other": the name is the detail, then the summary
      // or else the collapsed arguments.
      {"my_tool", R"({"arguments":"{\"a\": 1,\n  \"b\":   [1,  2]}"})", "[Tool: my_tool]\n{\"a\": 1, \"b\": [1, 2]}",
       "{\"a\": 1,\n  \"b\":   [1,  2]}"},
      {"my_tool", R"({"summary":"Look up docs","arguments":{"q":"x"}})", "[Tool: my_tool]\nLook up docs",
       R"({"q":"x"})"},
      {"my_tool", R"({"arguments":"{}"})", "[Tool: my_tool]\n{}", ""},
      {"my_tool", R"({"arguments":{},"input":"hello   world"})", "[Tool: my_tool]\nhello world", "hello   world"},
      {"my_tool", R"({"arguments":")" + longRaw + R"("})", "[Tool: my_tool]\n" + repeat("\xc3\xa9", 220) + "...",
       longRaw},
      {"my_tool", R"({"arguments":42})", "[Tool: my_tool]\n42", "42"},

      // Other categories: their detail, or the summary, then the arguments.
      {"read_file", R"({"arguments":{"path":"/a/b.txt","limit":10}})",
       "[Read: /a/b.txt]\n{\"path\":\"/a/b.txt\",\"limit\":10}", R"({"path":"/a/b.txt","limit":10})"},
      {"view", R"({"summary":"Peek","arguments":{"path":"x"}})", "[Read: Peek]\n{\"path\":\"x\"}",
       R"({"path":"x"})"},
      {"task", R"({"arguments":{"description":"Audit","subagent_type":"reviewer"}})",
       "[Task: Audit (reviewer)]\n{\"description\":\"Audit\",\"subagent_type\":\"reviewer\"}",
       R"({"description":"Audit","subagent_type":"reviewer"})"},
      {"glob", R"({"arguments":{"pattern":"*.go","path":"src"}})",
       "[Glob: *.go in src]\n{\"pattern\":\"*.go\",\"path\":\"src\"}", R"({"pattern":"*.go","path":"src"})"},
      {"grep", R"({"arguments":{"pattern":"TODO"}})", "[Grep: TODO]\n{\"pattern\":\"TODO\"}",
       R"({"pattern":"TODO"})"},
      {"exec", R"({"arguments":{"cmd":"ls"}})", "[Bash]\n{\"cmd\":\"ls\"}", R"({"cmd":"ls"})"},
  };
  for (const Case& c : cases) {
    util::JsonValue payload = util::JsonValue::Of(c.payload);
    // A fixture that does not parse as an object stops the test here rather than feeding a
    // non-object to the formatters.
    ASSERT_TRUE(payload.IsObject()) << c.payload;
    EXPECT_EQ(formatCodexFunctionCall(c.name, payload), c.display) << c.name << " " << c.payload;
    EXPECT_EQ(extractCodexInputJSON(payload), c.input) << c.name << " " << c.payload;
  }
}

}  // namespace
}  // namespace quorlant::parser
