/*
 * Turns each conversation of a Claude.ai export into one ParseResult. ParseClaudeAIExport lets
 * ForEachConversation decode the array one conversation at a time and filters out conversations
 * that cannot become sessions. convertClaudeAIConversation then builds the session, using
 * assembleClaudeAIContent for each message's text. Each result goes to the callback before the
 * next conversation is read.
 */
#include "parser/claudeai_export.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "parser/export_conversations.h"

namespace quorlant::parser {

namespace {

using nlohmann::json;

// A short alias for JsonText.
std::string str(const json& obj, const char* k) { return JsonText(obj, k); }

util::Result<util::Time> parseTime(const std::string& text, const char* what) {
  if (auto t = util::Time::ParseRFC3339(text)) return *t;
  // An empty input is shown as "" so that the message never ends with a blank value.
  return util::Error::Wrap(
      std::string("parsing ") + what,
      util::Error::Format("cannot parse %s as a date-time", text.empty() ? "\"\"" : text.c_str()));
}

// The display text of one entry and whether it holds thinking.
std::string assembleClaudeAIContent(const json& entry, bool* thinking) {
  *thinking = false;
  const json* blocks = nullptr;
  // Content that is missing or not an array counts as no blocks.
  if (auto it = entry.find("content"); it != entry.end() && it->is_array()) blocks = &*it;
  std::vector<std::string> fragments;
  bool saw_thinking = false;
  if (blocks != nullptr) {
    for (const json& b : *blocks) {
      const std::string type = str(b, "type");
      if (type == "text") {
        std::string t = str(b, "text");
        // Empty text blocks are dropped, and block types other than text and thinking are ignored.
        if (!t.empty()) fragments.push_back(std::move(t));
      } else if (type == "thinking") {
        std::string t = str(b, "thinking");
        if (!t.empty()) {
          fragments.push_back("[Thinking]\n" + t + "\n[/Thinking]");
          saw_thinking = true;
        }
      }
    }
  }
  // When no block gave text, the entry's top-level "text" is used, and thinking stays false.
  if (fragments.empty()) return str(entry, "text");
  *thinking = saw_thinking;
  std::string out;
  for (size_t i = 0; i < fragments.size(); i++) {
    // Fragments are joined with a blank line, so ["a","b"] becomes "a\n\nb".
    if (i > 0) out += "\n\n";
    out += fragments[i];
  }
  return out;
}

util::Result<ParseResult> convertClaudeAIConversation(const json& conv) {
  // Both session times are required, and either failing rejects the whole conversation. A bad
  // message time below is only left unset.
  auto started = parseTime(str(conv, "created_at"), "created_at");
  if (!started.ok()) return started.error();
  auto ended = parseTime(str(conv, "updated_at"), "updated_at");
  if (!ended.ok()) return ended.error();

  ParseResult r;
  ParsedSession& s = r.Session;
  // The caller has already checked that this is a non-empty array.
  const json& entries = conv["chat_messages"];
  int ordinal = 0;
  for (const json& e : entries) {
    ParsedMessage m;
    m.Ordinal = ordinal++;
    // A non-object entry still yields a message with empty content, which keeps ordinals
    // contiguous.
    m.Content = e.is_object() ? assembleClaudeAIContent(e, &m.HasThinking) : "";
    m.ContentLength = static_cast<int64_t>(m.Content.size());
    // Any sender other than "human", including a missing one, is counted as the assistant.
    const bool human = str(e, "sender") == "human";
    m.Role = human ? RoleUser : RoleAssistant;
    if (human) {
      s.UserMessageCount++;
      // This holds the first non-empty human content: an empty first message leaves the field open
      // for the next one.
      if (s.FirstMessage.empty()) s.FirstMessage = m.Content;
    }
    if (auto t = util::Time::ParseRFC3339(str(e, "created_at"))) m.Timestamp = *t;
    r.Messages.push_back(std::move(m));
  }
  s.ID = "claude-ai:" + str(conv, "uuid");
  s.Project = "claude.ai";
  s.Machine = "local";
  s.Agent = AgentClaudeAI;
  s.DisplayName = str(conv, "name");
  s.StartedAt = *started;
  s.EndedAt = *ended;
  s.MessageCount = static_cast<int>(r.Messages.size());
  return r;
}

}  // namespace

util::Error ParseClaudeAIExport(std::istream& in, const ExportCallback& callback,
                                ClaudeAIExportSkips* skips) {
  return ForEachConversation(in, [&](json& conv) -> util::Error {
    auto it = conv.find("chat_messages");
    // A conversation with missing, non-array or empty messages is skipped without being counted.
    if (it == conv.end() || !it->is_array() || it->empty()) return util::Error();
    const std::string uuid = str(conv, "uuid");
    if (uuid.empty()) {
      if (skips != nullptr) skips->WithoutID++;
      return util::Error();
    }
    auto result = convertClaudeAIConversation(conv);
    if (!result.ok()) return util::Error::Wrap("converting conversation " + uuid, result.error());
    // conv is a reference into the reader, so clearing it frees the decoded tree before the
    // callback runs.
    conv = json();
    return callback(std::move(*result));
  });
}

}  // namespace quorlant::parser
