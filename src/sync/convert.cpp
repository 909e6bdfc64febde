/*
 * Turns parsed sessions into store rows. convertSession builds the session row, then the messages
 * with their tool calls and result events. pairAndFilter then attaches results to calls,
 * summarizes result events, drops user messages that only carried results and frees the raw
 * results. Finally the message counts are recounted from what is left. Tool calls in blocked
 * categories keep their result lengths but lose their result content.
 */
#include "sync/convert.h"

#include <cctype>
#include <map>
#include <unordered_map>
#include <utility>

#include "parser/content.h"
#include "timeutil/timeutil.h"
#include "util/strings.h"

namespace quorlant::sync {

namespace {

bool isBlank(std::string_view s) { return util::TrimSpace(s).empty(); }

bool isBlocked(const BlockedSet& blocked, const std::string& category) {
  return !blocked.empty() && blocked.count(category) > 0;
}

// Turns an empty string or a zero into an absent value. A real size or mtime of 0 is therefore
// stored as absent.
template <typename T>
std::optional<T> presentIf(bool present, T v) {
  return present ? std::optional<T>(std::move(v)) : std::nullopt;
}

}  // namespace

// Normalizes each name to a capital first letter and lowercase rest, so " bASH " becomes "Bash".
// Blank entries are skipped and duplicates collapse. Categories are compared exactly, so they must
// use this same casing.
BlockedSet blockedCategorySet(const std::vector<std::string>& names) {
  BlockedSet out;
  for (const std::string& raw : names) {
    std::string name(util::TrimSpace(raw));
    if (name.empty()) continue;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    for (size_t i = 1; i < name.size(); ++i) {
      name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    out.insert(std::move(name));
  }
  return out;
}

store::Session toDBSession(const pendingWrite& pw) {
  const parser::ParsedSession& p = pw.sess;
  // Reads pw.msgs, so it must run before toDBMessages moves their fields out.
  parser::TokenFlags coverage = p.TokenCoverage(pw.msgs);
  store::Session s;
  s.ID = p.ID;
  s.Project = p.Project;
  s.Machine = p.Machine;
  s.Agent = p.Agent.str();
  s.FirstMessage = presentIf(!p.FirstMessage.empty(), p.FirstMessage);
  s.StartedAt = timeutil::Ptr(p.StartedAt);
  s.EndedAt = timeutil::Ptr(p.EndedAt);
  // These parser counts are overwritten by setMessageCounts once the stored messages are known.
  s.MessageCount = p.MessageCount;
  s.UserMessageCount = p.UserMessageCount;
  s.ParentSessionID = presentIf(!p.ParentSessionID.empty(), p.ParentSessionID);
  s.RelationshipType = p.RelationshipType.str();
  s.TotalOutputTokens = p.TotalOutputTokens;
  s.PeakContextTokens = p.PeakContextTokens;
  s.HasTotalOutputTokens = coverage.HasOutput;
  s.HasPeakContextTokens = coverage.HasContext;
  s.FilePath = presentIf(!p.File.Path.empty(), p.File.Path);
  s.FileSize = presentIf(p.File.Size != 0, p.File.Size);
  s.FileMtime = presentIf(p.File.Mtime != 0, p.File.Mtime);
  s.FileHash = presentIf(!p.File.Hash.empty(), p.File.Hash);
  return s;
}

// Moves the fields out of each parsed event, leaving the input emptied. EventIndex is the position
// in the list, so three events get 0, 1 and 2.
std::vector<store::ToolResultEvent> convertToolResultEvents(
    std::vector<parser::ParsedToolResultEvent>& events) {
  std::vector<store::ToolResultEvent> out;
  out.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    parser::ParsedToolResultEvent& e = events[i];
    store::ToolResultEvent& ev = out.emplace_back();
    ev.ToolUseID = std::move(e.ToolUseID);
    ev.AgentID = std::move(e.AgentID);
    ev.SubagentSessionID = std::move(e.SubagentSessionID);
    ev.Source = std::move(e.Source);
    ev.Status = std::move(e.Status);
    ev.Content = std::move(e.Content);
    // Measured on ev.Content because e.Content has already been moved out.
    ev.ContentLength = static_cast<int>(ev.Content.size());
    ev.Timestamp = timeutil::Format(e.Timestamp);
    ev.EventIndex = static_cast<int>(i);
  }
  return out;
}

// Moves fields out of each parsed call. Every call is tagged with the session id, and its result
// events are converted the same way.
std::vector<store::ToolCall> convertToolCalls(std::vector<parser::ParsedToolCall>& calls,
                                           const std::string& sessionID) {
  std::vector<store::ToolCall> out;
  out.reserve(calls.size());
  for (parser::ParsedToolCall& c : calls) {
    store::ToolCall& tc = out.emplace_back();
    tc.SessionID = sessionID;
    tc.ToolName = std::move(c.ToolName);
    tc.Category = std::move(c.Category);
    tc.ToolUseID = std::move(c.ToolUseID);
    tc.InputJSON = std::move(c.InputJSON);
    tc.SkillName = std::move(c.SkillName);
    tc.SubagentSessionID = std::move(c.SubagentSessionID);
    tc.ResultEvents = convertToolResultEvents(c.ResultEvents);
  }
  return out;
}

// Consumes the texts and tool data of pw.msgs. The temporary ToolResults are kept only long enough
// for pairAndFilter to attach them to calls and then free them.
std::vector<store::Message> toDBMessages(const BlockedSet& blocked, pendingWrite& pw) {
  std::vector<store::Message> out;
  out.reserve(pw.msgs.size());
  for (parser::ParsedMessage& pm : pw.msgs) {
    parser::TokenFlags presence = pm.TokenPresence();
    store::Message& m = out.emplace_back();
    m.SessionID = pw.sess.ID;
    m.Ordinal = pm.Ordinal;
    m.Role = pm.Role.str();
    m.Content = std::move(pm.Content);
    m.Timestamp = timeutil::Format(pm.Timestamp);
    m.HasThinking = pm.HasThinking;
    m.HasToolUse = pm.HasToolUse;
    m.ContentLength = static_cast<int>(pm.ContentLength);
    m.Model = std::move(pm.Model);
    m.TokenUsage = std::move(pm.TokenUsage);
    m.ContextTokens = pm.ContextTokens;
    m.OutputTokens = pm.OutputTokens;
    m.HasContextTokens = presence.HasContext;
    m.HasOutputTokens = presence.HasOutput;
    m.IsSystem = pm.IsSystem;
    m.ToolCalls = convertToolCalls(pm.ToolCalls, pw.sess.ID);
    m.ToolResults.reserve(pm.ToolResults.size());
    for (parser::ParsedToolResult& r : pm.ToolResults) {
      m.ToolResults.push_back(store::ToolResult{std::move(r.ToolUseID),
                                             static_cast<int>(r.ContentLength),
                                             std::move(r.ContentRaw)});
    }
  }
  pairAndFilter(out, blocked);
  return out;
}

convertedSession convertSession(const BlockedSet& blocked, pendingWrite& pw) {
  convertedSession c;
  c.filePath = pw.sess.File.Path;
  c.fileMtime = pw.sess.File.Mtime;
  c.parsedMessages = static_cast<int>(pw.msgs.size());
  c.rows.Row = toDBSession(pw);  // before the messages give up their texts
  c.rows.Messages = toDBMessages(blocked, pw);
  // The counts come from the stored messages, after result-only user messages were removed. So
  // MessageCount can be lower than the parser's count.
  setMessageCounts(c.rows.Row, c.rows.Messages);
  return c;
}

// Map keys are views into each call's ToolUseID. They stay valid because msgs is not resized here.
// A result may come before or after its call in the list. For a blocked category only the length
// is recorded.
void pairToolResults(std::vector<store::Message>& msgs, const BlockedSet& blocked) {
  // The later of two calls sharing an id holds the entry.
  std::unordered_map<std::string_view, store::ToolCall*> index;
  for (store::Message& m : msgs) {
    for (store::ToolCall& tc : m.ToolCalls) {
      if (!tc.ToolUseID.empty()) index[tc.ToolUseID] = &tc;
    }
  }
  if (index.empty()) return;
  // The last result for an id wins.
  for (const store::Message& m : msgs) {
    for (const store::ToolResult& r : m.ToolResults) {
      auto it = index.find(r.ToolUseID);
      if (it == index.end()) continue;
      store::ToolCall& tc = *it->second;
      tc.ResultContentLength = r.ContentLength;
      if (!isBlocked(blocked, tc.Category)) tc.ResultContent = parser::DecodeContent(r.ContentRaw);
    }
  }
}

// Joins the latest non-blank event of each agent, with agents in order of their first event, and
// appends the last agent-less event. For example, plain "x", A "a1", B "b1", A "a2" gives
// "A:\na2\n\nB:\nb1\n\nx". With one agent, its content appears without the label. Agent ids are
// trimmed, so " A" and "A" merge.
std::string summarizeToolResultEvents(const std::vector<store::ToolResultEvent>& events) {
  std::string plain;
  bool hasPlain = false;
  std::vector<std::string> order;                 // agents by their first event
  std::map<std::string, const std::string*> latest;  // agent -> content of its latest event
  for (const store::ToolResultEvent& ev : events) {
    if (isBlank(ev.Content)) continue;
    std::string agent(util::TrimSpace(ev.AgentID));
    if (agent.empty()) {
      plain = ev.Content;
      hasPlain = true;
      continue;
    }
    auto [it, inserted] = latest.emplace(agent, &ev.Content);
    if (inserted) {
      order.push_back(agent);
    } else {
      it->second = &ev.Content;
    }
  }
  if (order.empty()) return plain;
  if (order.size() == 1) {
    std::string out = *latest[order[0]];
    if (hasPlain) out += "\n\n" + plain;
    return out;
  }
  std::string out;
  for (const std::string& agent : order) {
    if (!out.empty()) out += "\n\n";
    out += agent + ":\n" + *latest[agent];
  }
  if (hasPlain) out += "\n\n" + plain;
  return out;
}

// Runs after pairToolResults, so for a call with result events the summary replaces any result
// paired by id. The length is recorded even when the category is blocked.
void pairToolResultEventSummaries(std::vector<store::Message>& msgs, const BlockedSet& blocked) {
  for (store::Message& m : msgs) {
    for (store::ToolCall& tc : m.ToolCalls) {
      if (tc.ResultEvents.empty()) continue;
      std::string summary = summarizeToolResultEvents(tc.ResultEvents);
      tc.ResultContentLength = static_cast<int>(summary.size());
      if (isBlocked(blocked, tc.Category)) {
        tc.ResultContent.clear();
        tc.ResultEvents.clear();
      } else {
        tc.ResultContent = std::move(summary);
      }
    }
  }
}

bool isResultOnlyMessage(std::string_view role, bool hasToolResults, std::string_view content) {
  return role == "user" && hasToolResults && isBlank(content);
}

// Uses the same test pairAndFilter uses to drop messages, so it counts the messages that would
// survive.
int storedMessageCount(const std::vector<parser::ParsedMessage>& msgs) {
  int n = 0;
  for (const parser::ParsedMessage& m : msgs) {
    if (!isResultOnlyMessage(m.Role.str(), !m.ToolResults.empty(), m.Content)) ++n;
  }
  return n;
}

void pairAndFilter(std::vector<store::Message>& msgs, const BlockedSet& blocked) {
  // Pairing must come before the erase below, because the results live on the messages being
  // erased.
  pairToolResults(msgs, blocked);
  pairToolResultEventSummaries(msgs, blocked);
  // A user message that only carried tool results has nothing to show; its
  // results now live on their calls. Ordinals are kept, gaps and all.
  std::erase_if(msgs, [](const store::Message& m) {
    return isResultOnlyMessage(m.Role, !m.ToolResults.empty(), m.Content);
  });
  // The raw results are not stored and are often most of a transcript.
  for (store::Message& m : msgs) std::vector<store::ToolResult>().swap(m.ToolResults);
}

void setMessageCounts(store::Session& s, const std::vector<store::Message>& stored) {
  s.MessageCount = static_cast<int>(stored.size());
  s.UserMessageCount = 0;
  for (const store::Message& m : stored) {
    // System messages with the user role are not counted as user messages.
    if (m.Role == "user" && !m.IsSystem) ++s.UserMessageCount;
  }
}

}  // namespace quorlant::sync
