#include "parser/codex_parser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "parser/codex_display.h"
#include "parser/fs.h"
#include "parser/json_string.h"
#include "parser/jsonl.h"
#include "parser/project.h"
#include "parser/tool_category.h"
#include "parser/utf8.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

const util::Error ErrCodexNeedsFullParse =
    util::Error::WrapText("codex subagent event requires full parse", ErrWholeParseRequired);

namespace {

using util::JsonValue;
using util::TrimSpace;

constexpr std::string_view kCodexIDPrefix = "codex:";
constexpr std::string_view kNotificationOpen = "<subagent_notification>";
constexpr std::string_view kNotificationClose = "</subagent_notification>";
constexpr size_t kMaxFirstMessageRunes = 300;

util::Error errnoError(int e) { return util::Error::New(std::strerror(e)); }

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The model calls JSON tools with "function_call" items and freeform tools
// (apply_patch, in current versions) with "custom_tool_call" items, which
// carry plain text under "input" where the former have "arguments"; each is
// answered by an output item of its own kind. Both kinds are read alike, the
// display taking "arguments" or else "input", and an output answers whichever
// call has its call id.
bool isToolCallItem(JsonValue payloadType) {
  return JsonStringIs(payloadType, "function_call") || JsonStringIs(payloadType, "custom_tool_call");
}

bool isToolOutputItem(JsonValue payloadType) {
  return JsonStringIs(payloadType, "function_call_output") || JsonStringIs(payloadType, "custom_tool_call_output");
}

// The three top-level keys of a rollout line, read in one pass.
struct codexLine {
  JsonValue timestamp;
  JsonValue type;
  JsonValue payload;
};

codexLine splitLine(std::string_view line) {
  codexLine l;
  JsonValue::Of(line).ForEachMember([&](std::string_view rawKey, JsonValue v) {
    std::string decoded;
    std::string_view key = rawKey;
    if (rawKey.find('\\') != std::string_view::npos) key = decoded = util::DecodeJsonString(rawKey);
    // A repeated key keeps its first occurrence.
    if (key == "timestamp" && !l.timestamp.Exists()) l.timestamp = v;
    else if (key == "type" && !l.type.Exists()) l.type = v;
    else if (key == "payload" && !l.payload.Exists()) l.payload = v;
    return true;
  });
  return l;
}

// A subagent's state as a status object reports it: the first of
// "completed", "errored", "running" with a non-blank string value.
struct codexStatus {
  std::string status;  // the key's name; empty when nothing is reported
  std::string text;    // the trimmed value
};

codexStatus readStatusObject(JsonValue obj) {
  for (const char* key : {"completed", "errored", "running"}) {
    std::string value = obj.Key(key).String();
    std::string_view t = TrimSpace(value);
    if (!t.empty()) return {key, std::string(t)};
  }
  return {};
}

// A user message that a subagent's completion was injected as.
struct codexNotification {
  bool isNotification = false;  // the trimmed text begins with the opening tag
  std::string agentID;          // trimmed
  codexStatus status;

  bool reportable() const { return !agentID.empty() && !status.text.empty(); }
};

codexNotification parseNotification(std::string_view text) {
  codexNotification n;
  std::string_view t = TrimSpace(text);
  if (!util::StartsWith(t, kNotificationOpen)) return n;
  n.isNotification = true;
  t.remove_prefix(kNotificationOpen.size());
  if (util::EndsWith(t, kNotificationClose)) t.remove_suffix(kNotificationClose.size());
  t = TrimSpace(t);
  if (!util::JsonValid(t)) return n;
  JsonValue body = JsonValue::Of(t);
  n.agentID = trimmed(body.Key("agent_id").String());
  n.status = readStatusObject(body.Key("status"));
  return n;
}

// The output of a function call as JSON: a string holding JSON is parsed,
// any other value is taken as it stands. Missing, blank or non-JSON output
// gives a missing value.
struct codexOutput {
  JsonValue value;
  std::shared_ptr<const std::string> owned;  // backing text of a parsed string
};

codexOutput parseCodexOutput(JsonValue output) {
  codexOutput out;
  if (!output.Exists()) return out;
  if (output.IsString()) {
    std::string text = output.String();
    std::string_view t = TrimSpace(text);
    if (t.empty() || !util::JsonValid(t)) return out;
    out.owned = std::make_shared<const std::string>(t);
    out.value = JsonValue::Of(*out.owned);
    return out;
  }
  // Any other value is valid JSON already, being part of a valid line.
  out.value = output;
  return out;
}

// The text of a message's content: every input_text, output_text and text
// element's "text", joined with "\n".
std::string codexContentText(JsonValue content) {
  std::string out;
  bool first = true;
  content.ForEachElement([&](JsonValue element) {
    JsonValue type = element.Key("type");
    if (JsonStringIs(type, "input_text") || JsonStringIs(type, "output_text") || JsonStringIs(type, "text")) {
      if (!first) out.push_back('\n');
      first = false;
      out += element.Key("text").String();
    }
    return true;
  });
  return out;
}

std::string firstMessageOf(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::string_view t = TrimSpace(flat);
  size_t i = 0;
  for (size_t runes = 0; i < t.size() && runes < kMaxFirstMessageRunes; ++runes) {
    size_t len;
    DecodeRune(t, i, &len);
    i += len;
  }
  if (i >= t.size()) return std::string(t);
  return std::string(t.substr(0, i)) + "...";
}

// A line time; an unparseable non-empty text is logged and reads as zero.
util::Time lineTime(JsonValue timestamp) {
  std::string_view view;
  std::string owned;
  if (!timestamp.StringView(&view)) {
    owned = timestamp.String();
    view = owned;
  }
  if (view.empty()) return {};
  util::Time t = parseTimestamp(view);
  if (t.IsZero()) logParseError(view);
  return t;
}

bool isSubagentOutput(JsonValue payload) {
  codexOutput out = parseCodexOutput(payload.Key("output"));
  if (!out.value.Exists()) return false;
  if (!TrimSpace(out.value.Key("agent_id").String()).empty()) return true;
  // Any agent state a wait output reports needs the wait call, which an
  // incremental read does not have. Requiring every entry to report would
  // let a mixed output (one agent done, another in an unknown state) through
  // and lose the finished agent's result.
  bool reports = false;
  out.value.Key("status").ForEachMember([&](std::string_view, JsonValue v) {
    reports = !readStatusObject(v).text.empty();
    return !reports;
  });
  return reports;
}

// Whether a line carries a subagent event that only a full parse can attach.
bool codexIncrementalNeedsFullParse(const codexLine& line) {
  if (!JsonStringIs(line.type, "response_item")) return false;
  JsonValue payloadType = line.payload.Key("type");
  if (isToolCallItem(payloadType)) return JsonStringIs(line.payload.Key("name"), "wait");
  if (isToolOutputItem(payloadType)) return isSubagentOutput(line.payload);
  if (!JsonStringIs(line.payload.Key("role"), "user")) return false;
  return parseNotification(codexContentText(line.payload.Key("content"))).reportable();
}

struct codexToolCallRef {
  size_t messageIndex = 0;
  size_t callIndex = 0;
};

struct codexPendingEvent {
  std::string agentID;
  std::string source;
  std::string status;
  std::string text;
  util::Time timestamp;
  int ordinal = 0;
};

// The state of one parse. Owned by the parse that made it; never shared.
class codexSessionBuilder {
 public:
  codexSessionBuilder(bool includeExec, int ordinal) : ordinal_(ordinal), includeExec_(includeExec) {}

  void setModel(std::string model) { model_ = std::move(model); }

  // Handles one valid JSON line. False when the line marks an exec session
  // that is not wanted: the parse stops and reports no session.
  bool processLine(const codexLine& line) {
    util::Time ts = lineTime(line.timestamp);
    if (!ts.IsZero()) {
      if (startedAt_.IsZero()) startedAt_ = ts;
      endedAt_ = ts;
    }
    if (JsonStringIs(line.type, "session_meta")) return processSessionMeta(line.payload);
    if (JsonStringIs(line.type, "turn_context")) {
      model_ = line.payload.Key("model").String();
    } else if (JsonStringIs(line.type, "response_item")) {
      processResponseItem(line.payload, ts);
    }
    return true;
  }

  // Held-back notifications go to the call that waited for or spawned their
  // agent, or else become user messages where they appeared.
  void flushPendingAgentResults() {
    std::map<std::string, std::vector<codexPendingEvent>> pending;
    pending.swap(pendingAgentEvents_);
    for (auto& [agentID, events] : pending) {
      if (auto w = waitingAgents_.find(agentID); w != waitingAgents_.end()) {
        attachPending(w->second, events);
      } else if (auto s = spawnedAgents_.find(agentID); s != spawnedAgents_.end()) {
        attachPending(s->second, events);
      } else {
        for (codexPendingEvent& ev : events) {
          std::string key = ev.agentID + '\0' + ev.status + '\0' + ev.text;
          if (!emittedNotifications_.insert(std::move(key)).second) continue;
          ParsedMessage m;
          m.Ordinal = ev.ordinal;
          m.Role = RoleUser;
          m.ContentLength = static_cast<int64_t>(ev.text.size());
          m.Content = std::move(ev.text);
          m.Timestamp = ev.timestamp;
          m.Model = model_;
          insertMessage(std::move(m));
        }
      }
    }
  }

  // Sorts the messages by ordinal (stable) and numbers them 0, 1, 2, ...,
  // closing the gaps that claimed notifications left.
  void normalizeOrdinals() {
    std::stable_sort(messages_.begin(), messages_.end(),
                     [](const ParsedMessage& a, const ParsedMessage& b) { return a.Ordinal < b.Ordinal; });
    for (size_t i = 0; i < messages_.size(); ++i) messages_[i].Ordinal = static_cast<int>(i);
  }

  std::vector<ParsedMessage>& messages() { return messages_; }
  const std::string& firstMessage() const { return firstMessage_; }
  const std::string& sessionID() const { return sessionID_; }
  const std::string& project() const { return project_; }
  util::Time startedAt() const { return startedAt_; }
  util::Time endedAt() const { return endedAt_; }

 private:
  bool processSessionMeta(JsonValue payload) {
    sessionID_ = payload.Key("id").String();
    std::string cwd = payload.Key("cwd").String();
    if (!cwd.empty()) {
      project_ = ExtractProjectFromCwdWithBranch(cwd, payload.Get("git.branch").String());
      if (project_.empty()) project_ = "unknown";
    }
    return includeExec_ || !JsonStringIs(payload.Key("originator"), "codex_exec");
  }

  void processResponseItem(JsonValue payload, util::Time ts) {
    JsonValue payloadType = payload.Key("type");
    if (isToolCallItem(payloadType)) {
      processFunctionCall(payload, ts);
    } else if (isToolOutputItem(payloadType)) {
      processFunctionCallOutput(payload, ts);
    } else {
      JsonValue role = payload.Key("role");
      if (JsonStringIs(role, "user")) processMessage(RoleUser, payload.Key("content"), ts);
      else if (JsonStringIs(role, "assistant")) processMessage(RoleAssistant, payload.Key("content"), ts);
    }
  }

  void processMessage(const RoleType& role, JsonValue content, util::Time ts) {
    std::string text = codexContentText(content);
    if (TrimSpace(text).empty()) return;
    if (role == RoleUser) {
      codexNotification n = parseNotification(text);
      if (n.reportable()) {
        processNotification(std::move(n), ts);
        return;
      }
      // Texts the harness injects as user items; earlier versions wrapped the
      // instruction files in "<user_instructions>".
      if (n.isNotification || util::StartsWith(text, "# AGENTS.md") ||
          util::StartsWith(text, "<environment_context>") ||
          util::StartsWith(text, "<INSTRUCTIONS>") ||
          util::StartsWith(text, "<user_instructions>")) {
        return;
      }
      if (firstMessage_.empty()) firstMessage_ = firstMessageOf(text);
    }
    ParsedMessage m;
    m.Ordinal = ordinal_++;
    m.Role = role;
    m.ContentLength = static_cast<int64_t>(text.size());
    m.Content = std::move(text);
    m.Timestamp = ts;
    m.Model = model_;
    messages_.push_back(std::move(m));
  }

  void processFunctionCall(JsonValue payload, util::Time ts) {
    std::string name = payload.Key("name").String();
    if (name.empty()) return;
    std::string callID = payload.Key("call_id").String();
    if (!callID.empty()) callNames_[callID] = name;

    ParsedMessage m;
    m.Ordinal = ordinal_++;
    m.Role = RoleAssistant;
    m.Content = formatCodexFunctionCall(name, payload);
    m.ContentLength = static_cast<int64_t>(m.Content.size());
    m.Timestamp = ts;
    m.HasToolUse = true;
    m.Model = model_;
    ParsedToolCall call;
    call.ToolUseID = callID;
    call.Category = std::string(NormalizeToolCategory(name));
    call.InputJSON = extractCodexInputJSON(payload);
    call.ToolName = name;
    m.ToolCalls.push_back(std::move(call));
    messages_.push_back(std::move(m));
    if (!callID.empty()) callRefs_[callID] = codexToolCallRef{messages_.size() - 1, 0};

    if (name == "wait" && !callID.empty()) {
      CodexFunctionArgs args = parseCodexFunctionArgs(payload);
      args.value.Key("ids").ForEachElement([&](JsonValue idValue) {
        std::string id = trimmed(idValue.String());
        if (id.empty()) return true;
        waitingAgents_[id] = callID;
        claimPendingAgentEvents(callID, id);
        return true;
      });
    }
  }

  void processFunctionCallOutput(JsonValue payload, util::Time ts) {
    std::string callID = payload.Key("call_id").String();
    if (callID.empty()) return;
    // Only wait and spawn_agent outputs are read; the (often large) outputs
    // of every other call are not even decoded.
    auto name = callNames_.find(callID);
    if (name == callNames_.end() || (name->second != "wait" && name->second != "spawn_agent")) return;
    codexOutput out = parseCodexOutput(payload.Key("output"));
    if (!out.value.Exists()) return;
    if (name->second == "wait") {
      out.value.Key("status").ForEachMember([&](std::string_view rawKey, JsonValue v) {
        codexStatus st = readStatusObject(v);
        if (st.text.empty()) return true;
        ParsedToolResultEvent ev;
        ev.AgentID = util::DecodeJsonString(rawKey);
        std::string_view agent = TrimSpace(ev.AgentID);
        if (!agent.empty()) ev.SubagentSessionID = std::string(kCodexIDPrefix) + std::string(agent);
        ev.Source = "wait_output";
        ev.Status = std::move(st.status);
        ev.Content = std::move(st.text);
        ev.Timestamp = ts;
        appendCallResultEvent(callID, std::move(ev));
        return true;
      });
    } else if (name->second == "spawn_agent") {
      std::string agent = trimmed(out.value.Key("agent_id").String());
      if (!agent.empty()) spawnedAgents_[agent] = callID;
    }
  }

  void processNotification(codexNotification n, util::Time ts) {
    if (auto w = waitingAgents_.find(n.agentID); w != waitingAgents_.end()) {
      ParsedToolResultEvent ev;
      ev.AgentID = n.agentID;
      ev.SubagentSessionID = std::string(kCodexIDPrefix) + n.agentID;
      ev.Source = "subagent_notification";
      ev.Status = std::move(n.status.status);
      ev.Content = std::move(n.status.text);
      ev.Timestamp = ts;
      appendCallResultEvent(w->second, std::move(ev));
      return;
    }
    // Keep the notification's place in the conversation in case no call
    // claims it and it has to become a message after all.
    pendingAgentEvents_[n.agentID].push_back(codexPendingEvent{
        n.agentID, "subagent_notification", std::move(n.status.status), std::move(n.status.text), ts,
        ordinal_++});
  }

  void claimPendingAgentEvents(const std::string& callID, const std::string& agentID) {
    auto it = pendingAgentEvents_.find(agentID);
    if (it == pendingAgentEvents_.end()) return;
    std::vector<codexPendingEvent> events = std::move(it->second);
    pendingAgentEvents_.erase(it);
    attachPending(callID, events);
  }

  void attachPending(const std::string& callID, const std::vector<codexPendingEvent>& events) {
    for (const codexPendingEvent& pe : events) {
      ParsedToolResultEvent ev;
      ev.AgentID = pe.agentID;
      std::string_view agent = TrimSpace(pe.agentID);
      if (!agent.empty()) ev.SubagentSessionID = std::string(kCodexIDPrefix) + std::string(agent);
      ev.Source = pe.source;
      ev.Status = pe.status;
      ev.Content = pe.text;
      ev.Timestamp = pe.timestamp;
      appendCallResultEvent(callID, std::move(ev));
    }
  }

  void appendCallResultEvent(const std::string& callID, ParsedToolResultEvent ev) {
    if (callID.empty()) return;
    auto ref = callRefs_.find(callID);
    if (ref == callRefs_.end() || ref->second.messageIndex >= messages_.size()) return;
    ParsedMessage& m = messages_[ref->second.messageIndex];
    if (ref->second.callIndex >= m.ToolCalls.size()) return;
    ParsedToolCall& call = m.ToolCalls[ref->second.callIndex];
    if (ev.ToolUseID.empty()) ev.ToolUseID = call.ToolUseID;
    if (ev.SubagentSessionID.empty()) {
      std::string_view agent = TrimSpace(ev.AgentID);
      if (!agent.empty()) ev.SubagentSessionID = std::string(kCodexIDPrefix) + std::string(agent);
    }
    for (const ParsedToolResultEvent& have : call.ResultEvents) {
      if (have.AgentID == ev.AgentID && have.Status == ev.Status && have.Content == ev.Content) return;
    }
    call.ResultEvents.push_back(std::move(ev));
  }

  // Inserts before the first message with a greater ordinal (or an equal one
  // that is untimed or later, when the new message has a time) and moves the
  // call references behind it. Returns the insertion point.
  size_t insertMessage(ParsedMessage m) {
    size_t pos = messages_.size();
    for (size_t i = 0; i < messages_.size(); ++i) {
      const ParsedMessage& have = messages_[i];
      bool before = have.Ordinal > m.Ordinal ||
                    (have.Ordinal == m.Ordinal && !m.Timestamp.IsZero() &&
                     (have.Timestamp.IsZero() || have.Timestamp > m.Timestamp));
      if (before) {
        pos = i;
        break;
      }
    }
    messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(m));
    for (auto& [id, ref] : callRefs_) {
      if (ref.messageIndex >= pos) ++ref.messageIndex;
    }
    return pos;
  }

  std::vector<ParsedMessage> messages_;
  std::string firstMessage_;
  util::Time startedAt_, endedAt_;
  std::string sessionID_;
  std::string project_ = "unknown";
  int ordinal_;
  bool includeExec_;
  std::string model_;
  std::unordered_map<std::string, std::string> callNames_;
  std::unordered_map<std::string, codexToolCallRef> callRefs_;
  std::unordered_map<std::string, std::string> spawnedAgents_;
  std::unordered_map<std::string, std::string> waitingAgents_;
  // Ordered, so that the end of a parse visits agents in byte order.
  std::map<std::string, std::vector<codexPendingEvent>> pendingAgentEvents_;
  std::set<std::string> emittedNotifications_;
};

// Reads exactly n bytes at pos.
bool preadFull(int fd, int64_t pos, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out->data() + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

constexpr int64_t kScanChunk = 64 * 1024;

// Start of the line holding byte pos: just after the previous "\n", or 0.
bool lineStartOf(int fd, int64_t pos, int64_t* start) {
  std::string chunk;
  for (int64_t hi = pos; hi > 0;) {
    int64_t lo = std::max<int64_t>(0, hi - kScanChunk);
    if (!preadFull(fd, lo, static_cast<size_t>(hi - lo), &chunk)) return false;
    size_t nl = chunk.rfind('\n');
    if (nl != std::string::npos) {
      *start = lo + static_cast<int64_t>(nl) + 1;
      return true;
    }
    hi = lo;
  }
  *start = 0;
  return true;
}

// End of the line holding byte pos (its "\n"), or limit when none comes first.
bool lineEndOf(int fd, int64_t pos, int64_t limit, int64_t* end) {
  std::string chunk;
  for (int64_t lo = pos; lo < limit;) {
    int64_t hi = std::min(limit, lo + kScanChunk);
    if (!preadFull(fd, lo, static_cast<size_t>(hi - lo), &chunk)) return false;
    size_t nl = chunk.find('\n');
    if (nl != std::string::npos) {
      *end = lo + static_cast<int64_t>(nl);
      return true;
    }
    lo = hi;
  }
  *end = limit;
  return true;
}

// The model in force at `offset`: that of the last turn-context line before
// it. A full parse carries the model from line to line; an incremental read
// finds it by scanning back from the offset, so appended messages get the
// same model a full parse gives them. Empty when there is none or the file
// cannot be read (the read that follows reports that).
std::string codexModelBefore(const std::string& path, int64_t offset) {
  if (offset <= 0) return {};
  int fd = OpenRegularFile(path);
  if (fd < 0) return {};
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};

  static constexpr std::string_view kNeedle = "\"turn_context\"";
  std::string chunk, line;
  for (int64_t hi = offset; hi > 0;) {
    int64_t lo = std::max<int64_t>(0, hi - kScanChunk);
    if (!preadFull(fd, lo, static_cast<size_t>(hi - lo), &chunk)) return {};
    size_t p = chunk.rfind(kNeedle);
    if (p == std::string::npos) {
      if (lo == 0) break;
      hi = lo + static_cast<int64_t>(kNeedle.size()) - 1;  // a needle may straddle lo
      continue;
    }
    int64_t at = lo + static_cast<int64_t>(p), start, end;
    if (!lineStartOf(fd, at, &start) || !lineEndOf(fd, at, offset, &end)) return {};
    if (end - start <= static_cast<int64_t>(lineReader::kMaxLineLength) &&
        preadFull(fd, start, static_cast<size_t>(end - start), &line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (util::JsonValid(line)) {
        codexLine l = splitLine(line);
        if (JsonStringIs(l.type, "turn_context")) return l.payload.Key("model").String();
      }
    }
    hi = start;  // the needle was elsewhere in that line: look before it
  }
  return {};
}

std::string baseNameWithoutJSONL(const std::string& path) {
  std::string base = PathBase(path);
  if (util::EndsWith(base, ".jsonl")) base.resize(base.size() - 6);
  return base;
}

}  // namespace

util::Result<std::optional<ParseResult>> ParseCodexSession(const std::string& path,
                                                           const std::string& machine,
                                                           bool includeExec) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return util::Error::Wrap("stat " + path, errnoError(errno));
  int64_t size = 0, mtime = 0;
  int fd = OpenRegularFile(path, &size, &mtime);
  if (fd < 0) return util::Error::Wrap("open " + path, errnoError(errno));
  lineReader reader(fd, /*ownFd=*/true);

  codexSessionBuilder b(includeExec, 0);
  while (std::optional<std::string> line = reader.nextJSON()) {
    if (!b.processLine(splitLine(*line))) return std::optional<ParseResult>();
  }
  if (!reader.err().ok()) return util::Error::Wrap("reading codex " + path, reader.err());

  b.flushPendingAgentResults();
  b.normalizeOrdinals();

  ParseResult r;
  ParsedSession& s = r.Session;
  s.ID = std::string(kCodexIDPrefix) + (b.sessionID().empty() ? baseNameWithoutJSONL(path) : b.sessionID());
  s.Project = b.project();
  s.Machine = machine;
  s.Agent = AgentCodex;
  s.FirstMessage = b.firstMessage();
  s.StartedAt = b.startedAt();
  s.EndedAt = b.endedAt();
  r.Messages = std::move(b.messages());
  s.MessageCount = static_cast<int>(r.Messages.size());
  for (const ParsedMessage& m : r.Messages) {
    if (m.Role == RoleUser && !m.Content.empty()) ++s.UserMessageCount;
  }
  s.File.Path = path;
  s.File.Size = size;
  s.File.Mtime = mtime;
  r.Warnings = reader.skipped();
  return std::optional<ParseResult>(std::move(r));
}

util::Result<IncrementalResult> ParseCodexSessionFrom(const std::string& path, int64_t offset,
                                                      int startOrdinal, bool includeExec) {
  codexSessionBuilder b(includeExec, startOrdinal);
  b.setModel(codexModelBefore(path, offset));
  util::Error refused;
  JSONLReadResult read = readJSONLFrom(path, offset, [&](std::string&& text) {
    if (!refused.ok()) return;
    codexLine line = splitLine(text);
    if (JsonStringIs(line.type, "session_meta")) return;
    if (codexIncrementalNeedsFullParse(line)) {
      refused = ErrCodexNeedsFullParse;
      return;
    }
    b.processLine(line);
  });
  if (!read.err.ok()) {
    return util::Error::Wrap(
        util::Sprintf("reading codex %s from offset %lld", path.c_str(), static_cast<long long>(offset)),
        read.err);
  }
  if (!refused.ok()) return refused;
  b.flushPendingAgentResults();  // nothing is held back: such lines refuse above

  IncrementalResult r;
  r.Messages = std::move(b.messages());
  r.EndedAt = b.endedAt();
  r.Consumed = read.consumed;
  r.Warnings = read.skipped;
  return r;
}

}  // namespace quorlant::parser
