// Parse throughput of iFlow and Cursor transcripts beside the Claude Code
// parser, each over a generated set of about 100 MB:
//
//   ParseIflowSession         20 iFlow sessions of 5 MB: prompts, answers
//                             written as bursts of 2 to 4 lines that are
//                             merged, tool results of mixed sizes.
//   ParseClaudeSession/iflow  the Claude Code parser over the same files
//                             (their lines have its shape), as the reference.
//   ParseClaudeSession/claude the Claude Code parser over 20 of its own
//                             transcripts of 5 MB.
//   ParseCursorSession        12 transcripts of 8 MB, as text and as JSON
//                             Lines (the parser reads at most 10 MiB a file).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_util.h"
#include "corpus.h"
#include "parser/claude_parser.h"
#include "parser/cursor_parser.h"
#include "parser/iflow_parser.h"

namespace {

using nlohmann::json;
namespace qb = quorlant::bench;
namespace qp = quorlant::parser;

// Each iFlow and Claude set is 20 files of 5 MiB (5u << 20 = 5,242,880 bytes), so about 100 MiB in
// all. Each Cursor set is 12 files of 8 MiB, so 96 MiB.
constexpr size_t kSetFiles = 20;
constexpr size_t kFileBytes = 5u << 20;
constexpr size_t kCursorFiles = 12;
constexpr size_t kCursorFileBytes = 8u << 20;

// Random prose from a fixed vocabulary.
class Prose {
 public:
  // words_ is built from rng_, which works only because rng_ is declared first and so is
  // constructed first; reordering the two fields would hand RandomWords an unconstructed
  // generator.
  Prose() : words_(qb::RandomWords(rng_, 2000)) {}
  std::string Words(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      // About one separator in twelve is a newline, so prose carries line breaks: escaped inside
      // JSON lines, raw inside the text Cursor transcripts.
      if (i > 0) out += (rng_.Next() % 12 == 0) ? "\n" : " ";
      out += words_[rng_.Next() % words_.size()];
    }
    return out;
  }
  // Returns a value in [0, n); n must be nonzero, since the modulo would divide by zero.
  size_t Below(size_t n) { return static_cast<size_t>(rng_.Next() % n); }

 private:
  qb::XorShift rng_;
  std::vector<std::string> words_;
};

// Turns a millisecond offset into a timestamp whose day field cycles through 1..28. For example,
// ms = 90061500 gives s = 90061, day 1 + 1 = 02, hour 25 % 24 = 01, minute 1501 % 60 = 01, second
// 01, and fraction 500.
std::string stamp(int64_t ms) {
  const int64_t s = ms / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2025-09-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(1 + s / 86400 % 28), static_cast<long long>(s / 3600 % 24),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                static_cast<long long>(ms % 1000));
  return buf;
}

// One iFlow session of about `bytes`: each turn is a prompt, an answer
// written as a burst (thinking, tool calls repeated as they accumulate,
// text), the tool result, and a closing answer.
std::string iflowSession(const std::string& id, size_t bytes, Prose& p) {
  std::string out;
  int64_t ms = 0;
  int seq = 0;
  std::string last;
  // Appends one JSON line and returns its uuid, so callers can chain parentUuid. seq runs over the
  // whole session, so every uuid in a file is distinct. An empty parent becomes null, which
  // happens only for the first prompt, because last starts empty.
  auto line = [&](const std::string& type, const std::string& parent, const json& content) {
    const std::string uuid = id + "-" + std::to_string(++seq);
    json j = {{"type", type},
              {"uuid", uuid},
              {"parentUuid", parent.empty() ? json(nullptr) : json(parent)},
              {"sessionId", "session-" + id},
              {"cwd", "/home/dev/work/app"},
              {"gitBranch", "main"},
              {"timestamp", stamp(ms)},
              {"message", {{"role", type}, {"content", content}}}};
    out += j.dump() + "\n";
    return uuid;
  };
  // Size is checked only before each turn, so a file overshoots `bytes` by up to one turn.
  while (out.size() < bytes) {
    ms += 20000;
    // Each prompt's parent is the closing answer of the turn before.
    const std::string prompt = line("user", last, p.Words(10 + p.Below(60)));
    // Each line of the burst brings one tool call and repeats the one
    // before it; the first thinks, the last closes with text.
    const size_t parts = 2 + p.Below(3);
    std::string answer;
    json previous;
    json results = json::array();
    for (size_t k = 0; k < parts; ++k) {
      ms += 150;
      json blocks = json::array();
      if (k == 0) blocks.push_back({{"type", "thinking"}, {"thinking", p.Words(20 + p.Below(80))}});
      if (!previous.is_null()) blocks.push_back(previous);
      previous = {{"type", "tool_use"},
                  {"id", "call-" + std::to_string(seq) + "-" + std::to_string(k)},
                  {"name", k % 2 == 0 ? "Bash" : "Read"},
                  {"input", {{"command", p.Words(4)}, {"file_path", "/home/dev/work/app/" + p.Words(1)}}}};
      blocks.push_back(previous);
      if (k + 1 == parts) blocks.push_back({{"type", "text"}, {"text", p.Words(30 + p.Below(120))}});
      answer = line("assistant", prompt, blocks);
      // One result per new call. About one in ten has 20 plus up to 3999 words; the rest have 20
      // plus up to 199.
      results.push_back({{"type", "tool_result"},
                         {"tool_use_id", previous["id"]},
                         {"content", p.Words(20 + p.Below(p.Below(10) == 0 ? 4000 : 200))}});
    }
    ms += 2000;
    // A single user line carries every result of the burst and hangs off its last line.
    const std::string result = line("user", answer, results);
    ms += 3000;
    // Saved so the next prompt chains to this closing answer.
    last = line("assistant", result, json::array({{{"type", "text"}, {"text", p.Words(40 + p.Below(150))}}}));
  }
  return out;
}

// A Cursor transcript of about `bytes`, as text role blocks or JSON Lines.
std::string cursorTranscript(size_t bytes, bool jsonl, Prose& p) {
  std::string out;
  while (out.size() < bytes) {
    const std::string prompt = p.Words(10 + p.Below(60));
    const std::string answer = p.Words(40 + p.Below(200));
    const std::string command = p.Words(4);
    const std::string result = p.Words(20 + p.Below(p.Below(10) == 0 ? 3000 : 150));
    if (jsonl) {
      out += json({{"role", "user"},
                   {"message", {{"content", json::array({{{"type", "text"}, {"text", "<user_query>\n" + prompt + "\n</user_query>"}}})}}}})
                 .dump() + "\n";
      // The tool_use id uses out.size() after the user line has been appended; out grows every
      // turn, so the ids are distinct within a file.
      out += json({{"role", "assistant"},
                   {"message",
                    {{"content", json::array({{{"type", "text"}, {"text", answer}},
                                              {{"type", "tool_use"}, {"id", "c" + std::to_string(out.size())},
                                               {"name", "Shell"}, {"input", {{"command", command}}}}})}}}})
                 .dump() + "\n";
      // The tool result is an assistant line whose content is a plain string, not a block array.
      out += json({{"role", "assistant"}, {"message", {{"content", result}}}}).dump() + "\n";
    } else {
      // Role headers on their own lines, blank lines between sections, and thinking, tool-call and
      // tool-result bodies indented by two spaces.
      out += "user:\n<user_query>\n" + prompt + "\n</user_query>\n\nassistant:\n[Thinking] planning\n  " +
             p.Words(30) + "\n" + answer + "\n[Tool call] Shell\n  command: " + command +
             "\n[Tool result] Shell\n  " + result + "\n\n" + p.Words(20) + "\n\n";
    }
  }
  return out;
}

struct FileSet {
  std::vector<std::string> paths;
  int64_t bytes = 0;
};

// Calls make(i) for i = 0..files-1 in order. Sizes are summed from the generated text, not read
// back from disk. Any write failure ends the process, because no benchmark can run without its
// files.
FileSet writeSet(const std::string& dir, size_t files, const std::string& ext,
                 const std::function<std::string(size_t)>& make) {
  FileSet set;
  std::string err;
  for (size_t i = 0; i < files; ++i) {
    const std::string path = dir + "/session-s" + std::to_string(i) + ext;
    const std::string text = make(i);
    if (!qb::WriteFileText(path, text, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
    set.paths.push_back(path);
    set.bytes += static_cast<int64_t>(text.size());
  }
  return set;
}

// The function-local static creates the temporary directory once, on first use; main removes it
// after all runs.
const std::string& tmp() {
  static const std::string dir = qb::MakeTempDir("quorlant-iflow-cursor-bench");
  return dir;
}

const FileSet& iflowSet() {
  static const FileSet set = [] {
    Prose p;
    // The directory name is the lines' cwd with each slash turned into a dash. The one Prose is
    // shared across files, so each file gets different text.
    return writeSet(tmp() + "/iflow/-home-dev-work-app", kSetFiles, ".jsonl",
                    [&p](size_t i) { return iflowSession("s" + std::to_string(i), kFileBytes, p); });
  }();
  return set;
}

const FileSet& claudeSet() {
  static const FileSet set = writeSet(tmp() + "/claude", kSetFiles, ".jsonl", [](size_t i) {
    qb::ClaudeSessionSpec spec;
    spec.sessionId = "s" + std::to_string(i);
    spec.targetBytes = kFileBytes;
    // Each file gets its own seed.
    spec.seed = 100 + i;
    return qb::GenerateClaudeSession(spec);
  });
  return set;
}

const FileSet& cursorSet(bool jsonl) {
  // Both statics are reached on every call, so the first call of either variant writes both sets.
  static const FileSet text = [] {
    Prose p;
    return writeSet(tmp() + "/cursor-text", kCursorFiles, ".txt",
                    [&p](size_t) { return cursorTranscript(kCursorFileBytes, false, p); });
  }();
  static const FileSet lines = [] {
    Prose p;
    return writeSet(tmp() + "/cursor-jsonl", kCursorFiles, ".jsonl",
                    [&p](size_t) { return cursorTranscript(kCursorFileBytes, true, p); });
  }();
  return jsonl ? lines : text;
}

// Parses every file of the set per iteration; counts the messages of one pass.
template <typename Parse>
void runSet(benchmark::State& state, const FileSet& set, Parse parse) {
  size_t messages = 0;
  for (auto _ : state) {
    // Reset each iteration so the counter reports the messages of one pass over the set, not a
    // total across iterations.
    messages = 0;
    for (const std::string& path : set.paths) {
      const size_t n = parse(path);
      // Zero messages is treated as a parse failure. The run stops there, and no throughput
      // counters are set.
      if (n == 0) {
        state.SkipWithError(("no messages from " + path).c_str());
        return;
      }
      messages += n;
    }
  }
  // Throughput is iterations × set bytes, for example 3 × about 100 MiB.
  state.SetBytesProcessed(state.iterations() * set.bytes);
  state.counters["set_MB"] = static_cast<double>(set.bytes) / (1 << 20);
  state.counters["messages"] = static_cast<double>(messages);
}

size_t claudeMessages(const std::string& path) {
  auto r = qp::ParseClaudeSession(path, "bench", "host");
  if (!r.ok()) return 0;
  size_t n = 0;
  // The Claude parser returns a list of sessions; all of their messages are counted.
  for (const auto& s : *r) n += s.Messages.size();
  return n;
}

void BM_ParseIflowSession(benchmark::State& state) {
  runSet(state, iflowSet(), [](const std::string& path) -> size_t {
    auto r = qp::ParseIflowSession(path, "bench", "host");
    // Only the first session the iFlow parser returns is counted.
    return r.ok() ? r->front().Messages.size() : 0;
  });
}
// Fixed at 3 iterations, because each iteration parses about 100 MiB.
BENCHMARK(BM_ParseIflowSession)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseClaudeSession_IflowSet(benchmark::State& state) { runSet(state, iflowSet(), claudeMessages); }
BENCHMARK(BM_ParseClaudeSession_IflowSet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseClaudeSession_ClaudeSet(benchmark::State& state) { runSet(state, claudeSet(), claudeMessages); }
BENCHMARK(BM_ParseClaudeSession_ClaudeSet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseCursorSession(benchmark::State& state) {
  // Argument 1 selects the JSON Lines set, and 0 selects the text set.
  runSet(state, cursorSet(state.range(0) == 1), [](const std::string& path) -> size_t {
    auto r = qp::ParseCursorSession(path, "bench", "host");
    // The result holds an optional session; an empty one counts as zero messages and so fails the
    // run.
    return r.ok() && r->has_value() ? (*r)->Messages.size() : 0;
  });
}
BENCHMARK(BM_ParseCursorSession)->ArgName("jsonl")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // If no benchmark ran, tmp() creates the directory here only to remove it. Removal errors are
  // ignored through ec.
  std::filesystem::remove_all(tmp(), ec);
  return 0;
}
