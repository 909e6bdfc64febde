/*
 * Renders one session as a standalone HTML page, with its styles and a small theme script inline.
 * generateExportHTML writes the header from the session, then each message in turn. Each message's
 * text is HTML-escaped and rewritten by formatContentForExport, using a shared set of patterns for
 * code fences, inline code, thinking markers and tool markers, and isThinkingOnly marks assistant
 * messages that hold only thinking. Timestamps go through parseTimestamp, which checks a strict
 * RFC 3339 shape and yields the wall-clock fields as written; sanitizeFilename is a separate
 * helper for names.
 */
#include "server/export_html.h"

#include <re2/re2.h>

#include <cstdio>

#include "parser/agents.h"

namespace quorlant::server {

namespace {

// Where the page's footer points.
constexpr const char* kRepositoryURL = "https://github.com/quorlant/quorlant";

// Group 2 of fence is the code body, and group 1 of both thinking patterns is the thinking text.
// tool captures the marker name, the rest of its bracket, and the text up to the next marker, a
// blank line or the end.
struct ExportPatterns {
  RE2 fence{R"((?s)```(\w*)\n(.*?)```)"};
  RE2 inline_code{R"(`([^`]+)`)"};
  RE2 thinking_closed{R"((?s)\[Thinking\]\n?(.*?)\n?\[/Thinking\])"};
  // A thinking marker without its closing line ends at the next marker,
  // the next blank line or the end.
  RE2 thinking_open{R"((?s)\[Thinking\]\n?(.*?)(?:\n\[|\n\n|$))"};
  RE2 tool{
      R"((?s)\[(Tool|Read|Write|Edit|Bash|Glob|Grep|Task|Agent|Question|Todo List|Entering Plan Mode|Exiting Plan Mode|exec_command|shell_command|write_stdin|apply_patch|shell|parallel|view_image|request_user_input|update_plan)([^\]]*)\](.*?)(?:\n\[|\n\n|$))"};
};

// Built once and shared read-only; a pattern that does not compile stops
// the program at its first use rather than producing wrong pages.
const ExportPatterns& patterns() {
  // A function-local static is initialized once even when first calls race, and the object is
  // never deleted, so the reference stays valid for the rest of the process.
  static const ExportPatterns* p = [] {
    auto* built = new ExportPatterns();
    for (const RE2* re : {&built->fence, &built->inline_code, &built->thinking_closed,
                          &built->thinking_open, &built->tool}) {
      if (!re->ok()) {
        std::fprintf(stderr, "export page pattern: %s\n", re->error().c_str());
        std::abort();
      }
    }
    return built;
  }();
  return *p;
}

// An RE2 rewrite string in which \1 stands for the captured thinking text.
constexpr const char* kThinkingBlock =
    "<div class=\"thinking-block\"><div class=\"thinking-label\">Thinking</div>\\1</div>";

// Reads n ASCII digits starting at position at as a base-10 number. It returns -1 when the span
// runs past the end or holds a non-digit; digits("2024-05", 5, 2) is 5.
int digits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// month must be 1 to 12, since it indexes the table. February gets 29 in leap years, so 2000 gives
// 29 and 1900 gives 28.
int daysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Thinking blocks and thinking-only messages stay hidden until the hidden thinking checkbox is
// checked. The sort checkbox reverses the column with column-reverse instead of reordering the
// markup. Both work through sibling selectors on the inputs, with no script.
const char* kStyles = R"CSS(
:root{--bg-page:#f6f7f9;--bg-surface:#ffffff;--bg-inset:#f0f2f5;--border-default:#d8dce3;--border-muted:#e8ebef;--text-primary:#1c2024;--text-secondary:#4a5159;--text-muted:#7b8490;--accent-blue:#2f6fdf;--accent-purple:#8250df;--accent-amber:#c98a00;--bg-user:#eef4ff;--bg-assistant:#faf7ff;--bg-thinking:#f5f0ff;--bg-tool:#fff8e6;--bg-code:#1e2329;--font-sans:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;--font-mono:ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace}
:root.dark{--bg-page:#0f1115;--bg-surface:#171a20;--bg-inset:#1f232b;--border-default:#2e343e;--border-muted:#242932;--text-primary:#e6e9ef;--text-secondary:#b4bac4;--text-muted:#7f8793;--accent-blue:#5b9bff;--accent-purple:#b48cff;--accent-amber:#e0a82e;--bg-user:#142238;--bg-assistant:#1c1828;--bg-thinking:#211b30;--bg-tool:#2a2414;--bg-code:#0b0d10}
*{box-sizing:border-box}
body{margin:0;background:var(--bg-page);color:var(--text-primary);font-family:var(--font-sans);font-size:14px;line-height:1.5}
.toggle-input{position:absolute;width:1px;height:1px;opacity:0;pointer-events:none}
header{position:sticky;top:0;z-index:10;background:var(--bg-surface);border-bottom:1px solid var(--border-default)}
.header-content{max-width:900px;margin:0 auto;padding:12px 16px}
header h1{margin:0 0 4px;font-size:18px}
.session-meta{color:var(--text-secondary);font-size:13px;display:flex;gap:12px;flex-wrap:wrap}
.controls{margin-top:8px;display:flex;gap:8px}
.toggle-label,.theme-btn{cursor:pointer;font:inherit;font-size:12px;padding:3px 10px;border:1px solid var(--border-default);border-radius:6px;background:var(--bg-inset);color:var(--text-secondary)}
#thinking-toggle:checked~header label[for="thinking-toggle"],#sort-toggle:checked~header label[for="sort-toggle"]{background:var(--accent-blue);border-color:var(--accent-blue);color:#fff}
main{max-width:900px;margin:0 auto;padding:16px}
.messages{display:flex;flex-direction:column;gap:12px}
#sort-toggle:checked~main .messages{flex-direction:column-reverse}
.message{background:var(--bg-surface);border:1px solid var(--border-muted);border-radius:8px;padding:10px 14px}
.message.user{border-left:4px solid var(--accent-blue);background:var(--bg-user)}
.message.assistant{border-left:4px solid var(--accent-purple);background:var(--bg-assistant)}
.message-header{display:flex;justify-content:space-between;gap:12px;margin-bottom:6px;font-size:12px}
.message-role{font-weight:600;text-transform:capitalize;color:var(--text-secondary)}
.message.user .message-role{color:var(--accent-blue)}
.message.assistant .message-role{color:var(--accent-purple)}
.message-time{color:var(--text-muted)}
.message-content{white-space:pre-wrap;overflow-wrap:anywhere;word-break:break-word}
.message-content pre{background:var(--bg-code);color:#e6e9ef;padding:10px 12px;border-radius:6px;overflow-x:auto;white-space:pre}
.message-content pre code{background:none;border:0;padding:0;color:inherit}
.message-content code{font-family:var(--font-mono);font-size:12.5px;background:var(--bg-inset);border:1px solid var(--border-muted);border-radius:4px;padding:0 4px}
.thinking-block{display:none;border-left:2px solid var(--accent-purple);background:var(--bg-thinking);color:var(--text-muted);font-style:italic;padding:6px 10px;margin:6px 0}
.thinking-label{font-size:11px;font-weight:600;font-style:normal;text-transform:uppercase;color:var(--accent-purple)}
.message.thinking-only{display:none}
#thinking-toggle:checked~main .thinking-block{display:block}
#thinking-toggle:checked~main .message.thinking-only{display:block}
.tool-block{border-left:2px solid var(--accent-amber);background:var(--bg-tool);font-family:var(--font-mono);font-size:12px;padding:4px 10px;margin:6px 0}
footer{max-width:900px;margin:0 auto;padding:16px;color:var(--text-muted);font-size:12px;text-align:center}
footer a{color:var(--accent-blue)}
)CSS";

// The only script: it toggles the dark class on the root element, which swaps the colour variables
// in kStyles, and flips the button text between Dark and Light.
const char* kScript = R"JS(
document.querySelector(".theme-btn").addEventListener("click",function(){var r=document.documentElement;r.classList.toggle("dark");this.textContent=r.classList.contains("dark")?"Light":"Dark";});
)JS";

}  // namespace

// Both quote characters become numeric references, so the result can go inside a double- or
// single-quoted attribute as well as in text. reserve sets only a lower bound, since escapes
// lengthen the string.
std::string htmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string formatContentForExport(const std::string& content) {
  const ExportPatterns& p = patterns();
  // Escaping comes first, so the tags added by the replacements below are not escaped. The
  // patterns then match the escaped text, in which the brackets and backticks they look for are
  // unchanged.
  std::string s = htmlEscape(content);
  // Fences are replaced before inline code so a triple backtick is not taken for inline code
  // spans.
  RE2::GlobalReplace(&s, p.fence, "<pre><code>\\2</code></pre>");
  RE2::GlobalReplace(&s, p.inline_code, "<code>\\1</code>");
  // Closed thinking blocks are replaced before open markers, so a marker with its closing line is
  // consumed whole and the open pattern sees only markers left unclosed.
  RE2::GlobalReplace(&s, p.thinking_closed, kThinkingBlock);
  RE2::GlobalReplace(&s, p.thinking_open, kThinkingBlock);
  RE2::GlobalReplace(&s, p.tool, "<div class=\"tool-block\">[\\1\\2]\\3</div>");
  return s;
}

// Strips thinking blocks from the raw text and reports whether only whitespace is left.
// "[Thinking]\nplan\n[/Thinking]\n" leaves a newline and gives true, while an empty string gives
// false.
bool isThinkingOnly(const std::string& content) {
  if (content.empty()) return false;
  const ExportPatterns& p = patterns();
  std::string s = content;
  RE2::GlobalReplace(&s, p.thinking_closed, "");
  RE2::GlobalReplace(&s, p.thinking_open, "");
  return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

std::optional<ParsedTimestamp> parseTimestamp(const std::string& t) {
  // digits returns -1 past the end, so the fields can be read before the length check; the shape
  // and range checks below then reject any field that came back as -1.
  ParsedTimestamp ts{digits(t, 0, 4),  digits(t, 5, 2),  digits(t, 8, 2),
                     digits(t, 11, 2), digits(t, 14, 2), digits(t, 17, 2)};
  // At least one character must follow the seconds, so a time with no zone, such as
  // 2024-05-01T09:30:00, is refused.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // The month is checked before daysIn is called, because the condition short-circuits left to
  // right; 2023-02-29 fails on the day.
  if (ts.year < 0 || ts.month < 1 || ts.month > 12 || ts.day < 1 ||
      ts.day > daysIn(ts.year, ts.month) || ts.hour < 0 || ts.hour > 23 || ts.minute < 0 ||
      ts.minute > 59 || ts.second < 0 || ts.second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  // An optional fraction of one to nine digits; a dot with no digits, or with ten or more digits,
  // is refused.
  if (t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    if (i == start || i - start > 9) return std::nullopt;
  }
  // The zone must end the text: either Z alone, or a sign, two hour digits, a colon and two minute
  // digits. The offset is checked but not applied, so 2024-05-01T09:30:00+02:00 yields hour 9.
  if (i < t.size() && t[i] == 'Z' && i + 1 == t.size()) return ts;
  if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    const int oh = digits(t, i + 1, 2), om = digits(t, i + 4, 2);
    if (oh >= 0 && oh <= 23 && om >= 0 && om <= 59) return ts;
  }
  return std::nullopt;
}

// Shows the wall-clock part as written, without fraction or zone: 2024-05-01T09:30:00.5+02:00
// becomes 2024-05-01 09:30:00. Text that does not parse is returned unchanged, and empty text
// stays empty.
std::string formatTimestamp(const std::string& text) {
  if (text.empty()) return "";
  auto ts = parseTimestamp(text);
  if (!ts) return text;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", ts->year, ts->month, ts->day,
                ts->hour, ts->minute, ts->second);
  return buf;
}

// A missing, empty or unparsed time gives unknown; otherwise the result is the date as eight
// digits, so 2024-05-01T09:30:00Z gives 20240501.
std::string formatDateShort(const std::optional<std::string>& text) {
  if (!text || text->empty()) return "unknown";
  auto ts = parseTimestamp(*text);
  if (!ts) return "unknown";
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%04d%02d%02d", ts->year, ts->month, ts->day);
  return buf;
}

// Keeps ASCII letters, digits, underscore, dot and hyphen, and turns every other byte into an
// underscore, except that a multi-byte character becomes a single one. For example, "a b/é.txt"
// gives a_b__.txt.
std::string sanitizeFilename(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-') {
      out += static_cast<char>(c);
      continue;
    }
    out += '_';
    // The continuation bytes of a multi-byte character belong to it.
    while (c >= 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      i++;
    }
  }
  return out;
}

// The agent's display name comes from the parser's table when the type is known; otherwise the
// stored agent string is shown. The project is escaped once and used for both the title and the
// heading.
std::string generateExportHTML(const store::Session& s, const std::vector<store::Message>& msgs) {
  const parser::AgentDef* def = parser::AgentByType(parser::AgentType(s.Agent));
  const std::string agent = def != nullptr ? def->DisplayName : s.Agent;
  const std::string project = htmlEscape(s.Project);

  std::string page;
  page.reserve(16384 + msgs.size() * 512);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + project + " - Agent Session</title>\n<style>";
  page += kStyles;
  page += "</style>\n</head>\n<body>\n";
  // The checkboxes come before header and main because the stylesheet's ~ selectors reach only
  // later siblings; the labels in the header toggle them through their for attributes.
  page += "<input type=\"checkbox\" id=\"thinking-toggle\" class=\"toggle-input\">\n";
  page += "<input type=\"checkbox\" id=\"sort-toggle\" class=\"toggle-input\">\n";
  page += "<header>\n<div class=\"header-content\">\n<h1>" + project + "</h1>\n";
  page += "<div class=\"session-meta\"><span class=\"agent\">" + htmlEscape(agent) + "</span>";
  page += "<span>" + std::to_string(s.MessageCount) + " messages</span>";
  page += "<span>" + htmlEscape(formatTimestamp(s.StartedAt.value_or(""))) + "</span></div>\n";
  page += "<div class=\"controls\">";
  page += "<label for=\"thinking-toggle\" class=\"toggle-label\">Thinking</label>";
  page += "<label for=\"sort-toggle\" class=\"toggle-label\">Newest first</label>";
  page += "<button type=\"button\" class=\"theme-btn\">Dark</button></div>\n";
  page += "</div>\n</header>\n<main>\n<div class=\"messages\">\n";
  for (const store::Message& m : msgs) {
    // Roles other than user and assistant get the class unknown, which has no rule of its own,
    // while the role text itself is still shown, escaped.
    const std::string role_class =
        m.Role == "user" || m.Role == "assistant" ? m.Role : std::string("unknown");
    const char* extra = m.Role == "assistant" && isThinkingOnly(m.Content) ? " thinking-only" : "";
    page += "<div class=\"message " + htmlEscape(role_class) + extra + "\">\n";
    page += "<div class=\"message-header\"><span class=\"message-role\">" + htmlEscape(m.Role) +
            "</span><span class=\"message-time\">" + htmlEscape(formatTimestamp(m.Timestamp)) +
            "</span></div>\n";
    page += "<div class=\"message-content\">" + formatContentForExport(m.Content) + "</div>\n";
    page += "</div>\n";
  }
  page += "</div>\n</main>\n<footer>Exported from <a href=\"";
  page += kRepositoryURL;
  page += "\">Quorlant</a></footer>\n<script>";
  page += kScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace quorlant::server
