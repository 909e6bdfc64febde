// ParseGeminiSession throughput over a generated ~100 MB set of Gemini CLI
// chats, beside the Claude Code parser on a ~100 MB transcript of the same
// machine, and the floor of reading and validating the chats alone.
//
//   BM_ParseGeminiSession     100 chats of about 1 MB each (pretty-printed
//                             as Gemini writes them: prompts, thoughts,
//                             replies, read and shell calls with outputs)
//   BM_ReadGeminiDocuments    the same files read whole and validated
//   BM_ParseClaudeSession     one linear 100 MB Claude Code transcript
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "corpus.h"
#include "parser/claude_parser.h"
#include "parser/fs.h"
#include "parser/gemini_parser.h"
#include "util/json_path.h"

namespace {

namespace qb = quorlant::bench;
namespace qp = quorlant::parser;
using nlohmann::ordered_json;

constexpr int kChats = 100;
// 880 << 10 is 901,120 bytes; GenerateChat counts only the generated text plus 600 bytes a turn,
// and stops after the turn that crosses this, so each chat ends slightly over.
constexpr size_t kChatBytes = 880 << 10;  // of text; the JSON around it makes ~1 MB

// Joins n vocabulary words; about one separator in twelve is a newline. The separator is drawn
// before its word, and n ≤ 0 gives an empty string.
std::string Words(qb::XorShift& rng, const std::vector<std::string>& vocab, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += (rng.Next() % 12 == 0) ? "\n" : " ";
    out += vocab[rng.Next() % vocab.size()];
  }
  return out;
}

// Maps a second count to a time stamp: hour 10 + second/3600 % 12, and milliseconds second·37 %
// 1000. For 3725: hour 11, minute 2, second 5, 137825 % 1000 = 825, so T11:02:05.825Z.
std::string Stamp(int64_t second) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-09-20T%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(10 + second / 3600 % 12), static_cast<long long>(second / 60 % 60),
                static_cast<long long>(second % 60), static_cast<long long>(second * 37 % 1000));
  return buf;
}

// One chat of about kChatBytes: turns of a prompt and a reply with thoughts,
// tokens and one or two tool calls whose outputs vary from a line to pages.
std::string GenerateChat(int index, qb::XorShift& rng, const std::vector<std::string>& vocab) {
  ordered_json messages = ordered_json::array();
  size_t bytes = 0;
  int64_t t = 0;
  // Each turn advances t by two, one for the prompt and one for the reply; tool calls use the
  // reply's stamp, and the thought uses the next prompt's stamp.
  for (int turn = 0; bytes < kChatBytes; ++turn) {
    std::string prompt = Words(rng, vocab, 10 + static_cast<int>(rng.Next() % 60));
    bytes += prompt.size();
    messages.push_back({{"id", "u" + std::to_string(turn)},
                        {"timestamp", Stamp(t++)},
                        {"type", "user"},
                        {"content", std::move(prompt)}});
    ordered_json calls = ordered_json::array();
    // One or two calls a turn; about one call in three is a shell call and the rest are file
    // reads.
    const int nCalls = 1 + static_cast<int>(rng.Next() % 2);
    for (int c = 0; c < nCalls; ++c) {
      const std::string id = "call-" + std::to_string(turn) + "-" + std::to_string(c);
      const bool shell = rng.Next() % 3 == 0;
      // One output in eight draws up to 2999 extra words instead of up to 299, giving outputs from
      // 5 to 3004 words.
      std::string output = Words(rng, vocab, 5 + static_cast<int>(rng.Next() % (rng.Next() % 8 == 0 ? 3000 : 300)));
      bytes += output.size();
      const std::string& word = vocab[rng.Next() % vocab.size()];
      ordered_json args = shell ? ordered_json{{"command", "go test ./pkg/" + word}}
                                : ordered_json{{"file_path", "/home/dev/app/" + word + ".go"}};
      const std::string name = shell ? "run_shell_command" : "read_file";
      // The result repeats the call's id and name inside a functionResponse holding the output.
      calls.push_back({{"id", id},
                       {"name", name},
                       {"args", std::move(args)},
                       {"result", ordered_json::array({{{"functionResponse",
                                                         {{"id", id},
                                                          {"name", name},
                                                          {"response", {{"output", std::move(output)}}}}}}})},
                       {"status", "success"},
                       {"timestamp", Stamp(t)},
                       {"displayName", shell ? "Shell" : "ReadFile"},
                       {"description", ""},
                       {"renderOutputAsMarkdown", !shell}});
    }
    std::string reply = Words(rng, vocab, 20 + static_cast<int>(rng.Next() % 200));
    std::string thought = Words(rng, vocab, 10 + static_cast<int>(rng.Next() % 40));
    // The 600 bytes stand in for the JSON that surrounds a turn in the bytes counted against
    // kChatBytes.
    bytes += reply.size() + thought.size() + 600;
    const int64_t input = 2000 + static_cast<int64_t>(rng.Next() % 50000);
    messages.push_back({{"id", "g" + std::to_string(turn)},
                        {"timestamp", Stamp(t++)},
                        {"type", "gemini"},
                        {"content", std::move(reply)},
                        {"thoughts", ordered_json::array({{{"subject", "Planning"},
                                                           {"description", std::move(thought)},
                                                           {"timestamp", Stamp(t)}}})},
                        {"tokens", {{"input", input}, {"output", 300}, {"cached", input / 2},
                                    {"thoughts", 120}, {"tool", 0}, {"total", input + 420}}},
                        {"model", "gemini-2.5-pro"},
                        {"toolCalls", std::move(calls)}});
  }
  // Adding index to a fixed 12-digit base gives each chat a distinct 12-digit tail in its
  // sessionId.
  ordered_json doc = {{"sessionId", "0199a2b3-0000-4000-8000-" + std::to_string(100000000000 + index)},
                      {"projectHash", "ebd7e0a55d993bf46205e526d7c73ff5d8092a8dc45348bb6fab0b582aaffa89"},
                      {"startTime", Stamp(0)},
                      {"lastUpdated", Stamp(t)},
                      {"messages", std::move(messages)}};
  // dump(2) pretty-prints with two-space indentation, which is much of the gap between the text
  // bytes and the ~1 MB file.
  return doc.dump(2);
}

void mustWrite(const std::string& path, std::string_view text) {
  std::string err;
  if (!qb::WriteFileText(path, text, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::exit(1);
  }
}

// The chats and the transcript, written once per process.
struct Corpus {
  // The directory is created when this member is initialized, before the constructor body writes
  // into it.
  std::string dir = qb::MakeTempDir("quorlant-gemini-bench");
  std::vector<std::string> chats;
  int64_t chatBytes = 0;
  std::string claude;
  int64_t claudeBytes = 0;

  Corpus() {
    // One generator serves the vocabulary and then every chat in order, so the chats differ from
    // each other and the set is the same each run.
    qb::XorShift rng;
    const std::vector<std::string> vocab = qb::RandomWords(rng, 5000);
    for (int i = 0; i < kChats; ++i) {
      std::string text = GenerateChat(i, rng, vocab);
      chatBytes += static_cast<int64_t>(text.size());
      chats.push_back(dir + "/session-" + std::to_string(i) + ".json");
      mustWrite(chats.back(), text);
    }
    qb::ClaudeSessionSpec spec;
    spec.sessionId = "linear";
    // The transcript is sized to the total of the chat files, so the two parsers read comparable
    // byte counts.
    spec.targetBytes = static_cast<size_t>(chatBytes);
    spec.rewinds = false;
    spec.seed = 42;
    std::string text = qb::GenerateClaudeSession(spec);
    claudeBytes = static_cast<int64_t>(text.size());
    claude = dir + "/linear.jsonl";
    mustWrite(claude, text);
  }
  ~Corpus() {
    // Removal errors go to ec and are ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Corpus& corpus() {
  // Built on the first call, which each benchmark makes before its timed loop, so generating the
  // corpus is never measured.
  static Corpus c;
  return c;
}

void BM_ParseGeminiSession(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t messages = 0;
  for (auto _ : state) {
    // Reset each iteration, so the counter reports messages in one pass over all chats.
    messages = 0;
    for (const std::string& path : c.chats) {
      auto r = qp::ParseGeminiSession(path, "bench", "host");
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      messages += r->Messages.size();
      benchmark::DoNotOptimize(r);
    }
  }
  // Bytes per iteration are the whole set of chats, so the reported rate is parse throughput over
  // the raw JSON.
  state.SetBytesProcessed(state.iterations() * c.chatBytes);
  state.counters["set_MB"] = static_cast<double>(c.chatBytes) / (1 << 20);
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_ParseGeminiSession)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadGeminiDocuments(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string text;
  for (auto _ : state) {
    for (const std::string& path : c.chats) {
      // A nonzero result from ReadRegularFile or text that is not valid JSON skips the benchmark;
      // no parse tree is built, which is what makes this the floor for the parser.
      if (qp::ReadRegularFile(path, &text) || !quorlant::util::JsonValid(text)) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * c.chatBytes);
}
BENCHMARK(BM_ReadGeminiDocuments)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ParseClaudeSession(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t messages = 0;
  for (auto _ : state) {
    auto r = qp::ParseClaudeSession(c.claude, "bench", "host");
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    messages = 0;
    // The parser returns a collection of sessions, so messages are summed over all of them.
    for (const auto& s : *r) messages += s.Messages.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * c.claudeBytes);
  state.counters["file_MB"] = static_cast<double>(c.claudeBytes) / (1 << 20);
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_ParseClaudeSession)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
