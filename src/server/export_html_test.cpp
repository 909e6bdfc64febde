/*
 * Table-driven tests check formatContentForExport, isThinkingOnly, the two timestamp formatters
 * and sanitizeFilename case by case, then build whole pages with generateExportHTML and search
 * them as plain text. The page tests build messages with Msg, check that fragments are present or
 * absent with ExpectAll and ExpectNone, and count card classes with Count. They pin markup
 * fragments and their order rather than the whole document, so wording elsewhere in the page can
 * change without breaking them.
 */
#include "server/export_html.h"

#include <gtest/gtest.h>

namespace quorlant::server {
namespace {

// The exact opening markup of a rendered thinking block; the expected strings append the block's
// text and a closing "</div>" to it.
constexpr const char* kThinkingOpen =
    "<div class=\"thinking-block\"><div class=\"thinking-label\">Thinking</div>";

TEST(FormatContentForExport, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<script>alert('x')</script> & \"q\"",
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;"},
      // The language word goes; markup inside a fence stays escaped.
      {"see\n```python\nprint(\"<b>\")\n```\nend",
       "see\n<pre><code>print(&#34;&lt;b&gt;&#34;)\n</code></pre>\nend"},
      {"run `ls -la` now", "run <code>ls -la</code> now"},
      {"a lone ` backtick", "a lone ` backtick"},
      {"[Thinking]\nhmm\n[/Thinking]\nanswer", std::string(kThinkingOpen) + "hmm</div>\nanswer"},
      // An unclosed block ends at a blank line; that separator is consumed.
      {"[Thinking]\nhmm\n\nanswer", std::string(kThinkingOpen) + "hmm</div>answer"},
      {"[Bash: ls <dir>]\noutput\n\nafter",
       "<div class=\"tool-block\">[Bash: ls &lt;dir&gt;]\noutput</div>after"},
      {"[Todo List]\n- a", "<div class=\"tool-block\">[Todo List]\n- a</div>"},
      // Not a tool name: left as text.
      {"[Unknown] x", "[Unknown] x"},
  };
  // The input is streamed with each failure so that a mismatch names its own case.
  for (const Case& c : cases) EXPECT_EQ(formatContentForExport(c.in), c.want) << c.in;
}

// Empty content is not thinking-only; leading spaces, a blank line between blocks and an unclosed
// last block still count, while any text after a closed block does not.
TEST(IsThinkingOnly, Cases) {
  struct Case {
    std::string content;
    bool want;
  } cases[] = {
      {"", false},
      {"[Thinking]\nplan\n[/Thinking]", true},
      {"  [Thinking]\na\n[/Thinking]\n\n[Thinking]\nb", true},
      {"[Thinking]\nplan\n[/Thinking]\nThe answer", false},
      {"The answer", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isThinkingOnly(c.content), c.want) << c.content;
}

// Each input goes through both formatters: formatTimestamp hands unparseable text back unchanged
// while formatDateShort falls back to "unknown". The failing inputs are a day that does not exist
// (February 30), ten fraction digits (one over the nine allowed) and a space in place of "T".
TEST(Timestamps, FormsAndFailures) {
  struct Case {
    std::string in, full, short_date;
  } cases[] = {
      {"2024-05-01T13:02:03Z", "2024-05-01 13:02:03", "20240501"},
      {"2024-05-01T13:02:03.123456789+02:00", "2024-05-01 13:02:03", "20240501"},
      // Kept in its own offset, not moved to UTC.
      {"2024-05-01T23:30:00-05:00", "2024-05-01 23:30:00", "20240501"},
      {"", "", "unknown"},
      {"yesterday", "yesterday", "unknown"},
      {"2024-02-30T00:00:00Z", "2024-02-30T00:00:00Z", "unknown"},
      {"2024-05-01T13:02:03.1234567891Z", "2024-05-01T13:02:03.1234567891Z", "unknown"},
      {"2024-05-01 13:02:03", "2024-05-01 13:02:03", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTimestamp(c.in), c.full) << c.in;
    EXPECT_EQ(formatDateShort(c.in), c.short_date) << c.in;
  }
  // An absent value takes the same fallback as an empty string.
  EXPECT_EQ(formatDateShort(std::nullopt), "unknown");
}

TEST(SanitizeFilename, OneUnderscorePerCharacter) {
  EXPECT_EQ(sanitizeFilename("my proj/sub.v1-x_y"), "my_proj_sub.v1-x_y");
  // The two non-ASCII characters span six bytes, yet together with the space between them they
  // give only three underscores.
  EXPECT_EQ(sanitizeFilename("caf\u00e9 \U0001F30D"), "caf___");
  EXPECT_EQ(sanitizeFilename("a\"b;c"), "a_b_c");
}

// Only role, content and timestamp are set; the default timestamp parses, so only cases that pass
// their own timestamp test a bad one.
store::Message Msg(const std::string& role, const std::string& content,
                   const std::string& ts = "2024-05-01T10:00:00Z") {
  store::Message m;
  m.Role = role;
  m.Content = content;
  m.Timestamp = ts;
  return m;
}

// Each missing fragment fails on its own and is named in the message.
void ExpectAll(const std::string& page, std::initializer_list<std::string> parts) {
  for (const std::string& p : parts) EXPECT_NE(page.find(p), std::string::npos) << p;
}
void ExpectNone(const std::string& page, std::initializer_list<std::string> parts) {
  for (const std::string& p : parts) EXPECT_EQ(page.find(p), std::string::npos) << p;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search restarts one byte past each hit, so overlapping occurrences are counted too.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// The project holds a tag, an attribute and both quote characters, and the first message holds a
// bad timestamp and a script tag. These check that title, heading, timestamp and role are all
// escaped, while ExpectNone makes sure no raw tag survives anywhere in the page.
TEST(GenerateExportHTML, EscapesEveryValueAndMarksCards) {
  store::Session s;
  s.Project = "<img src=x onerror=alert(1)>\"proj'";
  s.Agent = "codex";
  s.MessageCount = 42;  // the stored count, even though fewer are loaded
  s.StartedAt = "2024-05-01T09:08:07Z";
  const std::vector<store::Message> msgs = {
      Msg("user", "hello <script>x()</script>", "<b>not a time</b>"),
      Msg("assistant", "[Thinking]\nonly thoughts\n[/Thinking]"),
      Msg("assistant", "[Thinking]\nplan\n[/Thinking]\nThe answer"),
      Msg("system", "sys"),
      Msg("<i>role</i>", "odd"),
  };
  const std::string page = generateExportHTML(s, msgs);

  const std::string project = "&lt;img src=x onerror=alert(1)&gt;&#34;proj&#39;";
  ExpectAll(page, {"<title>" + project + " - Agent Session</title>", "<h1>" + project + "</h1>",
                   "&lt;b&gt;not a time&lt;/b&gt;", "&lt;i&gt;role&lt;/i&gt;",
                   // The agent's display name, the stored count and the start time.
                   ">Codex<", "42 messages", "2024-05-01 09:08:07"});
  ExpectNone(page, {"<img", "<script>x()", "<b>not", "<i>role"});

  EXPECT_EQ(Count(page, "class=\"message user\""), 1u);
  // The message with only thinking gets the extra class that the page hides by default; the one
  // with an answer after its thinking is a plain assistant card.
  EXPECT_EQ(Count(page, "class=\"message assistant thinking-only\""), 1u);
  // The needle ends with the closing quote, so the thinking-only card is not counted again here.
  EXPECT_EQ(Count(page, "class=\"message assistant\""), 1u);
  // Both "system" and the made-up role fall back to the "unknown" card class, though the role
  // label below still shows "system" as written.
  EXPECT_EQ(Count(page, "class=\"message unknown\""), 2u);
  EXPECT_NE(page.find("<span class=\"message-role\">system</span>"), std::string::npos);
}

// With no messages and no start time the page frame must still be complete.
TEST(GenerateExportHTML, PageFrame) {
  store::Session s;
  s.Project = "p";
  s.Agent = "claude-ai";  // no agent row: the key itself
  const std::string page = generateExportHTML(s, {});
  // Both toggles exist and come before the header and main that their
  // style rules select as later siblings.
  const size_t thinking = page.find("id=\"thinking-toggle\"");
  const size_t sort = page.find("id=\"sort-toggle\"");
  ASSERT_NE(thinking, std::string::npos);
  ASSERT_NE(sort, std::string::npos);
  EXPECT_LT(thinking, page.find("<header>"));
  EXPECT_LT(sort, page.find("<main>"));
  // These style rules reveal hidden thinking-only cards and reverse the message column purely
  // through the checkboxes' state, without script.
  ExpectAll(page, {
                      "<label for=\"thinking-toggle\" class=\"toggle-label\">Thinking</label>",
                      "<label for=\"sort-toggle\" class=\"toggle-label\">Newest first</label>",
                      ".message.thinking-only{display:none}",
                      "#thinking-toggle:checked~main .message.thinking-only{display:block}",
                      "#sort-toggle:checked~main .messages{flex-direction:column-reverse}",
                      "<footer>Exported from <a href=\"https://",
                      "\">Quorlant</a></footer>",
                      "class=\"theme-btn\">Dark</button>",
                      // No start time: an empty slot, not a made-up date.
                      "<span class=\"agent\">claude-ai</span><span>0 messages</span><span></span>",
                  });
  // No outside resources: nothing is loaded from elsewhere.
  ExpectNone(page, {"src=\"http", "<link"});
}

}  // namespace
}  // namespace quorlant::server
