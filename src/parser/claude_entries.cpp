/*
 * Turns single lines of Claude-shaped JSONL transcripts into the fields, times and messages the
 * transcript readers use, plus session-level helpers. readClaudeLineFields collects the top-level
 * keys of one line. extractTimestamp, makeDagEntry and extractEntryMessage then build a timed
 * entry whose message leaves out meta lines, slash-command envelopes with nothing to show and
 * injected system texts. Envelopes are recognised by scanning "<command-...>" elements. The
 * remaining helpers count messages, build previews, compare times, read project hints from a file
 * and link tool calls to subagent sessions.
 */
#include "parser/claude_entries.h"

#include <algorithm>
#include <array>

#include "parser/content.h"
#include "parser/fs.h"
#include "parser/jsonl.h"
#include "parser/project.h"
#include "parser/utf8.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

// A user text that starts with any of these, after trimming, is dropped by extractEntryMessage.
constexpr std::array<std::string_view, 5> kSystemPrefixes = {
    "This session is being continued", "[Request interrupted", "<task-notification>",
    "<local-command-", "Stop hook feedback:"};

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers U+2000 through U+200A, the run of typographic spaces.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The text without leading white space and byte-order marks.
std::string_view TrimLeftSpaceAndBOM(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // Advances by each decoded rune's length, so a multi-byte space such as U+3000 (three bytes)
    // is skipped whole. An undecodable byte ends the trim.
    if (!(IsUnicodeSpace(r) || r == 0xFEFF) || (r == kRuneError && len == 1)) break;
    i += len;
  }
  return s.substr(i);
}

// The first group of "<open>([^<]+)<close>" (or "[^<]*" with allow_empty).
std::optional<std::string_view> FindElement(std::string_view text, std::string_view open,
                                            std::string_view close, bool allow_empty) {
  // On a failed candidate the search restarts one byte past it. For example, in
  // "<a>x<b></a><a>y</a>" the first "<a>" stops at "<b>", which is not the close tag, so "y" is
  // returned.
  size_t from = 0;
  for (;;) {
    size_t i = text.find(open, from);
    if (i == std::string_view::npos) return std::nullopt;
    size_t s = i + open.size();
    size_t j = s;
    while (j < text.size() && text[j] != '<') ++j;
    // allow_empty lets "<command-args></command-args>" match with an empty group; names and
    // messages need at least one character.
    if ((j > s || allow_empty) && text.substr(j, close.size()) == close) {
      return text.substr(s, j - s);
    }
    from = i + 1;
  }
}

// Length of "<command-(name|message|args)>" at text[i], or 0.
size_t MatchCommandTag(std::string_view text, size_t i, bool closing) {
  std::string_view head = closing ? "</command-" : "<command-";
  if (text.substr(i, head.size()) != head) return 0;
  size_t j = i + head.size();
  // The closing name need not equal the opening one, so "<command-name>x</command-args>" also
  // matches.
  for (std::string_view name : {"name>", "message>", "args>"}) {
    if (text.substr(j, name.size()) == name) return head.size() + name.size();
  }
  return 0;
}

// Length of a whole slash-command element at text[i]
// ("<command-(name|message|args)>[^<]*</command-(name|message|args)>"), or 0.
size_t MatchCommandElement(std::string_view text, size_t i) {
  size_t open = MatchCommandTag(text, i, false);
  if (open == 0) return 0;
  size_t j = i + open;
  while (j < text.size() && text[j] != '<') ++j;
  size_t close = MatchCommandTag(text, j, true);
  if (close == 0) return 0;
  // Length runs from i through the close tag: "<command-name>foo</command-name>" gives 14 + 3 + 15
  // = 32.
  return j + close - i;
}

// Shared test of extractCommandText and isCommandEnvelope on the stripped text.
bool IsEnvelope(std::string_view stripped) {
  // An envelope must open with a name or message element; args alone never qualify.
  if (!util::StartsWith(stripped, "<command-message>") &&
      !util::StartsWith(stripped, "<command-name>")) {
    return false;
  }
  std::string rest;
  // Strips every whole command element. A '<' that does not begin one is kept, so any other markup
  // or text leaves a non-blank rest.
  for (size_t i = 0; i < stripped.size();) {
    if (stripped[i] == '<') {
      if (size_t len = MatchCommandElement(stripped, i)) {
        i += len;
        continue;
      }
    }
    rest.push_back(stripped[i]);
    ++i;
  }
  return util::TrimSpace(rest).empty();
}

}  // namespace

bool jsonTrue(util::JsonValue v) {
  switch (v.kind()) {
    case util::JsonKind::kTrue:
      return true;
    case util::JsonKind::kNumber:
      // Compared as a floating value, so 0.5 is true and 0 or 0.0 false.
      return v.Float() != 0;
    case util::JsonKind::kString: {
      std::string s = v.String();
      // Only these six spellings count; "yes" or "on" read as false.
      return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
    }
    default:
      return false;
  }
}

std::string jsonText(util::JsonValue v) {
  // Numbers, booleans and objects all give "".
  if (!v.IsString()) return "";
  std::string_view view;
  if (v.StringView(&view)) return std::string(view);
  return v.String();
}

ClaudeLineFields readClaudeLineFields(std::string_view line) {
  ClaudeLineFields f;
  // Returning true from the callback keeps the walk going over every member.
  util::JsonValue::Of(line).ForEachMember([&f](std::string_view raw_key, util::JsonValue v) {
    std::string decoded;
    std::string_view key = raw_key;
    if (raw_key.find('\\') != std::string_view::npos) {
      decoded = util::DecodeJsonString(raw_key);
      key = decoded;
    }
    util::JsonValue* slot = nullptr;
    switch (key.size()) {
      case 3: if (key == "cwd") slot = &f.cwd; break;
      case 4:
        if (key == "type") slot = &f.type;
        else if (key == "uuid") slot = &f.uuid;
        else if (key == "data") slot = &f.data;
        break;
      case 6: if (key == "isMeta") slot = &f.isMeta; break;
      case 7:
        if (key == "message") slot = &f.message;
        else if (key == "content") slot = &f.content;
        break;
      case 8: if (key == "snapshot") slot = &f.snapshot; break;
      case 9:
        if (key == "timestamp") slot = &f.timestamp;
        else if (key == "sessionId") slot = &f.sessionId;
        else if (key == "operation") slot = &f.operation;
        else if (key == "gitBranch") slot = &f.gitBranch;
        break;
      case 10: if (key == "parentUuid") slot = &f.parentUuid; break;
      case 15: if (key == "parentToolUseID") slot = &f.parentToolUseID; break;
      case 16: if (key == "isCompactSummary") slot = &f.isCompactSummary; break;
      default: break;
    }
    // A duplicate key finds its slot already set and is ignored, so the first occurrence wins.
    if (slot != nullptr && !slot->Exists()) *slot = v;
    return true;
  });
  return f;
}

util::Time extractTimestamp(const ClaudeLineFields& f) {
  std::string ts = jsonText(f.timestamp);
  util::Time t = parseTimestamp(ts);
  if (!t.IsZero()) return t;
  std::string snap = jsonText(f.snapshot.Get("timestamp"));
  t = parseTimestamp(snap);
  if (!t.IsZero()) return t;
  // When both texts fail, only the top-level one is logged; the snapshot text is logged only when
  // the top-level one is empty.
  if (!ts.empty()) {
    logParseError(ts);
  } else if (!snap.empty()) {
    logParseError(snap);
  }
  return util::Time();
}

// Example: "<command-message>init</command-message><command-name>init</command-name><command-args>
// x </command-args>" gives "/init x".
std::optional<std::string> extractCommandText(std::string_view text) {
  std::string_view s = TrimLeftSpaceAndBOM(text);
  if (!IsEnvelope(s)) return std::nullopt;
  if (auto name = FindElement(s, "<command-name>", "</command-name>", false)) {
    std::string out;
    // A name that already starts with "/" is kept as is, so "/init" does not become "//init".
    if (!util::StartsWith(*name, "/")) out.push_back('/');
    out.append(*name);
    if (auto args = FindElement(s, "<command-args>", "</command-args>", true)) {
      std::string_view a = util::TrimSpace(*args);
      if (!a.empty()) {
        out.push_back(' ');
        out.append(a);
      }
    }
    return out;
  }
  if (auto msg = FindElement(s, "<command-message>", "</command-message>", false)) {
    std::string out = "/";
    out.append(*msg);
    return out;
  }
  // Reached for an envelope whose name and message elements are empty, e.g.
  // "<command-name></command-name>"; extractEntryMessage then drops it as an envelope.
  return std::nullopt;
}

bool isCommandEnvelope(std::string_view text) { return IsEnvelope(TrimLeftSpaceAndBOM(text)); }

bool isClaudeSystemMessage(std::string_view text) {
  std::string_view s = TrimLeftSpaceAndBOM(text);
  for (std::string_view p : kSystemPrefixes) {
    if (util::StartsWith(s, p)) return true;
  }
  return false;
}

std::string truncate(std::string_view text, size_t n) {
  std::string_view s = util::TrimSpace(text);
  // A byte size of at most n already implies at most n code points, which skips the count.
  if (s.size() <= n || RuneCount(s) <= n) return std::string(s);
  size_t i = 0;
  // Walks n code points. For n = 2 on "héllo" it stops after 3 bytes, giving "hé...".
  for (size_t k = 0; k < n; ++k) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  std::string out(s.substr(0, i));
  out += "...";
  return out;
}

std::string firstMessagePreview(std::string_view text) {
  std::string oneLine(text);
  // Only '\n' is replaced; a '\r' stays in the preview.
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  return truncate(oneLine, 300);
}

void countMessages(const std::vector<ParsedMessage>& messages, ParsedSession* s) {
  s->UserMessageCount = 0;
  for (const ParsedMessage& m : messages) {
    // Empty content is tested untrimmed, so a message of blanks still counts.
    if (m.Role != RoleUser || m.Content.empty()) continue;
    // FirstMessage is left unchanged when no user message has content.
    if (s->UserMessageCount == 0) s->FirstMessage = firstMessagePreview(m.Content);
    ++s->UserMessageCount;
  }
  s->MessageCount = static_cast<int>(messages.size());
}

util::Time earlierTime(util::Time a, util::Time b) {
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  return a < b ? a : b;
}

util::Time laterTime(util::Time a, util::Time b) {
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  return a > b ? a : b;
}

void extractClaudeTokenFields(util::JsonValue message, ParsedMessage* m) {
  // Model is set even when the message carries no usage.
  m->Model = message.Get("model").Text();
  util::JsonValue usage = message.Get("usage");
  if (!usage.Exists()) return;
  m->TokenUsage = std::string(usage.Raw());
  // Context is the sum of all three input counts, e.g. 10 + 200 + 3000 = 3210.
  m->ContextTokens = usage.Get("input_tokens").Int() +
                     usage.Get("cache_creation_input_tokens").Int() +
                     usage.Get("cache_read_input_tokens").Int();
  m->OutputTokens = usage.Get("output_tokens").Int();
}

std::optional<ParsedMessage> extractEntryMessage(const ClaudeLineFields& f, bool isUser,
                                                 const EntryRules& rules) {
  // Meta and compact-summary user lines are dropped before their content is read.
  if (isUser && (jsonTrue(f.isMeta) || jsonTrue(f.isCompactSummary))) return std::nullopt;
  ExtractedContent c = ExtractTextContent(f.message.Get("content"));
  if (isUser) {
    if (std::optional<std::string> command = extractCommandText(c.Text)) {
      c.Text = std::move(*command);
    } else if (isCommandEnvelope(c.Text)) {
      return std::nullopt;
    }
  }
  // Blank text survives only with tool results, or with tool calls when keepCallsWithoutText is
  // set.
  if (util::TrimSpace(c.Text).empty() && c.ToolResults.empty() &&
      !(rules.keepCallsWithoutText && !c.ToolCalls.empty())) {
    return std::nullopt;
  }
  // Checked after the command rewrite; a rewritten command starts with "/" and matches no prefix.
  if (isUser && isClaudeSystemMessage(c.Text)) return std::nullopt;
  ParsedMessage m;
  m.Role = isUser ? RoleUser : RoleAssistant;
  // A byte length, not a count of code points.
  m.ContentLength = static_cast<int64_t>(c.Text.size());
  m.Content = std::move(c.Text);
  m.HasThinking = c.HasThinking;
  m.HasToolUse = c.HasToolUse;
  m.ToolCalls = std::move(c.ToolCalls);
  m.ToolResults = std::move(c.ToolResults);
  if (!isUser && rules.readTokens) extractClaudeTokenFields(f.message, &m);
  return m;
}

ClaudeProjectHints readProjectHints(const std::string& path, bool skipMeta) {
  ClaudeProjectHints hints;
  int fd = OpenRegularFile(path);
  if (fd < 0) return hints;
  lineReader reader(fd, /*ownFd=*/true);
  // The reader owns the descriptor and closes it, including on the early return below.
  while (std::optional<std::string> line = reader.nextJSON()) {
    ClaudeLineFields f = readClaudeLineFields(*line);
    if (jsonText(f.type) != "user") continue;
    if (skipMeta && (jsonTrue(f.isMeta) || jsonTrue(f.isCompactSummary))) continue;
    if (hints.Cwd.empty()) hints.Cwd = jsonText(f.cwd);
    if (hints.GitBranch.empty()) hints.GitBranch = jsonText(f.gitBranch);
    // Stops at the first moment both hints are known, which skips the rest of the file.
    if (!hints.Cwd.empty() && !hints.GitBranch.empty()) return hints;
  }
  // A read error is logged only when the loop ran to its end.
  if (!reader.err().ok()) {
    util::Logf("reading hints from %s: %s", path.c_str(), reader.err().message().c_str());
  }
  return hints;
}

std::string projectOfTranscript(std::string_view projectFolder, const ClaudeProjectHints& hints) {
  if (!hints.Cwd.empty()) {
    std::string fromCwd = ExtractProjectFromCwdWithBranch(hints.Cwd, hints.GitBranch);
    if (!fromCwd.empty()) return fromCwd;
  }
  return GetProjectName(projectFolder);
}

dagEntry makeDagEntry(const ClaudeLineFields& f, bool isUser, int lineIndex, util::Time ts) {
  dagEntry e;
  e.uuid = jsonText(f.uuid);
  e.parentUuid = jsonText(f.parentUuid);
  e.isUser = isUser;
  e.lineIndex = lineIndex;
  e.timestamp = ts;
  // Uses the default rules, so calls without text are dropped and assistant token fields are read;
  // Ordinal is left for the caller.
  e.message = extractEntryMessage(f, isUser);
  if (e.message) e.message->Timestamp = ts;
  return e;
}

void annotateSubagentSessions(std::vector<ParsedMessage>* messages,
                              const std::unordered_map<std::string, std::string>& taskMap) {
  if (taskMap.empty()) return;
  for (ParsedMessage& m : *messages) {
    for (ParsedToolCall& call : m.ToolCalls) {
      if (call.ToolUseID.empty()) continue;
      auto it = taskMap.find(call.ToolUseID);
      if (it == taskMap.end()) continue;
      // A call whose id is in the map but which is neither Task nor a subagent tool keeps no
      // session id.
      if (call.Category == "Task" || call.ToolName.find("subagent") != std::string::npos) {
        call.SubagentSessionID = it->second;
      }
    }
  }
}

}  // namespace quorlant::parser
