/*
 * Generates a deterministic benchmark corpus of JSONL session transcripts and rollouts and writes
 * it to disk. A seeded Rng drives every random choice, so one seed fixes every byte, provided the
 * draws keep their order. claudeWriter builds entries in a buffer and chains each entry's
 * parentUuid to the uuid of the entry before it through tip_. It passes the buffer to a TextSink
 * in chunks of at least 1 MiB. WriteCorpus splits the byte budget between the two formats and
 * writes each session file through a FileSink. It then writes the subagent specs a session
 * returned as separate transcripts beside that session.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "corpus.h"
#include "corpus_codex.h"
#include "util/json_path.h"

namespace quorlant::bench {

namespace {

// splitmix64: small, fast, and the same sequence on every platform. Every
// draw below is its own statement, so the order of draws never depends on
// how a compiler orders the operands of one expression.
class Rng {
 public:
  // The seed is XORed with a fixed constant; equal seeds still give equal sequences, so a corpus
  // is reproducible from its seed alone.
  explicit Rng(uint64_t seed) : s_(seed ^ 0x5DEECE66DULL) {}
  // Each call adds a fixed increment to the state and scrambles the sum with shifts and
  // multiplies, so the output depends only on how many draws came before.
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Returns 0 for n == 0 without consuming a draw; that skipped draw shifts every later value, so
  // changing such a call changes the rest of the output.
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  // chance(30) is true when pick(100) lands in 0..29, 30 of the 100 values.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  // Inclusive at both ends: range(2, 8) yields one of 7 values. Needs hi >= lo.
  size_t range(size_t lo, size_t hi) { return lo + pick(hi - lo + 1); }
  // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Log-uniform between lo and hi: most values small, a long tail of large ones.
  size_t logUniform(size_t lo, size_t hi) {
    if (hi <= lo) return lo;
    // Computes lo * (hi/lo)^u. For example lo 60, hi 32768 and u 0.5 give 60 * 23.37, about 1402;
    // the result stays below hi because u < 1. lo must be nonzero.
    return static_cast<size_t>(static_cast<double>(lo) * std::pow(static_cast<double>(hi) / lo, unit()));
  }

 private:
  uint64_t s_;
};

// Exactly 50 words; several callers index it with pick(50) rather than std::size, so that count
// must hold.
constexpr const char* kWords[] = {
    "the",    "build",  "fails",   "because", "parser",  "returns", "an",     "error",  "when",    "file",
    "is",     "empty",  "please",  "check",   "tests",   "update",  "config", "and",    "run",     "again",
    "func",   "value",  "struct",  "import",  "return",  "nil",     "string", "int",    "range",   "for",
    "const",  "let",    "if",      "else",    "match",   "case",    "async",  "await",  "session", "message",
    "handler", "query", "index",   "cache",   "retry",   "timeout", "sync",   "worker", "pool",    "token"};
// Relative paths; callers prefix an absolute project root.
constexpr const char* kFiles[] = {
    "src/parser/claude_parser.cpp", "src/db/sessions.cpp", "src/sync/engine.cpp", "src/server/routes.cpp",
    "web/src/lib/api.ts",           "web/src/routes/+page.svelte", "README.md", "CMakeLists.txt",
    "src/config/config.cpp",        "scripts/install-deps.sh", "docs/ARCHITECTURE.md", "src/util/time.cpp"};

// Turns days since 1970-01-01 into a Gregorian date. The origin moves to a March 1 so leap day
// ends each counted year, and an era is 400 years of 146097 days. Example z = 0: era 4, doe
// 135080, yoe 369, doy 306, mp 10, so d = 1, m = 1, y = 1970.
void civilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  // Floors the division for negative day counts, where plain / would round toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

// "2025-01-01T10:00:00.123Z", or with sep_time '-' and no fraction for file names.
std::string formatTime(int64_t unixMs, bool forFileName = false) {
  int64_t secs = unixMs / 1000, days = secs / 86400, rem = secs % 86400;
  int y, m, d;
  civilFromDays(days, &y, &m, &d);
  char buf[48];
  if (forFileName) {
    // A 19-character stamp such as 2025-01-01T10-00-00; WriteCorpus slices year, month and day out
    // of it by fixed position.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d", y, m, d, static_cast<int>(rem / 3600),
                  static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  } else {
    // Milliseconds come from unixMs % 1000, zero-padded to three digits before the Z.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, m, d, static_cast<int>(rem / 3600),
                  static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), static_cast<int>(unixMs % 1000));
  }
  return buf;
}

std::string uuidFrom(Rng& rng) {
  uint64_t a = rng.next(), b = rng.next();
  char buf[40];
  // Takes two draws and gives the random-UUID shape: the third group starts with a literal 4, and
  // 0x8000 | 14 random bits make the fourth group start with 8, 9, a or b.
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string base62(Rng& rng, size_t n) {
  // pick(62) never reaches the terminating NUL of this 63-byte array.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Every character is overwritten, using n draws.
  std::string s(n, 'A');
  for (char& c : s) c = kAlphabet[rng.pick(62)];
  return s;
}

std::string words(Rng& rng, size_t n) {
  std::string s;
  // Assumes about 7 bytes per word including its separator.
  s.reserve(n * 7);
  for (size_t i = 0; i < n; ++i) {
    // The separator before word i is a newline when i is a multiple of 14, so text comes out in
    // lines of 14 words.
    if (i > 0) s.push_back(i % 14 == 0 ? '\n' : ' ');
    s += kWords[rng.pick(std::size(kWords))];
  }
  return s;
}

// Source-looking text of about `bytes` bytes, with Read's line numbers.
std::string codeText(Rng& rng, size_t bytes, bool numbered) {
  std::string s;
  s.reserve(bytes + 128);
  // Appends whole lines until the size reaches bytes, so the text overshoots by up to one line;
  // bytes 0 gives an empty string.
  for (int line = 1; s.size() < bytes; ++line) {
    if (numbered) {
      char num[16];
      // The line number is right-aligned in six columns and followed by a fixed separator, the
      // layout Read results use.
      std::snprintf(num, sizeof num, "%6d\xe2\x86\x92", line);
      s += num;
    }
    // Indents by 0, 2, 4 or 6 spaces, then adds 3 to 11 words.
    s.append(2 * rng.pick(4), ' ');
    s += words(rng, 3 + rng.pick(9));
    s.push_back('\n');
  }
  return s;
}

// Each instance serves one call to session, subagent, bushy or append. Each of these sets the
// per-transcript fields it needs and ends with flush(true). The sink is held by reference and must
// outlive the writer.
class claudeWriter {
 public:
  claudeWriter(const TextSink& sink, uint64_t seed) : sink_(sink), rng_(seed) {}

  // Writes a summary line, then whole turns until size() reaches targetBytes, so the file
  // overshoots by up to one turn. Returns the Task subagents started along the way so the caller
  // can write them.
  std::vector<SubagentSpec> session(const ClaudeSessionSpec& spec) {
    sessionId_ = spec.sessionId;
    cwd_ = spec.cwd;
    branch_ = spec.gitBranch;
    ms_ = spec.startUnixMs;
    // The 256-byte floor keeps toolRound's result-size range at least 60..256 bytes.
    maxResult_ = std::max<size_t>(spec.maxToolResultBytes, 256);
    subagents_ = spec.subagents;
    std::string summary = words(rng_, 6);
    std::string leaf = uuidFrom(rng_);
    line(R"({"type":"summary","summary":)" + jsonString(summary) + R"(,"leafUuid":")" + leaf + "\"}");
    size_t turns = 0;
    // A rewind needs turns > 6, so at least 7 turn ends are recorded. The index size-2-pick(4)
    // then picks the second to fifth from last, never before the front.
    while (size() < spec.targetBytes) {
      // A rewind: the next prompt hangs from the end of an earlier turn.
      if (spec.rewinds && turns > 6 && rng_.chance(8)) tip_ = turnEnds_[turnEnds_.size() - 2 - rng_.pick(4)];
      turn();
      // After turn(), tip_ is the uuid of the turn's closing assistant text.
      turnEnds_.push_back(tip_);
      ++turns;
    }
    flush(true);
    // Moving out empties started_; the writer is not reused.
    return std::move(started_);
  }

  // Writes a sidechain transcript: every entry carries isSidechain true, the agentId, and the
  // parent's session id. tip_ starts empty, so the first prompt has a null parentUuid.
  void subagent(const SubagentSpec& spec) {
    sessionId_ = spec.parentSession;
    cwd_ = spec.cwd;
    ms_ = spec.startUnixMs;
    // sidechain_ also makes toolRound pick Write where it would pick Task, so subagents never
    // start further subagents.
    sidechain_ = true;
    agentId_ = spec.agentId;
    maxResult_ = 64 << 10;
    user(jsonString(words(rng_, 20 + rng_.pick(80))));
    while (size() < spec.targetBytes) {
      if (rng_.chance(40)) assistantText(words(rng_, 10 + rng_.pick(60)));
      toolRound();
    }
    assistantText(words(rng_, 40 + rng_.pick(300)));
    flush(true);
  }

  // Writes `entries` entries that form a branching tree. 60% of them extend the previous entry;
  // the rest attach to a random earlier one, which may also be the previous. Only the first has a
  // null parent.
  void bushy(size_t entries) {
    sessionId_ = "bushy";
    ms_ = 1735725600000;
    std::vector<std::string> uuids;
    uuids.reserve(entries);
    for (size_t i = 0; i < entries; ++i) {
      std::string parent;
      if (i > 0) parent = rng_.chance(60) ? uuids.back() : uuids[rng_.pick(uuids.size())];
      std::string id = uuidFrom(rng_);
      size_t n = 5 + rng_.pick(35);
      std::string content = jsonString(words(rng_, n));
      // 55% of entries are user messages, the rest assistant text.
      if (rng_.chance(55)) {
        entryLine("user", parent, id, R"("message":{"role":"user","content":)" + content + "}");
      } else {
        std::string mid = base62(rng_, 24);
        std::string use = usage();
        entryLine("assistant", parent, id,
                  R"("message":{"id":"msg_)" + mid +
                      R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":)" +
                      content + "}]," + use + "}");
      }
      uuids.push_back(std::move(id));
    }
    flush(true);
  }

  // Writes one user entry hung under `parent` and one assistant reply, together sized to about
  // `bytes`.
  void append(const std::string& parent, size_t bytes) {
    sessionId_ = "appended";
    ms_ = 1767261600000;  // 2026-01-01
    tip_ = parent;
    // The fixed fields take about 330 bytes per line; the rest is text.
    size_t text = bytes > 800 ? (bytes - 700) / 2 : 50;
    // text/6 words usually run longer than text characters at about 7 bytes a word, and substr
    // cuts them to exactly text; a shorter string is kept as is.
    std::string prompt = words(rng_, text / 6).substr(0, text);
    user(jsonString(prompt));
    std::string reply = words(rng_, text / 6).substr(0, text);
    assistantText(reply);
    flush(true);
  }

 private:
  // Counts bytes produced so far, flushed or still buffered; the generation loops compare it with
  // their targets.
  size_t size() const { return written_ + buf_.size(); }

  void flush(bool all) {
    // Unless all is set, waits until 1 MiB is buffered, so the sink gets few, large writes.
    if (!all && buf_.size() < (1u << 20)) return;
    if (!buf_.empty()) sink_(buf_);
    written_ += buf_.size();
    buf_.clear();
  }

  void line(const std::string& text) {
    buf_ += text;
    buf_.push_back('\n');
    flush(false);
  }

  std::string now() {
    // Each timestamp is at least 250 ms after the one before and at most about 60.2 s after it,
    // with short gaps most common.
    ms_ += 200 + static_cast<int64_t>(rng_.logUniform(50, 60000));
    return formatTime(ms_);
  }

  // One user or assistant entry in Claude Code's field order.
  void entryLine(const char* type, const std::string& parent, const std::string& uuid, const std::string& body,
                 const std::string& trailer = "") {
    std::string s;
    s.reserve(body.size() + trailer.size() + 400);
    s += R"({"parentUuid":)";
    // parentUuid is JSON null when parent is empty, as for the first entry of a transcript.
    s += parent.empty() ? std::string("null") : "\"" + parent + "\"";
    s += sidechain_ ? R"(,"isSidechain":true)" : R"(,"isSidechain":false)";
    s += R"(,"userType":"external","cwd":)" + jsonString(cwd_) + R"(,"sessionId":")" + sessionId_ +
         R"(","version":"2.0.14","gitBranch":)" + jsonString(branch_);
    if (sidechain_) s += R"(,"agentId":")" + agentId_ + "\"";
    s += ",";
    // Assistant entries put the message body before requestId and type; user entries put type
    // before the body.
    if (std::strcmp(type, "assistant") == 0) {
      std::string request = base62(rng_, 24);
      s += body + R"(,"requestId":"req_)" + request + R"(","type":"assistant")";
    } else {
      s += R"("type":"user",)" + body;
    }
    // The timestamp is drawn after the request id, and this fixed order keeps the output
    // reproducible.
    std::string t = now();
    s += R"(,"uuid":")" + uuid + R"(","timestamp":")" + t + "\"";
    // The trailer starts with a comma and adds fields such as toolUseResult after the timestamp.
    s += trailer;
    s += "}";
    line(s);
  }

  std::string usage() {
    // Cache creation is nonzero in 30% of entries, and the same number fills both
    // cache_creation_input_tokens and ephemeral_5m_input_tokens.
    size_t created = rng_.chance(30) ? rng_.range(200, 6000) : 0;
    size_t input = rng_.range(3, 400);
    size_t cached = rng_.range(8000, 150000);
    size_t output = rng_.range(1, 2500);
    return R"("usage":{"input_tokens":)" + std::to_string(input) + R"(,"cache_creation_input_tokens":)" +
           std::to_string(created) + R"(,"cache_read_input_tokens":)" + std::to_string(cached) +
           R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" + std::to_string(created) +
           R"(,"ephemeral_1h_input_tokens":0},"output_tokens":)" + std::to_string(output) +
           R"(,"service_tier":"standard"})";
  }

  // Hangs a user entry under tip_ and makes it the new tip_; meta places isMeta ahead of the
  // message.
  void user(const std::string& contentJSON, const std::string& trailer = "", bool meta = false) {
    std::string id = uuidFrom(rng_);
    std::string body = R"("message":{"role":"user","content":)" + contentJSON + "}";
    if (meta) body = R"("isMeta":true,)" + body;
    entryLine("user", tip_, id, body, trailer);
    tip_ = id;
  }

  // Writes one content block per entry and reuses messageId_. Blocks written between resets
  // therefore share one message id, as a turn's thinking and text do.
  void assistantBlock(const std::string& blockJSON) {
    std::string id = uuidFrom(rng_);
    std::string use = usage();
    entryLine("assistant", tip_, id,
              R"("message":{"id":"msg_)" + messageId_ +
                  R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[)" +
                  blockJSON + R"(],"stop_reason":null,"stop_sequence":null,)" + use + "}");
    tip_ = id;
  }

  // Starts a new message id, so this text is its own message.
  void assistantText(const std::string& text) {
    messageId_ = base62(rng_, 24);
    assistantBlock(R"({"type":"text","text":)" + jsonString(text) + "}");
  }

  // Snapshot lines carry no parentUuid and leave tip_ alone, so they stay outside the chain; one
  // uuid fills both messageId fields.
  void snapshot() {
    std::string mid = uuidFrom(rng_);
    std::string t = now();
    line(R"({"type":"file-history-snapshot","messageId":")" + mid + R"(","snapshot":{"messageId":")" + mid +
         R"(","trackedFileBackups":{},"timestamp":")" + t + R"("},"isSnapshotUpdate":false})");
  }

  std::string file() { return kFiles[rng_.pick(std::size(kFiles))]; }

  // One tool call by the assistant and the user entry with its result.
  void toolRound() {
    std::string toolId = "toolu_01" + base62(rng_, 22);
    // Most results are a few KB; one in twenty is a large file or log.
    size_t resultBytes = rng_.chance(95) ? rng_.logUniform(60, std::min<size_t>(32 << 10, maxResult_))
                                         : rng_.logUniform(std::min<size_t>(32 << 10, maxResult_), maxResult_);
    std::string name, input, result, mirror;
    int kind = static_cast<int>(rng_.pick(100));
    if (kind < 30) {
      name = "Read";
      std::string path = "/Users/dev/code/app/" + file();
      input = R"({"file_path":)" + jsonString(path) + "}";
      result = codeText(rng_, resultBytes, true);
      // numLines and totalLines stay 120 whatever the content length.
      mirror = R"({"type":"text","file":{"filePath":)" + jsonString(path) + R"(,"content":)" + jsonString(result) +
               R"(,"numLines":120,"startLine":1,"totalLines":120}})";
    } else if (kind < 55) {
      name = "Bash";
      std::string command = "go test ./... -run " + std::string(kWords[rng_.pick(50)]);
      std::string description = words(rng_, 4);
      input = R"({"command":)" + jsonString(command) + R"(,"description":)" + jsonString(description) + "}";
      result = codeText(rng_, resultBytes, false);
      mirror = R"({"stdout":)" + jsonString(result) + R"(,"stderr":"","interrupted":false,"isImage":false})";
    } else if (kind < 72) {
      name = "Edit";
      std::string path = "/Users/dev/code/app/" + file();
      std::string oldText = words(rng_, 20);
      std::string newText = words(rng_, 24);
      input = R"({"file_path":)" + jsonString(path) + R"(,"old_string":)" + jsonString(oldText) +
              R"(,"new_string":)" + jsonString(newText) + "}";
      // Edit snippets are capped at 3000 bytes however large resultBytes is.
      std::string snippet = codeText(rng_, std::min<size_t>(resultBytes, 3000), true);
      result = "The file " + path + " has been updated. Here's the result of running `cat -n` on a snippet:\n" +
               snippet;
      mirror = R"({"filePath":)" + jsonString(path) + R"(,"userModified":false})";
    } else if (kind < 82) {
      name = "Grep";
      input = R"({"pattern":)" + jsonString(kWords[rng_.pick(50)]) + R"(,"output_mode":"files_with_matches"})";
      // Adds whole paths until the result reaches the smaller of resultBytes and 8000.
      for (size_t i = 0; result.size() < std::min<size_t>(resultBytes, 8000); ++i) result += file() + "\n";
      mirror = R"({"mode":"files_with_matches","numFiles":4})";
    } else if (kind < 88) {
      name = "Glob";
      input = R"({"pattern":"**/*.cpp"})";
      for (size_t i = 0; result.size() < std::min<size_t>(resultBytes, 4000); ++i) result += file() + "\n";
      mirror = R"({"numFiles":12,"truncated":false})";
    } else if (kind < 93) {
      name = "TodoWrite";
      std::string a = words(rng_, 6), b = words(rng_, 6), c = words(rng_, 6);
      input = R"({"todos":[{"content":)" + jsonString(a) + R"(,"status":"completed","activeForm":"x"},{"content":)" +
              jsonString(b) + R"(,"status":"in_progress","activeForm":"y"},{"content":)" + jsonString(c) +
              R"(,"status":"pending","activeForm":"z"}]})";
      result = "Todos have been modified successfully.";
      mirror = R"({"oldTodos":[],"newTodos":[]})";
    } else if (kind < 96 || !subagents_ || sidechain_) {
      name = "Write";
      std::string path = "/Users/dev/code/app/" + file();
      std::string body = codeText(rng_, std::min<size_t>(resultBytes, 20000), false);
      input = R"({"file_path":)" + jsonString(path) + R"(,"content":)" + jsonString(body) + "}";
      result = "File created successfully at: " + path;
      mirror = R"({"type":"create","filePath":)" + jsonString(path) + "}";
    } else {
      // Task writes its own call, progress and result entries, so the shared tail below is
      // skipped.
      taskRound(toolId);
      return;
    }
    // Each tool call gets a fresh message id.
    messageId_ = base62(rng_, 24);
    assistantBlock(R"({"type":"tool_use","id":")" + toolId + R"(","name":")" + name + R"(","input":)" + input + "}");
    // The trailer carries the mirror as toolUseResult on the result entry.
    user(R"([{"tool_use_id":")" + toolId + R"(","type":"tool_result","content":)" + jsonString(result) + "}]",
         R"(,"toolUseResult":)" + mirror);
  }

  // A Task call: progress lines while the subagent runs, then its report.
  void taskRound(const std::string& toolId) {
    // This one agent id appears in the progress lines, the returned spec and the tool result.
    std::string agent = base62(rng_, 8);
    messageId_ = base62(rng_, 24);
    std::string prompt = words(rng_, 30 + rng_.pick(120));
    std::string description = words(rng_, 4);
    assistantBlock(R"({"type":"tool_use","id":")" + toolId + R"(","name":"Task","input":{"description":)" +
                   jsonString(description) + R"(,"prompt":)" + jsonString(prompt) + R"(,"subagent_type":"Explore"}})");
    // Records the agent, parent session, cwd, a log-uniform size between 4 KiB and 600 KiB, the
    // current time and a fresh seed for the caller to write as a separate transcript.
    started_.push_back(SubagentSpec{agent, sessionId_, cwd_, rng_.logUniform(4 << 10, 600 << 10), ms_, rng_.next()});
    // Writes 2 to 8 progress lines. Each hangs from tip_, the tool_use entry, without advancing
    // it, so the final tool_result also hangs from the tool_use.
    for (size_t i = 0, n = rng_.range(2, 8); i < n; ++i) {
      std::string prompt8 = words(rng_, 8);
      std::string msg = base62(rng_, 20);
      std::string id = uuidFrom(rng_);
      std::string t = now();
      line(R"({"parentUuid":")" + tip_ + R"(","isSidechain":false,"userType":"external","cwd":)" + jsonString(cwd_) +
           R"(,"sessionId":")" + sessionId_ +
           R"(","version":"2.0.14","type":"progress","data":{"type":"agent_progress","agentId":")" + agent +
           R"(","prompt":)" + jsonString(prompt8) + R"(},"toolUseID":"agent_msg_)" + msg + R"(","parentToolUseID":")" +
           toolId + R"(","uuid":")" + id + R"(","timestamp":")" + t + "\"}");
    }
    std::string report = words(rng_, 80 + rng_.pick(600));
    size_t tokens = rng_.range(2000, 90000);
    user(R"([{"tool_use_id":")" + toolId + R"(","type":"tool_result","content":[{"type":"text","text":)" +
             jsonString(report) + "}]}]",
         R"(,"toolUseResult":{"status":"completed","agentId":")" + agent + R"(","totalTokens":)" +
             std::to_string(tokens) + "}");
  }

  // A turn is an optional snapshot, a prompt, optional thinking and text, zero or more tool
  // rounds, and a closing answer.
  void turn() {
    if (rng_.chance(40)) snapshot();
    int shape = static_cast<int>(rng_.pick(100));
    // 4% are a slash command: a meta caveat entry followed by the command entry. 8% paste code of
    // 2 to 40 KB; the rest are short prompts.
    if (shape < 4) {
      user(jsonString("Caveat: The messages below were generated by the user while running local commands."), "",
           true);
      user(jsonString("<command-name>/review</command-name>\n<command-message>review</command-message>\n"
                      "<command-args>" + std::string(kWords[rng_.pick(50)]) + "</command-args>"));
    } else if (shape < 12) {
      std::string intro = words(rng_, 10);
      std::string paste = codeText(rng_, rng_.logUniform(2000, 40000), false);
      user(jsonString(intro + "\n\n" + paste));
    } else {
      user(jsonString(words(rng_, 5 + rng_.pick(80))));
    }
    // The thinking and text blocks below share this id.
    messageId_ = base62(rng_, 24);
    if (rng_.chance(35)) {
      std::string thinking = words(rng_, 40 + rng_.pick(500));
      std::string signature = base62(rng_, 200 + rng_.pick(600));
      assistantBlock(R"({"type":"thinking","thinking":)" + jsonString(thinking) + R"(,"signature":")" + signature +
                     "\"}");
    }
    if (rng_.chance(70)) assistantBlock(R"({"type":"text","text":)" + jsonString(words(rng_, 5 + rng_.pick(60))) + "}");
    // 15% of turns use no tools. 85% × 10%, or 8.5%, make 12 to 40 calls, and the rest make 1 to
    // 10.
    size_t tools = rng_.chance(15) ? 0 : (rng_.chance(10) ? rng_.range(12, 40) : rng_.range(1, 10));
    for (size_t i = 0; i < tools; ++i) toolRound();
    // Every turn ends with a fresh-id answer, whose uuid becomes the turn end.
    assistantText(words(rng_, 20 + rng_.pick(300)));
  }

  // Only a reference; the caller's sink must outlive the writer.
  const TextSink& sink_;
  Rng rng_;
  std::string buf_;
  size_t written_ = 0;
  // tip_ is the uuid the next chained entry hangs from; empty means a null parent.
  std::string sessionId_, cwd_, branch_ = "main", agentId_, messageId_, tip_;
  int64_t ms_ = 0;
  size_t maxResult_ = 256 << 10;
  bool subagents_ = true, sidechain_ = false;
  // Records tip_ after each turn so a rewind can reattach to it.
  std::vector<std::string> turnEnds_;
  std::vector<SubagentSpec> started_;
};

// The sink writes through the pointer, so `out` must outlive it.
TextSink stringSink(std::string* out) {
  return [out](std::string_view s) { out->append(s); };
}

// A file sink that remembers a write failure.
struct FileSink {
  // With f null nothing is written, but bytes still counts.
  FILE* f = nullptr;
  bool failed = false;
  size_t bytes = 0;
  // The lambda captures this, so the FileSink must stay at one address while the returned sink is
  // used.
  TextSink sink() {
    return [this](std::string_view s) {
      // A short write latches failed, which closeFile reports.
      if (f != nullptr && std::fwrite(s.data(), 1, s.size(), f) != s.size()) failed = true;
      bytes += s.size();
    };
  }
};

bool openForWrite(const std::string& path, FileSink* fs, std::string* err) {
  std::error_code ec;
  // Errors from creating directories are ignored here; a missing directory then shows up as an
  // fopen failure.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  fs->f = std::fopen(path.c_str(), "wb");
  if (fs->f == nullptr) {
    *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool closeFile(const std::string& path, FileSink* fs, std::string* err) {
  // Needs a successful openForWrite. The result combines fclose's status with any earlier write
  // failure.
  bool ok = std::fclose(fs->f) == 0 && !fs->failed;
  fs->f = nullptr;
  if (!ok) *err = "write " + path + ": " + std::strerror(errno);
  return ok;
}

// Claude Code's folder name for a working directory.
std::string encodeProjectDir(const std::string& cwd) {
  // Each byte outside ASCII letters, digits and '-' becomes '-': "/Users/dev/code/quorlant-api"
  // gives "-Users-dev-code-quorlant-api".
  std::string out = cwd;
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '-';
  }
  return out;
}

struct projectInfo {
  std::string cwd, branch;
};

// Cycles through the 12 names, adding "-i" once i reaches 12. When i % 5 == 4 the project is a
// workspace on a feature branch; i = 4 gives ".../workspaces/data-pipeline/feature-4". Other
// projects rotate roots: i = 0 gives "/Users/dev/code/quorlant-api" on main, i = 1
// "/Users/dev/work/web-dashboard" on dev.
std::vector<projectInfo> makeProjects(int n) {
  static const char* kNames[] = {"quorlant-api", "web-dashboard", "infra-tools",  "mobile-app",
                                 "data-pipeline", "docs-site",    "ml-experiments", "cli-toolkit",
                                 "payments",     "search-service", "design-system", "auth-gateway"};
  static const char* kRoots[] = {"/Users/dev/code/", "/Users/dev/work/", "/home/dev/src/"};
  std::vector<projectInfo> out;
  for (int i = 0; i < n; ++i) {
    std::string name = kNames[static_cast<size_t>(i) % std::size(kNames)];
    if (i >= static_cast<int>(std::size(kNames))) name += "-" + std::to_string(i);
    projectInfo p;
    if (i % 5 == 4) {
      p.cwd = "/Users/dev/conductor/workspaces/" + name + "/feature-" + std::to_string(i);
      p.branch = "feature-" + std::to_string(i);
    } else {
      p.cwd = kRoots[static_cast<size_t>(i) % std::size(kRoots)] + name;
      p.branch = i % 3 == 0 ? "main" : "dev";
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<SubagentSpec> GenerateClaudeSession(const ClaudeSessionSpec& spec, const TextSink& sink) {
  // The temporary writer lives only for this call, seeded from spec.seed.
  return claudeWriter(sink, spec.seed).session(spec);
}

std::string GenerateClaudeSession(const ClaudeSessionSpec& spec) {
  std::string out;
  // The extra 1 MiB covers the overshoot past the target.
  out.reserve(spec.targetBytes + (1 << 20));
  GenerateClaudeSession(spec, stringSink(&out));
  return out;
}

void GenerateClaudeSubagent(const SubagentSpec& spec, const TextSink& sink) {
  claudeWriter(sink, spec.seed).subagent(spec);
}

std::string GenerateClaudeBushyTree(size_t entries, uint64_t seed) {
  std::string out;
  TextSink sink = stringSink(&out);
  claudeWriter(sink, seed).bushy(entries);
  return out;
}

std::string GenerateClaudeAppend(const std::string& parentUuid, size_t bytes, uint64_t seed) {
  std::string out;
  TextSink sink = stringSink(&out);
  claudeWriter(sink, seed).append(parentUuid, bytes);
  return out;
}

// Walks lines from the end and returns the uuid of the last user or assistant line. Summary,
// progress and snapshot lines are passed over; the result is empty when no such line exists.
std::string LastEntryUuid(std::string_view transcript) {
  size_t end = transcript.size();
  while (end > 0) {
    // end is one past the current line. When the transcript ends in a newline, the first line read
    // is the empty stretch after it.
    size_t start = transcript.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = transcript.substr(start, end - start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string type = util::JsonGet(line, "type").String();
    if (type == "user" || type == "assistant") return util::JsonGet(line, "uuid").String();
    if (start == 0) break;
    // end moves to the newline before this line, which the next line read excludes.
    end = start - 1;
  }
  return "";
}

// Writes text in one sink call and reports open or write errors through err.
bool WriteFileText(const std::string& path, std::string_view text, std::string* err) {
  FileSink fs;
  if (!openForWrite(path, &fs, err)) return false;
  fs.sink()(text);
  return closeFile(path, &fs, err);
}

// Fills stats from scratch. Files are written in order, and err names the first file that fails.
bool WriteCorpus(const std::string& root, const CorpusOptions& options, CorpusStats* stats, std::string* err) {
  *stats = CorpusStats();
  Rng rng(options.seed);
  const std::vector<projectInfo> projects = makeProjects(std::max(1, options.projects));
  // For example 100 MiB with share 0.25 gives a 26214400-byte rollout budget; the rest goes to
  // sessions.
  const size_t codexBudget = static_cast<size_t>(static_cast<double>(options.totalBytes) * options.codexShare);
  const size_t claudeBudget = options.totalBytes - codexBudget;
  const int64_t epoch = 1735725600000;  // 2025-01-01T10:00:00Z
  auto note = [stats](size_t bytes) {
    stats->bytes += bytes;
    stats->largestFile = std::max(stats->largestFile, bytes);
  };

  // Claude Code: many short sessions, some medium, a few very long ones.
  size_t claudeBytes = 0;
  // Stops once 4 KiB or less remains. claudeBytes counts actual bytes, which can exceed the specs'
  // targets, and the loop condition keeps the subtraction below from wrapping.
  while (claudeBudget > claudeBytes + (4 << 10)) {
    const size_t left = claudeBudget - claudeBytes;
    int tier = static_cast<int>(rng.pick(100));
    // 70% of sessions are 4 to 200 KiB, 25% are 200 KiB to 3 MiB, and 5% are 3 MiB up to the
    // smaller of 30 MiB and a quarter of the budget, never under 3 MiB.
    size_t size = tier < 70 ? rng.logUniform(4 << 10, 200 << 10)
                : tier < 95 ? rng.logUniform(200 << 10, 3 << 20)
                            : rng.logUniform(3 << 20, std::max<size_t>(3 << 20, std::min<size_t>(30 << 20, claudeBudget / 4)));
    size = std::min(size, left);
    // Projects are used unevenly: the first ones far more than the last.
    size_t pa = rng.pick(projects.size());
    size_t pb = rng.pick(projects.size());
    // The smaller of two uniform picks favours low indices: with 6 projects, index 0 wins with
    // probability 11/36 and index 5 with 1/36.
    const projectInfo& p = projects[std::min(pa, pb)];
    ClaudeSessionSpec spec;
    spec.sessionId = uuidFrom(rng);
    spec.cwd = p.cwd;
    spec.gitBranch = p.branch;
    spec.targetBytes = size;
    // Start times fall within 60 days after the epoch.
    spec.startUnixMs = epoch + static_cast<int64_t>(rng.pick(60ull * 86400 * 1000));
    // Each writer gets its own seed drawn from the corpus Rng, so the whole tree still follows
    // from options.seed.
    spec.seed = rng.next();
    const std::string dir = root + "/claude/projects/" + encodeProjectDir(p.cwd);
    const std::string path = dir + "/" + spec.sessionId + ".jsonl";
    FileSink fs;
    if (!openForWrite(path, &fs, err)) return false;
    std::vector<SubagentSpec> subs = GenerateClaudeSession(spec, fs.sink());
    if (!closeFile(path, &fs, err)) return false;
    ++stats->claudeSessions;
    note(fs.bytes);
    claudeBytes += fs.bytes;
    // Subagents are written only after the parent file closes; once the budget is met, the
    // session's remaining subagents are dropped.
    for (const SubagentSpec& sub : subs) {
      if (claudeBytes >= claudeBudget) break;
      const std::string subPath = dir + "/" + spec.sessionId + "/subagents/agent-" + sub.agentId + ".jsonl";
      FileSink ss;
      if (!openForWrite(subPath, &ss, err)) return false;
      GenerateClaudeSubagent(sub, ss.sink());
      if (!closeFile(subPath, &ss, err)) return false;
      ++stats->subagentFiles;
      note(ss.bytes);
      claudeBytes += ss.bytes;
    }
  }

  // Codex rollouts, under a session-meta line naming their own session.
  size_t codexBytes = 0;
  while (codexBudget > codexBytes + (8 << 10)) {
    const size_t left = codexBudget - codexBytes;
    // 70% of rollouts are 6 to 150 KiB and the rest 150 KiB to 4 MiB. Projects are picked
    // uniformly here, unlike sessions.
    size_t size = rng.chance(70) ? rng.logUniform(6 << 10, 150 << 10) : rng.logUniform(150 << 10, 4 << 20);
    size = std::min(size, left);
    const projectInfo& p = projects[rng.pick(projects.size())];
    const std::string id = uuidFrom(rng);
    const int64_t start = epoch + static_cast<int64_t>(rng.pick(60ull * 86400 * 1000));
    // A stamp such as 2025-01-01T10-00-00 supplies the year, month and day directories by
    // position.
    const std::string stamp = formatTime(start, true);
    const std::string path = root + "/codex/sessions/" + stamp.substr(0, 4) + "/" + stamp.substr(5, 2) + "/" +
                             stamp.substr(8, 2) + "/rollout-" + stamp + "-" + id + ".jsonl";
    std::string body = GenerateCodexRollout(size, rng.next());
    // The generator's own first line is dropped, and the meta built below, naming this rollout's
    // id and project, takes its place.
    size_t firstLineEnd = body.find('\n');
    std::string meta = R"({"timestamp":")" + formatTime(start) + R"(","type":"session_meta","payload":{"id":")" + id +
                       R"(","timestamp":")" + formatTime(start) + R"(","cwd":)" + jsonString(p.cwd) +
                       R"(,"originator":"codex_cli_rs","cli_version":"0.40.0","instructions":null,)"
                       R"("git":{"commit_hash":"4f2a9c1","branch":)" +
                       jsonString(p.branch) + R"(,"repository_url":"git@github.com:dev/app.git"}}})" + "\n";
    FileSink fs;
    if (!openForWrite(path, &fs, err)) return false;
    fs.sink()(meta);
    // A body with no newline leaves only the meta line.
    if (firstLineEnd != std::string::npos) fs.sink()(std::string_view(body).substr(firstLineEnd + 1));
    if (!closeFile(path, &fs, err)) return false;
    ++stats->codexSessions;
    note(fs.bytes);
    codexBytes += fs.bytes;
  }
  return true;
}

// Writes tiny one-line files for discovery benchmarks. The fixed seed 7 gives the same names on
// every run.
bool WriteClaudeDiscoveryTree(const std::string& root, size_t files, int projects, std::string* err) {
  Rng rng(7);
  const std::vector<projectInfo> infos = makeProjects(std::max(1, projects));
  for (size_t i = 0; i < files;) {
    // Files go round-robin across projects.
    const projectInfo& p = infos[i % infos.size()];
    const std::string dir = root + "/" + encodeProjectDir(p.cwd);
    const std::string session = uuidFrom(rng);
    const std::string line = R"({"type":"user","uuid":"u","message":{"content":"hi"}})" "\n";
    if (!WriteFileText(dir + "/" + session + ".jsonl", line, err)) return false;
    ++i;
    // Every tenth file counted, if more are due, is a subagent file under the session just
    // written. For example files = 25 gives 23 sessions and 2 subagent files.
    if (i % 10 == 0 && i < files) {
      if (!WriteFileText(dir + "/" + session + "/subagents/agent-" + base62(rng, 8) + ".jsonl", line, err)) {
        return false;
      }
      ++i;
    }
  }
  return true;
}

}  // namespace quorlant::bench
