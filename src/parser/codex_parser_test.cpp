/*
 * Tests the Codex rollout parser on rollouts built line by line in a temporary tree. Small
 * builders write each JSON line from a timestamp, an item type and a raw payload. describe
 * flattens parsed messages, their tool calls and their result events into strings, so a whole
 * parse can be compared at once. parseWhole wraps a full parse that must yield a session. The
 * tests check that a prefix parse plus incremental reads equals one full parse, that both call
 * item kinds become tool calls, which appended lines make the incremental reader refuse, how
 * subagent results attach to calls, and the fields of the session record.
 */
#include "parser/codex_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "parser/test_tree.h"
#include "util/log.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

// --- rollout lines -----------------------------------------------------------

std::string q(const std::string& text) { return nlohmann::json(text).dump(); }

// Builds one rollout line ending in a newline. An empty ts leaves out the timestamp key, which the
// tests use for untimed lines. The payload is pasted as raw JSON, so callers pass encoded objects:
// line("", "compacted", "{}") gives {"type":"compacted","payload":{}} and a newline.
std::string line(const std::string& ts, const std::string& type, const std::string& payload) {
  std::string out = "{";
  if (!ts.empty()) out += R"("timestamp":)" + q(ts) + ",";
  return out + R"("type":)" + q(type) + R"(,"payload":)" + payload + "}\n";
}

// A session_meta line with id, cwd, originator and a git branch. The default originator is not
// codex_exec, so a parse with includeExec false keeps sessions built with it.
std::string meta(const std::string& ts, const std::string& id, const std::string& cwd,
                 const std::string& originator = "codex_cli_rs") {
  return line(ts, "session_meta",
              R"({"id":)" + q(id) + R"(,"cwd":)" + q(cwd) + R"(,"originator":)" + q(originator) +
                  R"(,"git":{"branch":"main"}})");
}

// An empty model writes a turn_context holding only a cwd. The expectations in plainRollout and
// SessionRecord show that this clears the model carried onto later messages.
std::string turn(const std::string& ts, const std::string& model) {
  return line(ts, "turn_context", model.empty() ? R"({"cwd":"/w"})" : R"({"model":)" + q(model) + "}");
}

std::string msg(const std::string& ts, const std::string& role, const std::string& text) {
  // A user message gets an input_text part and any other role an output_text part, one part per
  // message.
  const char* kind = role == "user" ? "input_text" : "output_text";
  return line(ts, "response_item",
              R"({"type":"message","role":)" + q(role) + R"(,"content":[{"type":")" + kind +
                  R"(","text":)" + q(text) + "}]}");
}

// The arguments are a JSON text, so q encodes them a second time: the payload holds a string, not
// an object.
std::string call(const std::string& ts, const std::string& name, const std::string& callID,
                 const std::string& arguments) {
  return line(ts, "response_item",
              R"({"type":"function_call","name":)" + q(name) + R"(,"call_id":)" + q(callID) +
                  R"(,"arguments":)" + q(arguments) + "}");
}

// A freeform tool call as current Codex versions write apply_patch: plain
// text under "input" where a function call has "arguments".
std::string customCall(const std::string& ts, const std::string& name, const std::string& callID,
                       const std::string& input) {
  return line(ts, "response_item",
              R"({"type":"custom_tool_call","status":"completed","call_id":)" + q(callID) + R"(,"name":)" +
                  q(name) + R"(,"input":)" + q(input) + "}");
}

const std::string kFunctionOutput = "function_call_output";
const std::string kCustomOutput = "custom_tool_call_output";

// kind picks function_call_output by default or custom_tool_call_output. The output is always
// string-encoded, even when it is JSON itself, such as a wait status map.
std::string output(const std::string& ts, const std::string& callID, const std::string& out,
                   const std::string& kind = kFunctionOutput) {
  return line(ts, "response_item",
              R"({"type":)" + q(kind) + R"(,"call_id":)" + q(callID) + R"(,"output":)" + q(out) + "}");
}

// A subagent notification is a user message whose text wraps an object with agent_id and status in
// subagent_notification tags. statusJSON is pasted raw, so "{}" gives a notification with an empty
// status.
std::string notification(const std::string& ts, const std::string& agent, const std::string& statusJSON) {
  return msg(ts, "user",
             "<subagent_notification>\n{\"agent_id\":" + q(agent) + ",\"status\":" + statusJSON +
                 "}\n</subagent_notification>");
}

// Timestamps inside one minute with a .5 fraction, zero-padded below ten: ts(7) is
// 2025-03-01T10:00:07.5Z. Only seconds 0 to 59 give valid times.
std::string ts(int second) { return "2025-03-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".5Z"; }

// --- comparisons ---------------------------------------------------------------

std::string describe(const ParsedMessage& m) {
  // Writes the ordinal, role, quoted content, length, timestamp ("-" when zero), model and tool
  // flag, then each call with its result events in order. Comparing vectors of these strings shows
  // every difference when a test fails.
  std::ostringstream os;
  os << m.Ordinal << " " << m.Role << " " << q(m.Content) << " len=" << m.ContentLength << " t="
     << (m.Timestamp.IsZero() ? "-" : m.Timestamp.FormatRFC3339Nano()) << " model=" << m.Model
     << " tool=" << m.HasToolUse;
  for (const ParsedToolCall& c : m.ToolCalls) {
    os << " call{" << c.ToolUseID << "," << c.ToolName << "," << c.Category << "," << c.InputJSON;
    for (const ParsedToolResultEvent& e : c.ResultEvents) {
      os << " ev{" << e.ToolUseID << "," << e.AgentID << "," << e.SubagentSessionID << "," << e.Source << ","
         << e.Status << "," << e.Content << "," << e.Timestamp.FormatRFC3339Nano() << "}";
    }
    os << "}";
  }
  return os.str();
}

std::vector<std::string> describe(const std::vector<ParsedMessage>& ms) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : ms) out.push_back(describe(m));
  return out;
}

// Fails the test and returns an empty result both on an error and on an empty optional (an exec
// rollout without includeExec), so callers can go on without checking.
ParseResult parseWhole(const std::string& path, bool includeExec = false) {
  auto r = ParseCodexSession(path, "host", includeExec);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok() || !r->has_value()) {
    ADD_FAILURE() << "no session for " << path;
    return {};
  }
  // Moves the ParseResult out of the optional held by the result.
  return std::move(**r);
}

// --- full versus incremental ---------------------------------------------------

// The lines of a plain rollout (no subagents), each with its terminator.
std::vector<std::string> plainRollout() {
  // Each line covers one case of the reader. Injected context and instruction items give no
  // message, and so do reasoning and event_msg items. The unparseable line is counted as a warning
  // and the blank line is not. turn_context lines change the model. One message is untimed, one
  // call is nameless, and the last call line ends in CRLF.
  return {
      meta(ts(0), "sess-1", "/nonexistent/code/my-app"),
      turn(ts(1), "gpt-5"),
      msg(ts(1), "user", "<environment_context>\n<cwd>/w</cwd>\n</environment_context>"),
      msg(ts(1), "user", "# AGENTS.md instructions for /w"),
      msg(ts(2), "user", "Fix the build"),
      line(ts(3), "response_item", R"({"type":"reasoning","summary":[]})"),
      msg(ts(4), "assistant", "Looking."),
      call(ts(5), "exec_command", "c1", R"({"cmd":"make\nmake test"})"),
      output(ts(6), "c1", "make: ok"),
      line(ts(7), "event_msg", R"({"type":"token_count"})"),
      "{not json\n",
      "\n",
      turn(ts(8), ""),  // no model: clears it
      call(ts(9), "apply_patch", "c2", "*** Begin Patch\n*** Update File: a.go\n*** Add File: b.go\n*** End Patch"),
      msg(ts(10), "assistant", "Done"),
      turn(ts(11), "gpt-5-codex"),
      msg(ts(12), "user", "Thanks\nagain"),
      line("", "response_item", R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"untimed"}]})"),
      call(ts(13), "", "c3", "{}"),  // nameless: dropped
      [] {
        // Puts a carriage return before the final newline. The incremental test then also splits
        // this line in half.
        std::string crlf = call(ts(14), "read_file", "c4", R"({"path":"/w/x.txt"})");
        crlf.insert(crlf.size() - 1, "\r");
        return crlf;
      }(),
      output(ts(15), "c4", R"({"status":"ok","content":"x"})"),
  };
}

// Parsing a prefix of the rollout (cut at any line boundary) and then reading
// the rest as it is appended, partly half-written, yields exactly the
// messages and end time of one full parse.
TEST(ParseCodexSessionFrom, PrefixPlusIncrementalReadsEqualFullParse) {
  TempTree t;
  // Captures log output while the test runs.
  util::LogCapture quiet;
  std::vector<std::string> lines = plainRollout();
  std::string all;
  for (const std::string& l : lines) all += l;
  ParseResult full = parseWhole(t.File("full.jsonl", all));
  // At least seven messages, so cuts fall between messages as well as before the first and after
  // the last.
  ASSERT_GE(full.Messages.size(), 7u);
  const std::vector<std::string> want = describe(full.Messages);
  // Only the line "{not json" is counted; the blank line adds to no warning count.
  EXPECT_EQ(full.Warnings, (ParseWarnings{.LinesNotJSON = 1}));  // "{not json"

  // cut 0 leaves an empty file and reads everything incrementally; cut lines.size() parses the
  // whole file and appends nothing.
  for (size_t cut = 0; cut <= lines.size(); ++cut) {
    SCOPED_TRACE("cut after line " + std::to_string(cut));
    std::string prefix;
    for (size_t i = 0; i < cut; ++i) prefix += lines[i];
    std::string path = t.File("grow.jsonl", prefix);
    ParseResult head = parseWhole(path);
    std::vector<ParsedMessage> got = head.Messages;
    util::Time endedAt = head.Session.EndedAt;
    // The next read starts at the prefix parse's file size, which the assert pins to the prefix
    // length, a line boundary.
    int64_t offset = head.Session.File.Size;
    ASSERT_EQ(offset, static_cast<int64_t>(prefix.size()));
    // However the file is read, the bad line is reported exactly once.
    int notJSON = head.Warnings.LinesNotJSON;

    // Numbers new messages after those already held. Takes a new end time only when the read saw a
    // timestamped line. Advances the offset by Consumed, so a half-written line the read leaves is
    // read again once it is whole.
    auto readMore = [&] {
      auto r = ParseCodexSessionFrom(path, offset, static_cast<int>(got.size()), false);
      ASSERT_TRUE(r.ok()) << r.error().message();
      for (ParsedMessage& m : r->Messages) got.push_back(std::move(m));
      if (!r->EndedAt.IsZero()) endedAt = r->EndedAt;
      offset += r->Consumed;
      notJSON += r->Warnings.LinesNotJSON;
    };
    // Each remaining line is appended in two halves with a read after each, so every first read of
    // a pair ends on a partial line. For the one-byte blank line the first half is empty.
    for (size_t i = cut; i < lines.size(); ++i) {
      size_t half = lines[i].size() / 2;
      t.Append("grow.jsonl", lines[i].substr(0, half));  // a line still being written
      readMore();
      t.Append("grow.jsonl", lines[i].substr(half));
      readMore();
    }
    EXPECT_EQ(describe(got), want);
    EXPECT_EQ(endedAt, full.Session.EndedAt);
    EXPECT_EQ(notJSON, 1);
  }
}

// --- freeform tool calls -----------------------------------------------------------

// A rollout as current Codex versions write it: commands as function calls,
// patches as custom tool calls whose input is the patch text, outputs as
// plain text or as JSON text wrapping output and metadata.
const std::string kThreeFilePatch =
    "*** Begin Patch\n*** Update File: src/flags.rs\n@@\n-old_flag\n+new_flag\n"
    "*** Add File: docs/flags.md\n+# Flags\n*** Delete File: docs/old.md\n*** End Patch\n";

// The lines also carry fields no expectation looks at, such as cli_version, sandbox policy, effort
// and encrypted reasoning. Reasoning, web_search_call and token_count items produce no message.
std::vector<std::string> currentCodexRollout() {
  return {
      line(ts(0), "session_meta",
           R"({"id":"0199-cur","cwd":"/w/app","originator":"codex_cli_rs","cli_version":"0.46.0",)"
           R"("instructions":null,"git":{"commit_hash":"abc123","branch":"main"}})"),
      line(ts(1), "turn_context",
           R"({"cwd":"/w/app","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write"},)"
           R"("model":"gpt-5-codex","effort":"medium","summary":"auto"})"),
      msg(ts(2), "user", "Rename old_flag and document it"),
      line(ts(3), "response_item",
           R"({"type":"reasoning","summary":[{"type":"summary_text","text":"**Searching**"}],)"
           R"("content":null,"encrypted_content":"gAAAA"})"),
      call(ts(4), "shell", "call_sh", R"({"command":["bash","-lc","rg -n old_flag"],"workdir":"/w/app"})"),
      output(ts(5), "call_sh", R"({"output":"src/flags.rs:3:old_flag\n","metadata":{"exit_code":0}})"),
      customCall(ts(6), "apply_patch", "call_patch", kThreeFilePatch),
      output(ts(7), "call_patch",
             R"({"output":"Success. Updated the following files:\nA docs/flags.md\nM src/flags.rs\n)"
             R"(D docs/old.md\n","metadata":{"exit_code":0,"duration_seconds":0.0}})",
             kCustomOutput),
      customCall(ts(8), "run_sql", "call_sql", "SELECT count(*)\n  FROM flags"),
      output(ts(9), "call_sql", "1 row", kCustomOutput),
      line(ts(10), "response_item",
           R"({"type":"web_search_call","status":"completed","action":{"type":"search","query":"x"}})"),
      line(ts(10), "event_msg", R"({"type":"token_count","info":null})"),
      msg(ts(11), "assistant", "Renamed the flag and added docs/flags.md."),
  };
}

// Every call, whichever item kind it was written as, is one assistant
// message with one tool call; outputs add no message. Checked on a full
// parse and on an incremental read of everything after the user's message.
TEST(ParseCodexSession, CustomToolCallsAreToolCalls) {
  TempTree t;
  std::vector<std::string> lines = currentCodexRollout();
  // One expected message per row: the second of its timestamp, and for tool messages the call id,
  // name, category and input of its one tool call.
  struct Want {
    int second;
    std::string role, content;
    std::string callID, name, category, input;  // empty name: no tool call
  };
  // run_sql's display text collapses the newline and indentation of its input to one space, while
  // InputJSON keeps the text as written. The shell command array is shown as its JSON text after
  // "$ ".
  const Want want[] = {
      {2, "user", "Rename old_flag and document it", "", "", "", ""},
      {4, "assistant", "[Bash]\n$ [\"bash\",\"-lc\",\"rg -n old_flag\"]", "call_sh", "shell", "Bash",
       R"({"command":["bash","-lc","rg -n old_flag"],"workdir":"/w/app"})"},
      // The same header and file list a function call carrying the patch as
      // its raw arguments gets; the input keeps the patch text untouched.
      {6, "assistant",
       "[Edit: src/flags.rs (+2 more)]\nsrc/flags.rs\ndocs/flags.md\ndocs/old.md", "call_patch", "apply_patch",
       "Edit", kThreeFilePatch},
      {8, "assistant", "[Tool: run_sql]\nSELECT count(*) FROM flags", "call_sql", "run_sql", "Other",
       "SELECT count(*)\n  FROM flags"},
      {11, "assistant", "Renamed the flag and added docs/flags.md.", "", "", "", ""},
  };
  // Checks got against want from row `from` on, with ordinals counted from firstOrdinal. Every
  // message must carry the model of the single turn_context. Outputs must become neither
  // ToolResults nor ResultEvents.
  auto check = [&](const std::vector<ParsedMessage>& got, size_t from, int firstOrdinal) {
    ASSERT_EQ(got.size(), std::size(want) - from);
    for (size_t i = 0; i < got.size(); ++i) {
      const ParsedMessage& m = got[i];
      const Want& w = want[from + i];
      SCOPED_TRACE(w.content);
      EXPECT_EQ(m.Ordinal, firstOrdinal + static_cast<int>(i));
      EXPECT_EQ(m.Role, w.role);
      EXPECT_EQ(m.Content, w.content);
      // ContentLength is the byte size of the content.
      EXPECT_EQ(m.ContentLength, static_cast<int64_t>(w.content.size()));
      EXPECT_EQ(m.Timestamp.FormatRFC3339Nano(), ts(w.second));
      EXPECT_EQ(m.Model, "gpt-5-codex");
      EXPECT_TRUE(m.ToolResults.empty());
      EXPECT_EQ(m.HasToolUse, !w.name.empty());
      if (w.name.empty()) {
        EXPECT_TRUE(m.ToolCalls.empty());
        continue;
      }
      ASSERT_EQ(m.ToolCalls.size(), 1u);
      const ParsedToolCall& c = m.ToolCalls[0];
      EXPECT_EQ(c.ToolUseID, w.callID);
      EXPECT_EQ(c.ToolName, w.name);
      EXPECT_EQ(c.Category, w.category);
      EXPECT_EQ(c.InputJSON, w.input);
      EXPECT_TRUE(c.ResultEvents.empty());
    }
  };

  std::string all;
  for (const std::string& l : lines) all += l;
  ParseResult full = parseWhole(t.File("rollout-cur.jsonl", all));
  check(full.Messages, 0, 0);
  EXPECT_EQ(full.Session.ID, "codex:0199-cur");
  EXPECT_EQ(full.Session.MessageCount, 5);
  EXPECT_EQ(full.Session.UserMessageCount, 1);

  // The incremental read starts after the user's message, with the whole file already written.
  // Ordinal 7 is arbitrary, so the check shows that numbering follows startOrdinal and not the
  // position in the file. Consumed covers the rest because the file ends in a newline.
  std::string stored = lines[0] + lines[1] + lines[2];
  auto r = ParseCodexSessionFrom(t.File("grow.jsonl", all), static_cast<int64_t>(stored.size()), 7, false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  check(r->Messages, 1, 7);
  EXPECT_EQ(r->Consumed, static_cast<int64_t>(all.size() - stored.size()));
  EXPECT_EQ(r->EndedAt.FormatRFC3339Nano(), ts(11));
}

// An output answers the call with its call id, whichever of the two item
// kinds the call and the output were written as.
TEST(ParseCodexSession, OutputsAnswerTheCallWithTheirCallID) {
  TempTree t;
  // agent-A is completed with "A done". The extra output for the unknown id w-other at ts(4) must
  // add no event.
  const std::string ids = R"({"ids":["agent-A"]})";
  const std::string status = R"({"status":{"agent-A":{"completed":"A done"}}})";
  struct Case {
    const char* what;
    std::string callLine, outputLine;
  };
  const Case cases[] = {
      {"function call, custom output", call(ts(2), "wait", "w1", ids), output(ts(3), "w1", status, kCustomOutput)},
      {"custom call, function output", customCall(ts(2), "wait", "w1", ids), output(ts(3), "w1", status)},
      {"custom call, custom output", customCall(ts(2), "wait", "w1", ids),
       output(ts(3), "w1", status, kCustomOutput)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same file name is rewritten for each case.
    std::string path = t.File("rollout-w.jsonl", meta(ts(0), "s", "/w") + msg(ts(1), "user", "go") + c.callLine +
                                                     c.outputLine +
                                                     output(ts(4), "w-other", status, kCustomOutput));
    ParseResult r = parseWhole(path);
    ASSERT_EQ(r.Messages.size(), 2u);
    ASSERT_EQ(r.Messages[1].ToolCalls.size(), 1u);
    const ParsedToolCall& wait = r.Messages[1].ToolCalls[0];
    EXPECT_EQ(wait.ToolName, "wait");
    ASSERT_EQ(wait.ResultEvents.size(), 1u);
    const ParsedToolResultEvent& ev = wait.ResultEvents[0];
    EXPECT_EQ(ev.ToolUseID, "w1");
    EXPECT_EQ(ev.AgentID, "agent-A");
    EXPECT_EQ(ev.Source, "wait_output");
    EXPECT_EQ(ev.Content, "A done");
    // The event takes its time from the output line at ts(3), not from the call at ts(2).
    EXPECT_EQ(ev.Timestamp.FormatRFC3339Nano(), ts(3));
  }
}

// --- refusals --------------------------------------------------------------------

TEST(ParseCodexSessionFrom, RefusesLinesThatNeedTheWholeFile) {
  TempTree t;
  // The stored prefix already holds spawn call s1 and wait call w0 listing two agents, so the
  // appended outputs answer calls that lie before the offset.
  const std::string stored = meta(ts(0), "s", "/w") + msg(ts(1), "user", "go") +
                             call(ts(2), "spawn_agent", "s1", R"({"agent_type":"explorer"})") +
                             call(ts(3), "wait", "w0", R"({"ids":["agent-A","agent-B"]})");
  struct Case {
    const char* what;
    std::string appended;
    bool refuses;
  };
  // Refused: a wait call of either item kind, an output of either kind naming an agent id, a wait
  // output with per-agent statuses, and a notification with a status text, even among ordinary
  // lines. Read normally: a call whose name only starts with wait, a patch and its output, a
  // notification whose status text is blank, and an output whose status is a plain string and
  // whose agent id is blank.
  const Case cases[] = {
      {"wait call", call(ts(4), "wait", "w1", R"({"ids":["agent-A"]})"), true},
      {"spawn output naming an agent", output(ts(4), "s1", R"({"agent_id":"agent-B"})"), true},
      {"wait output with statuses", output(ts(4), "w0", R"({"status":{"agent-A":{"completed":"done"}}})"), true},
      // One finished agent next to one in a state the reader does not know:
      // the finished result still needs the wait call.
      {"wait output, mixed states",
       output(ts(4), "w0", R"({"status":{"agent-A":{"completed":"done"},"agent-B":"pending_init"}})"), true},
      {"wait written as a custom call", customCall(ts(4), "wait", "w1", R"({"ids":["agent-A"]})"), true},
      {"custom output naming an agent", output(ts(4), "s1", R"({"agent_id":"agent-B"})", kCustomOutput), true},
      {"notification", notification(ts(4), "agent-A", R"({"completed":"all good"})"), true},
      {"ordinary lines around a notification",
       msg(ts(4), "assistant", "a") + notification(ts(5), "agent-A", R"({"errored":"boom"})") +
           msg(ts(6), "assistant", "b"),
       true},
      {"call of another name", call(ts(4), "wait_for_file", "x1", R"({"ids":["agent-A"]})"), false},
      {"patch as a custom call and its output",
       customCall(ts(4), "apply_patch", "p1", "*** Begin Patch\n*** Add File: a\n+x\n*** End Patch\n") +
           output(ts(5), "p1", R"({"output":"Success.","metadata":{"exit_code":0}})", kCustomOutput),
       false},
      {"notification without a status text", notification(ts(4), "agent-A", R"({"running":"  "})"), false},
      {"tool output with a plain status", output(ts(4), "x", R"({"status":"ok","agent_id":" "})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = t.File("r.jsonl", stored + c.appended);
    // Ordinal 40 is arbitrary; accepted reads must number their messages from it.
    auto r = ParseCodexSessionFrom(path, static_cast<int64_t>(stored.size()), 40, false);
    if (c.refuses) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrCodexNeedsFullParse));
      EXPECT_EQ(r.error().message(), "codex subagent event requires full parse");  // not wrapped
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Accepted reads consume all of the appended text, since each case ends with a newline.
      EXPECT_EQ(r->Consumed, static_cast<int64_t>(c.appended.size()));
      for (size_t i = 0; i < r->Messages.size(); ++i) EXPECT_EQ(r->Messages[i].Ordinal, 40 + static_cast<int>(i));
    }
  }

  // A missing file fails with the read error, which holds the offset and wraps the open error. It
  // is not the refusal, so callers can tell the two apart.
  std::string missing = t.Path("gone.jsonl");
  auto r = ParseCodexSessionFrom(missing, 10, 0, false);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrCodexNeedsFullParse));
  EXPECT_EQ(r.error().message().rfind("reading codex " + missing + " from offset 10: open " + missing + ": ", 0), 0u)
      << r.error().message();
}

// --- subagent results ------------------------------------------------------------

TEST(ParseCodexSession, AttachesSubagentResultsToTheirCalls) {
  TempTree t;
  // Agent results reach the parent three ways here: the spawn output naming an agent, the wait
  // output's status map, and later notifications. Timestamps place each one before or after the
  // call that lists the agent.
  std::string path = t.File(
      "rollout-sub.jsonl",
      meta(ts(0), "parent", "/w") +
          notification(ts(1), "agent-Q", "{}") +  // no status: dropped, not a first message
          msg(ts(2), "user", "Spawn helpers") +
          call(ts(3), "spawn_agent", "s1", R"({"agent_type":"explorer","message":"look"})") +
          output(ts(4), "s1", R"({"agent_id":" agent-B "})") +
          notification(ts(5), "agent-A", R"({"completed":"A done"})") +  // before the wait that lists A
          call(ts(6), "wait", "w1", R"({"ids":["agent-A"," ","agent-C","agent-D"]})") +
          output(ts(7), "w1",
                 R"({"status":{"agent-A":{"completed":"A done"},"agent-C":{"running":"  "},)"
                 R"("agent-D":{"errored":" D failed "}}})") +
          notification(ts(8), "agent-C", R"({"completed":"C done"})") +
          notification(ts(9), "agent-B", R"({"completed":"B done"})") +   // claimed by the spawn at the end
          notification(ts(10), "agent-Z", R"({"completed":"Z done"})") +  // named by no call
          notification(ts(11), "agent-Z", R"({"completed":"Z done"})") +
          msg(ts(12), "assistant", "All done"));
  ParseResult r = parseWhole(path);

  // Formats one result event as describe does. In these expectations the subagent session id is
  // "codex:" followed by the agent id.
  auto ev = [](const std::string& call, const std::string& agent, const std::string& source,
               const std::string& status, const std::string& text, int second) {
    return " ev{" + call + "," + agent + ",codex:" + agent + "," + source + "," + status + "," + text + "," +
           "2025-03-01T10:00:" + (second < 10 ? "0" : "") + std::to_string(second) + ".5Z}";
  };
  // The notification for agent-B attaches to spawn s1, whose output named " agent-B " before
  // trimming. Wait w1 gets agent-A from a notification written before it, agent-D from its own
  // output with the text trimmed, and agent-C, running with a blank text at wait time, from the
  // later notification. The three events appear in time order: 5, 7, 8. agent-Z, named by no call,
  // becomes one plain user message; its repeat adds nothing.
  const std::vector<std::string> want = {
      "0 user \"Spawn helpers\" len=13 t=2025-03-01T10:00:02.5Z model= tool=0",
      "1 assistant \"[Task: explorer]\\nlook\" len=21 t=2025-03-01T10:00:03.5Z model= tool=1 "
      "call{s1,spawn_agent,Other,{\"agent_type\":\"explorer\",\"message\":\"look\"}" +
          ev("s1", "agent-B", "subagent_notification", "completed", "B done", 9) + "}",
      "2 assistant \"[Tool: wait]\\n{\\\"ids\\\":[\\\"agent-A\\\",\\\" \\\",\\\"agent-C\\\",\\\"agent-D\\\"]}\" "
      "len=56 t=2025-03-01T10:00:06.5Z model= tool=1 "
      "call{w1,wait,Other,{\"ids\":[\"agent-A\",\" \",\"agent-C\",\"agent-D\"]}" +
          ev("w1", "agent-A", "subagent_notification", "completed", "A done", 5) +
          ev("w1", "agent-D", "wait_output", "errored", "D failed", 7) +
          ev("w1", "agent-C", "subagent_notification", "completed", "C done", 8) + "}",
      "3 user \"Z done\" len=6 t=2025-03-01T10:00:10.5Z model= tool=0",
      "4 assistant \"All done\" len=8 t=2025-03-01T10:00:12.5Z model= tool=0",
  };
  EXPECT_EQ(describe(r.Messages), want);
  // Two user messages: the prompt and the unclaimed agent-Z result.
  EXPECT_EQ(r.Session.MessageCount, 5);
  EXPECT_EQ(r.Session.UserMessageCount, 2);
  EXPECT_EQ(r.Session.FirstMessage, "Spawn helpers");
}

// --- the session record ------------------------------------------------------------

// The instruction files reach the rollout as a user item, worded differently
// across versions; none of them is the user's prompt or the session's title.
TEST(ParseCodexSession, InjectedInstructionsOfEveryVersion) {
  TempTree t;
  const std::string cases[] = {
      "<user_instructions>\n\n# Repo rules\nUse tabs.\n\n</user_instructions>",
      "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>\nUse tabs.\n</INSTRUCTIONS>",
      "<INSTRUCTIONS>Use tabs.</INSTRUCTIONS>",
      "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>",
  };
  // The injected item comes first in each rollout, so unless it is skipped it would be the first
  // message and the title.
  for (const std::string& injected : cases) {
    std::string path =
        t.File("rollout-x.jsonl", meta(ts(0), "s", "/w") + msg(ts(1), "user", injected) +
                                      msg(ts(2), "user", "Fix the build"));
    ParseResult r = parseWhole(path);
    EXPECT_EQ(r.Session.FirstMessage, "Fix the build") << injected;
    ASSERT_EQ(r.Messages.size(), 1u) << injected;
    EXPECT_EQ(r.Messages[0].Content, "Fix the build");
  }
}

TEST(ParseCodexSession, SessionRecord) {
  TempTree t;
  util::LogCapture logs;
  // The cwd is a real directory named my-app, and the project is expected as my_app.
  std::string cwd = t.Dir("code/my-app");
  // 200 x, a newline and 150 y. FirstMessage turns the newline into a space and keeps 300
  // characters, 200 + 1 + 99, then adds "...".
  std::string longText = std::string(200, 'x') + "\n" + std::string(150, 'y');
  // The untimed first line does not set StartedAt. The blank user message and the INSTRUCTIONS
  // item give no message. The "yesterday" timestamp is unparseable and leaves a zero time. The
  // assistant's output_text and text parts are joined by a newline and the refusal part is left
  // out. The compacted line at ts(7) gives the end time but no message.
  std::string path = t.File(
      "rollout-2025-03-01T10-00-00-0193.jsonl",
      line("", "event_msg", "{}") +  // untimed: does not start the session
          meta(ts(1), "0193-abc", cwd) + turn(ts(2), "gpt-5") + msg(ts(3), "user", "  \n\t ") +
          msg(ts(3), "user", "<INSTRUCTIONS>be nice</INSTRUCTIONS>") + msg(ts(4), "user", longText) +
          line("yesterday", "response_item",
               R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},)"
               R"({"type":"refusal","text":"no"},{"type":"text","text":"b"}]})") +
          turn(ts(5), "") + msg(ts(6), "user", "second") + line(ts(7), "compacted", "{}"));
  ParseResult r = parseWhole(path);
  const ParsedSession& s = r.Session;
  EXPECT_EQ(s.ID, "codex:0193-abc");
  EXPECT_EQ(s.Project, "my_app");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentCodex);
  EXPECT_EQ(s.FirstMessage, std::string(200, 'x') + " " + std::string(99, 'y') + "...");
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-03-01T10:00:01.5Z");
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-03-01T10:00:07.5Z");
  EXPECT_EQ(s.MessageCount, 3);
  EXPECT_EQ(s.UserMessageCount, 2);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(s.File.Path, path);
  EXPECT_EQ(s.File.Size, st.st_size);
  // Mtime is in nanoseconds since the epoch.
  EXPECT_EQ(s.File.Mtime, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  // The parser leaves the hash empty.
  EXPECT_TRUE(s.File.Hash.empty());
  ASSERT_EQ(r.Messages.size(), 3u);
  EXPECT_EQ(r.Messages[0].Content, longText);
  EXPECT_EQ(r.Messages[0].Model, "gpt-5");
  EXPECT_EQ(r.Messages[1].Content, "a\nb");
  EXPECT_TRUE(r.Messages[1].Timestamp.IsZero());
  EXPECT_TRUE(logs.Contains("unparseable timestamp \"yesterday\""));
  EXPECT_EQ(r.Messages[2].Model, "");  // the turn context without a model cleared it

  // Without a session-meta line: the file name is the id.
  std::string bare = t.File("rollout-bare.jsonl", msg(ts(1), "user", "hi"));
  ParseResult b = parseWhole(bare);
  EXPECT_EQ(b.Session.ID, "codex:rollout-bare");
  // With no cwd from a session-meta line, the project is "unknown".
  EXPECT_EQ(b.Session.Project, "unknown");

  // A missing file fails at the stat step, before any open.
  auto missing = ParseCodexSession(t.Path("nope.jsonl"), "host", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("stat " + t.Path("nope.jsonl") + ": ", 0), 0u);
}

TEST(ParseCodexSession, ExecSessionsOnlyWhenAsked) {
  TempTree t;
  // The message before the session-meta line still counts once the session is kept: both user
  // messages give MessageCount 2, so the originator decides for the whole file.
  std::string path = t.File("rollout-exec.jsonl", msg(ts(1), "user", "before meta") +
                                                      meta(ts(2), "exec-1", "/w", "codex_exec") +
                                                      msg(ts(3), "user", "after meta"));
  auto skipped = ParseCodexSession(path, "host", false);
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());

  ParseResult kept = parseWhole(path, /*includeExec=*/true);
  EXPECT_EQ(kept.Session.ID, "codex:exec-1");
  EXPECT_EQ(kept.Session.MessageCount, 2);
}

}  // namespace
}  // namespace quorlant::parser
