// Whole-file parse throughput of the Copilot CLI, Kimi and Pi parsers on a
// generated session of about 100 MB each, beside the Claude Code parser on a
// transcript of the same size, and beside the floor every JSON-lines parser
// pays: splitting the file into lines and validating each as JSON.
//
//   BM_ParseAgentSession/<agent>   MB/s of one whole parse
//   BM_ReadAndValidateLines/<agent>  MB/s of the shared line reader alone
//
// The sessions are written once per process into a temporary folder: many
// rounds of a prompt, reasoning, tool calls with results of very different
// sizes and an answer, in each agent's own event format.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "corpus.h"
#include "parser/claude_parser.h"
#include "parser/copilot_parser.h"
#include "parser/jsonl.h"
#include "parser/kimi_parser.h"
#include "parser/pi_parser.h"
#include "util/time.h"

namespace {

namespace qb = quorlant::bench;
namespace qp = quorlant::parser;

// Target size of each generated session: 100 << 20 = 104,857,600 bytes. The local generators keep
// adding whole rounds until their text reaches this, so a file ends up at most one round larger.
constexpr size_t kSessionBytes = 100u << 20;

// Text of lowercase words, written as the inside of a JSON string: line
// breaks as "\n" escapes, nothing else to escape.
class Words {
 public:
  // rng_ is declared before vocabulary_, so it is constructed first and the vocabulary is drawn
  // from it. Reordering the two members would draw from a generator not yet constructed.
  Words() : vocabulary_(qb::RandomWords(rng_, 4000)) {}
  std::string Text(size_t minWords, size_t maxWords) {
    // The word count is uniform over minWords..maxWords inclusive. Text(10, 120) takes 10 + r %
    // 111, which gives 10 to 120 words. maxWords must not be below minWords.
    const size_t n = minWords + rng_.Next() % (maxWords - minWords + 1);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      // About one separator in twelve is the two-character escape backslash-n and the rest are
      // spaces. The text stays valid inside a JSON string while still holding line breaks.
      if (i > 0) out += (rng_.Next() % 12 == 0) ? "\\n" : " ";
      out += vocabulary_[rng_.Next() % vocabulary_.size()];
    }
    return out;
  }
  // A tool result: mostly short, now and then tens of kilobytes.
  std::string Result() { return rng_.Next() % 10 == 0 ? Text(2000, 8000) : Text(20, 400); }
  // Hands out the same generator's stream, so call counts and tool picks are interleaved with the
  // words drawn for text.
  uint64_t Next() { return rng_.Next(); }

 private:
  qb::XorShift rng_;
  std::vector<std::string> vocabulary_;
};

// The time text of a second after 2025-10-01T10:00:00Z.
std::string Stamp(int64_t second) {
  return quorlant::util::Time::FromUnix(1759312800 + second).FormatRFC3339Millis();
}

const char* const kTools[] = {"bash", "view", "edit", "grep"};

std::string CopilotSession() {
  Words w;
  // The header line carries id e0, which the first event's parentId points back to.
  std::string out = R"({"type":"session.start","data":{"sessionId":"bench-copilot","context":{"cwd":"/nonexistent/work/app","branch":"main"}},"id":"e0","timestamp":")" +
                    Stamp(0) + "\"}\n";
  int64_t t = 0;
  // The size test runs only between rounds, so every round is written whole.
  for (int round = 0; out.size() < kSessionBytes; ++round) {
    // Each event takes the next t as both its id (e<t>) and its timestamp offset in seconds. It
    // names e<t-1> as parent, chaining every event to the one written just before it.
    auto event = [&](const std::string& type, const std::string& data) {
      ++t;
      out += R"({"type":")" + type + R"(","data":)" + data + R"(,"id":"e)" + std::to_string(t) + R"(","timestamp":")" +
             Stamp(t) + R"(","parentId":"e)" + std::to_string(t - 1) + "\"}\n";
    };
    event("user.message", R"({"content":")" + w.Text(10, 120) + R"(","attachments":[]})");
    event("assistant.turn_start", R"({"turnId":")" + std::to_string(round) + "\"}");
    // One to three tool calls per round.
    const int calls = 1 + static_cast<int>(w.Next() % 3);
    std::string requests;
    for (int c = 0; c < calls; ++c) {
      if (c > 0) requests += ",";
      // Ids call-<round>-<c> are unique across the file. They are rebuilt at the execution events
      // below, so starts and completions match their requests.
      requests += R"({"toolCallId":"call-)" + std::to_string(round) + "-" + std::to_string(c) + R"(","name":")" +
                  kTools[w.Next() % 4] + R"(","arguments":{"command":")" + w.Text(3, 12) + R"("},"type":"function"})";
    }
    // The first assistant message has empty content and carries the reasoning and the tool
    // requests. The answer follows in a second message with no requests.
    event("assistant.message",
          R"({"content":"","reasoningText":")" + w.Text(20, 80) + R"(","toolRequests":[)" + requests + "]}");
    for (int c = 0; c < calls; ++c) {
      const std::string id = "call-" + std::to_string(round) + "-" + std::to_string(c);
      event("tool.execution_start", R"({"toolCallId":")" + id + "\"}");
      event("tool.execution_complete",
            R"({"toolCallId":")" + id + R"(","success":true,"result":{"content":")" + w.Result() + "\"}}");
    }
    event("assistant.message", R"({"content":")" + w.Text(20, 300) + R"(","toolRequests":[]})");
    event("assistant.turn_end", R"({"turnId":")" + std::to_string(round) + "\"}");
  }
  return out;
}

std::string KimiSession() {
  Words w;
  // The adjacent string literals join, so the metadata line ends in a newline like every other
  // line.
  std::string out = R"({"type":"metadata","protocol_version":"1.1"})" "\n";
  // Kimi lines carry a numeric Unix time in seconds. Each line adds one and prints it with a .25
  // fraction.
  int64_t t = 1759312800;
  for (int round = 0; out.size() < kSessionBytes; ++round) {
    auto line = [&](const std::string& type, const std::string& payload) {
      ++t;
      out += R"({"timestamp":)" + std::to_string(t) + R"(.25,"message":{"type":")" + type + R"(","payload":)" + payload +
             "}}\n";
    };
    line("TurnBegin", R"({"user_input":[{"type":"text","text":")" + w.Text(10, 120) + R"("}]})");
    line("StepBegin", R"({"n":1})");
    line("ContentPart", R"({"type":"think","think":")" + w.Text(20, 80) + "\"}");
    line("ContentPart", R"({"type":"text","text":")" + w.Text(10, 60) + "\"}");
    const int calls = 1 + static_cast<int>(w.Next() % 3);
    for (int c = 0; c < calls; ++c) {
      const std::string id = "call_" + std::to_string(round) + "_" + std::to_string(c);
      // The arguments are a JSON object encoded as a string, hence the escaped quotes inside the
      // raw literal.
      line("ToolCall", R"({"type":"function","id":")" + id +
                           R"(","function":{"name":"Bash","arguments":"{\"command\":\")" + w.Text(3, 12) +
                           R"(\",\"description\":\"run\"}"}})");
      line("ToolResult", R"({"tool_call_id":")" + id + R"(","return_value":{"is_error":false,"output":")" + w.Result() +
                             R"(","message":"","display":[]}})");
    }
    line("ContentPart", R"({"type":"text","text":")" + w.Text(20, 300) + "\"}");
    line("StatusUpdate", R"({"token_usage":{"input_other":1200,"output":300},"context_tokens":)" +
                             std::to_string(1000 + round) + "}");
    line("TurnEnd", "{}");
  }
  return out;
}

std::string PiSession() {
  Words w;
  std::string out = R"({"type":"session","version":3,"id":"bench-pi","timestamp":")" + Stamp(0) +
                    R"(","cwd":"/nonexistent/work/app"})" "\n";
  int64_t t = 0;
  for (int round = 0; out.size() < kSessionBytes; ++round) {
    // Same id chain as the Copilot events: entry e<t> has parent e<t-1>, one second apart.
    auto entry = [&](const std::string& message) {
      ++t;
      out += R"({"type":"message","id":"e)" + std::to_string(t) + R"(","parentId":"e)" + std::to_string(t - 1) +
             R"(","timestamp":")" + Stamp(t) + R"(","message":)" + message + "}\n";
    };
    entry(R"({"role":"user","content":[{"type":"text","text":")" + w.Text(10, 120) + R"("}]})");
    const int calls = 1 + static_cast<int>(w.Next() % 3);
    // Assistant blocks come in order: thinking, text, then one toolCall per call. Each call is
    // prefixed with a comma so the list stays valid JSON.
    std::string blocks = R"({"type":"thinking","thinking":")" + w.Text(20, 80) + R"("},{"type":"text","text":")" +
                         w.Text(10, 60) + "\"}";
    for (int c = 0; c < calls; ++c) {
      blocks += R"(,{"type":"toolCall","id":"tc)" + std::to_string(round) + "-" + std::to_string(c) +
                R"(","name":")" + kTools[w.Next() % 4] + R"(","arguments":{"command":")" + w.Text(3, 12) +
                R"(","agent__intent":")" + w.Text(2, 6) + "\"}}";
    }
    entry(R"({"role":"assistant","content":[)" + blocks +
          R"(],"usage":{"input":1200,"output":300},"stopReason":"toolUse"})");
    for (int c = 0; c < calls; ++c) {
      // Results match their calls through the ids tc<round>-<c>, one entry per call.
      entry(R"({"role":"toolResult","toolCallId":"tc)" + std::to_string(round) + "-" + std::to_string(c) +
            R"(","toolName":"bash","content":[{"type":"text","text":")" + w.Result() + R"("}],"isError":false})");
    }
    entry(R"({"role":"assistant","content":[{"type":"text","text":")" + w.Text(20, 300) + R"("}]})");
  }
  return out;
}

std::string ClaudeSession() {
  // The Claude transcript comes from the shared corpus generator, sized to the same target and
  // given a fixed seed.
  qb::ClaudeSessionSpec spec;
  spec.sessionId = "bench-claude";
  spec.targetBytes = kSessionBytes;
  spec.rewinds = false;
  spec.seed = 42;
  return qb::GenerateClaudeSession(spec);
}

struct Agent {
  const char* name;
  std::function<std::string()> generate;
  // Parses the file whole; the number of messages, or -1 on failure.
  std::function<int64_t(const std::string& path)> parse;
};

// Returns -1 when the call failed or returned no result; otherwise the message count of the one
// session parsed.
int64_t messagesOf(const quorlant::util::Result<std::optional<qp::ParseResult>>& r) {
  return r.ok() && r->has_value() ? static_cast<int64_t>((*r)->Messages.size()) : -1;
}

// The order fixes the benchmark arguments: 0 copilot, 1 kimi, 2 pi, 3 claude. Each parser returns
// its own shape, so each lambda folds it to a message count.
const std::vector<Agent>& Agents() {
  static const std::vector<Agent> agents = {
      {"copilot", CopilotSession, [](const std::string& p) { return messagesOf(qp::ParseCopilotSession(p, "host")); }},
      {"kimi", KimiSession, [](const std::string& p) { return messagesOf(qp::ParseKimiSession(p, "app", "host")); }},
      {"pi", PiSession,
       [](const std::string& p) -> int64_t {
         // Pi returns a single result without the optional layer, so messagesOf does not fit.
         auto r = qp::ParsePiSession(p, "", "host");
         return r.ok() ? static_cast<int64_t>(r->Messages.size()) : -1;
       }},
      {"claude", ClaudeSession,
       [](const std::string& p) -> int64_t {
         auto r = qp::ParseClaudeSession(p, "app", "host");
         if (!r.ok()) return -1;
         int64_t n = 0;
         // The Claude parser yields several sessions from one file, and their messages are summed.
         for (const qp::ParseResult& s : *r) n += static_cast<int64_t>(s.Messages.size());
         return n;
       }},
  };
  return agents;
}

// The folder of the session files, removed when the program ends.
struct TempFolder {
  // Created when the TempFolder is constructed, which is on the first sessionFile call.
  std::string path = qb::MakeTempDir("quorlant-agent-bench");
  ~TempFolder() {
    std::error_code ec;
    // Errors land in ec and are dropped, so a failed removal cannot throw from the destructor at
    // exit.
    std::filesystem::remove_all(path, ec);
  }
};

// The session file of agent `i`, written on first use.
const std::string& sessionFile(size_t i) {
  // A function-local static, so the folder exists from the first call and is removed at normal
  // exit, including after the std::exit below.
  static const TempFolder dir;
  static std::vector<std::string> paths(Agents().size());
  // An empty path marks a file not yet written. Both benchmarks call this ahead of their timing
  // loops, so generation is never timed.
  if (paths[i].empty()) {
    std::string path = dir.path + "/" + Agents()[i].name + ".jsonl";
    std::string err;
    // A failed write ends the whole process, since no benchmark can run without its file.
    if (!qb::WriteFileText(path, Agents()[i].generate(), &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
    paths[i] = std::move(path);
  }
  return paths[i];
}

void BM_ParseAgentSession(benchmark::State& state) {
  const size_t i = static_cast<size_t>(state.range(0));
  const std::string& path = sessionFile(i);
  // The size is read once from disk, and bytes processed is iterations times this. For example, 3
  // iterations of a 100 MiB file count 300 MiB.
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
  state.SetLabel(Agents()[i].name);
  int64_t messages = 0;
  for (auto _ : state) {
    // Only the message count of the last iteration is kept and reported.
    messages = Agents()[i].parse(path);
    if (messages < 0) {
      state.SkipWithError("parse failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MB"] = static_cast<double>(size) / (1 << 20);
  state.counters["messages"] = static_cast<double>(messages);
}

void BM_ReadAndValidateLines(benchmark::State& state) {
  const size_t i = static_cast<size_t>(state.range(0));
  const std::string& path = sessionFile(i);
  state.SetLabel(Agents()[i].name);
  for (auto _ : state) {
    size_t lines = 0;
    // The callback only counts lines, so the time measured is that of the shared reader alone.
    auto res = qp::readJSONLFrom(path, 0, [&](std::string&&) { ++lines; });
    if (!res.err.ok()) {
      state.SkipWithError("read failed");
      return;
    }
    // Keeps the count observable so the compiler cannot drop the counting.
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
}

// DenseRange(0, 3) registers arguments 0 to 3, one for each entry of Agents(), and each runs
// exactly three iterations.
BENCHMARK(BM_ParseAgentSession)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);
// Arguments 0 to 2 only: copilot, kimi and pi.
BENCHMARK(BM_ReadAndValidateLines)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
