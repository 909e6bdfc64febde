/*
 * Generates synthetic Codex rollout JSONL text for the benchmarks. A rolloutWriter seeded with
 * mt19937_64, so one seed always yields the same text, writes a session-meta line and then whole
 * turns until the text reaches the requested size. Every line goes through line(), which stamps a
 * rising timestamp and wraps a payload already built as JSON text; jsonString escapes the free
 * text placed inside payloads. A turn is a user prompt, a run of reasoning items each followed by
 * a randomly chosen tool call and its output, and an assistant answer, with event_msg lines
 * mirroring several of these.
 */
#include "corpus_codex.h"

#include <cstdio>
#include <random>
#include <string_view>

namespace quorlant::bench {

std::string jsonString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 16);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}


namespace {


class rolloutWriter {
 public:
  explicit rolloutWriter(uint64_t seed) : rng_(seed) {}

  // Reserves one MiB beyond the target because the loop stops only after the turn that crosses it,
  // so the text always ends on a complete turn and slightly exceeds targetBytes. out_ is moved
  // out, so a writer builds one rollout; GenerateCodexRollout makes a fresh writer per call.
  std::string build(size_t targetBytes) {
    out_.reserve(targetBytes + (1 << 20));
    sessionMeta();
    while (out_.size() < targetBytes) turn();
    return std::move(out_);
  }

 private:
  static constexpr const char* kWords[] = {
      "the",   "build", "fails",  "because", "parser", "returns", "an",     "error", "when",  "file",
      "is",    "empty", "please", "check",   "tests",  "update",  "config", "and",   "run",   "again",
      "func",  "value", "struct", "import",  "return", "nil",     "string", "int",   "range", "for",
      "const", "var",   "if",     "else",    "switch", "case",    "go",     "mod",   "sum",   "path"};
  static constexpr const char* kFiles[] = {
      "internal/parser/codex.go", "internal/parser/claude.go", "internal/db/sessions.go",
      "internal/sync/engine.go",  "cmd/app/main.go",           "web/src/lib/api.ts",
      "README.md",                "internal/server/routes.go", "internal/config/config.go"};

  // A uniform draw from 0 to n-1; n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // True for 'percent' of the 100 possible draws: chance(30) holds when pick(100) returns 0 to 29.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string words(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      // Every thirteenth separator is a newline, so long texts contain multi-line strings that
      // jsonString must escape.
      if (i > 0) s.push_back(i % 13 == 0 ? '\n' : ' ');
      s += kWords[pick(std::size(kWords))];
    }
    return s;
  }

  std::string blob(size_t n) {  // base64-looking opaque text
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    for (char& c : s) c = kAlphabet[pick(64)];
    return s;
  }

  std::string file() { return kFiles[pick(std::size(kFiles))]; }

  // Each call advances ms_ by 50 to 4049 ms, then splits it into day, hour, minute, second and
  // millisecond; ms_ = 3,723,456 gives day 1 at 01:02:03.456. The day field cycles through 28
  // values.
  std::string timestamp() {
    ms_ += 50 + pick(4000);
    int64_t total = ms_ / 1000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-06-%02dT%02d:%02d:%02d.%03dZ", 1 + static_cast<int>(total / 86400 % 28),
                  static_cast<int>(total / 3600 % 24), static_cast<int>(total / 60 % 60),
                  static_cast<int>(total % 60), static_cast<int>(ms_ % 1000));
    return buf;
  }

  // The payload is inserted verbatim, so callers must pass valid JSON; free text must already have
  // been through jsonString.
  void line(const char* type, const std::string& payload) {
    out_ += R"({"timestamp":")";
    out_ += timestamp();
    out_ += R"(","type":")";
    out_ += type;
    out_ += R"(","payload":)";
    out_ += payload;
    out_ += "}\n";
  }

  void sessionMeta() {
    line("session_meta", R"({"id":"0197a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2025-06-01T09:00:00.000Z",)"
                         R"("cwd":"/Users/dev/code/app","originator":"codex_cli_rs","cli_version":"0.40.0",)"
                         R"("instructions":)" +
                             jsonString(words(900)) + R"(,"git":{"commit_hash":"4f2a9c1","branch":"main",)"
                             R"("repository_url":"git@github.com:dev/app.git"}})");
  }

  void message(const char* role, const char* kind, const std::string& text) {
    line("response_item", std::string(R"({"type":"message","role":")") + role + R"(","content":[{"type":")" +
                              kind + R"(","text":)" + jsonString(text) + "}]}");
  }

  void event(const std::string& payload) { line("event_msg", payload); }

  // A function call, its output and the event lines that mirror them.
  void functionCall(const std::string& name, const std::string& arguments, const std::string& output) {
    // The same random call_id ties the call line to its output line.
    std::string id = "call_" + blob(24);
    // The arguments object is itself JSON but is embedded as a string value, so it is encoded
    // twice.
    line("response_item", R"({"type":"function_call","name":")" + name + R"(","arguments":)" +
                              jsonString(arguments) + R"(,"call_id":")" + id + "\"}");
    line("response_item",
         R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" + jsonString(output) + "}");
  }

  void shellCall() {
    std::string cmd;
    switch (pick(4)) {
      case 0: cmd = "rg -n \"" + std::string(kWords[pick(std::size(kWords))]) + "\" internal"; break;
      case 1: cmd = "go test ./internal/... -run Test" + std::string(kWords[pick(std::size(kWords))]); break;
      case 2: cmd = "sed -n '1,200p' " + file(); break;
      default: cmd = "git status --short && git diff --stat"; break;
    }
    // The output is 40 to 639 words; the mirroring event carries only its first 400 bytes.
    std::string out = words(40 + pick(600));
    functionCall("exec_command", R"({"cmd":)" + jsonString(cmd) + R"(,"workdir":"/Users/dev/code/app",)"
                                 R"("yield_time_ms":10000,"max_output_tokens":6000})",
                 R"({"output":)" + jsonString(out) + R"(,"metadata":{"exit_code":0,"duration_seconds":0.4}})");
    event(R"({"type":"exec_command_end","call_id":"x","stdout":)" + jsonString(out.substr(0, 400)) +
          R"(,"exit_code":0})");
  }

  void patchCall() {
    std::string patch = "*** Begin Patch\n";
    // One file in 70% of patches, otherwise 1 to 9; every third file (i = 2, 5, 8) is added, the
    // rest updated.
    size_t files = 1 + (chance(30) ? pick(9) : 0);
    for (size_t i = 0; i < files; ++i) {
      patch += (i % 3 == 2 ? "*** Add File: " : "*** Update File: ") + file() + "\n@@\n";
      for (size_t k = 0; k < 5 + pick(30); ++k) {
        // Diff lines alternate, starting with '+'.
        patch.push_back(k % 2 ? '-' : '+');
        patch += words(8);
        patch.push_back('\n');
      }
    }
    patch += "*** End Patch";
    functionCall("apply_patch", R"({"patch":)" + jsonString(patch) + "}",
                 R"({"output":"Success. Updated the following files:\nM )" + file() +
                     R"(\n","metadata":{"exit_code":0,"duration_seconds":0.0}})");
  }

  void stdinCall() {
    functionCall("write_stdin", R"({"session_id":)" + std::to_string(1 + pick(9)) + R"(,"chars":"y\n\u0003"})",
                 "Process running with session ID 3\nOutput:\n" + words(20));
  }

  void readCall() {
    functionCall("read_file", R"({"path":")" + file() + R"(","offset":1,"limit":400})", words(300 + pick(900)));
  }

  // A spawn call and its output carrying the agent id, then a wait call whose output follows the
  // subagent_notification user message, so that message sits between the wait call and its result.
  void subagents() {
    std::string agent = "0197a1b2-agent-" + blob(8);
    std::string spawnID = "call_" + blob(24);
    line("response_item", R"({"type":"function_call","name":"spawn_agent","arguments":)" +
                              jsonString(R"({"agent_type":"explorer","message":)" + jsonString(words(30)) + "}") +
                              R"(,"call_id":")" + spawnID + "\"}");
    line("response_item", R"({"type":"function_call_output","call_id":")" + spawnID + R"(","output":)" +
                              jsonString(R"({"agent_id":")" + agent + "\"}") + "}");
    std::string waitID = "call_" + blob(24);
    line("response_item", R"({"type":"function_call","name":"wait","arguments":)" +
                              jsonString(R"({"ids":[")" + agent + R"("],"timeout_ms":120000})") +
                              R"(,"call_id":")" + waitID + "\"}");
    std::string result = words(80);
    message("user", "input_text",
            "<subagent_notification>\n{\"agent_id\":\"" + agent + "\",\"status\":{\"completed\":" +
                jsonString(result) + "}}\n</subagent_notification>");
    line("response_item", R"({"type":"function_call_output","call_id":")" + waitID + R"(","output":)" +
                              jsonString(R"({"status":{")" + agent + R"(":{"completed":)" + jsonString(result) +
                                         "}}}") +
                              "}");
  }

  void turn() {
    line("turn_context", R"({"cwd":"/Users/dev/code/app","approval_policy":"on-request",)"
                         R"("sandbox_policy":{"mode":"workspace-write"},"model":"gpt-5-codex","effort":"medium",)"
                         R"("summary":"auto"})");
    // The user prompt is written twice: as a response_item message and as a user_message event.
    std::string ask = words(10 + pick(60));
    message("user", "input_text", ask);
    event(R"({"type":"user_message","message":)" + jsonString(ask) + R"(,"images":[]})");
    // 4 to 15 steps per turn, each a reasoning item with an opaque blob of 800 to 3199 characters
    // followed by one tool action.
    size_t steps = 4 + pick(12);
    for (size_t i = 0; i < steps; ++i) {
      line("response_item", R"({"type":"reasoning","summary":[{"type":"summary_text","text":)" +
                                jsonString(words(20)) + R"(}],"content":null,"encrypted_content":")" +
                                blob(800 + pick(2400)) + "\"}");
      // Of the ten outcomes, four give a shell call, two a patch, two a file read and one a stdin
      // write; the last runs subagents 30% of the time and a shell call otherwise, so subagents
      // appear in about 3% of steps.
      switch (pick(10)) {
        case 0: case 1: case 2: case 3: shellCall(); break;
        case 4: case 5: patchCall(); break;
        case 6: case 7: readCall(); break;
        case 8: stdinCall(); break;
        default:
          if (chance(30)) subagents();
          else shellCall();
      }
      // Every step ends with a token_count event.
      event(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
            std::to_string(10000 + pick(90000)) + R"(,"cached_input_tokens":8000,"output_tokens":900}}})");
    }
    std::string answer = words(40 + pick(200));
    message("assistant", "output_text", answer);
    event(R"({"type":"agent_message","message":)" + jsonString(answer) + "}");
  }

  std::mt19937_64 rng_;
  std::string out_;
  int64_t ms_ = 0;
};

}  // namespace

// The whole rollout is built in memory before it is returned.
std::string GenerateCodexRollout(size_t targetBytes, uint64_t seed) {
  return rolloutWriter(seed).build(targetBytes);
}

// False when the file cannot be opened, not every byte is written or closing fails; the file is
// closed even after a short write.
bool WriteCodexRollout(const std::string& path, size_t targetBytes, uint64_t seed) {
  std::string data = GenerateCodexRollout(targetBytes, seed);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace quorlant::bench
