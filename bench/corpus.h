// A synthetic but realistic corpus of agent transcripts for the benchmarks
// (parsing, sync, server, push) and the `quorlant_corpus` program.
//
// Everything is deterministic for a given seed: the same options always give
// byte-identical files.
//
// Claude Code transcripts have the shape real ones have: a summary line,
// file-history snapshots, user prompts (now and then a long paste, a slash
// command or a meta caveat), assistant entries written one content block per
// line (thinking with a signature, text, tool use) with token usage, tool
// results of very different sizes mirrored in "toolUseResult", Task calls
// with agent progress lines and a subagent transcript of their own, and
// occasional rewinds that leave side branches (forks). Codex rollouts come
// from GenerateCodexRollout (corpus_codex.h) under a session-meta line of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlant::bench {

// Receives generated text in order.
using TextSink = std::function<void(std::string_view)>;

struct ClaudeSessionSpec {
  std::string sessionId;                 // the transcript's file stem
  std::string cwd = "/Users/dev/code/app";
  std::string gitBranch = "main";
  size_t targetBytes = 1 << 20;          // the transcript ends after the turn that crosses it
  int64_t startUnixMs = 1735725600000;   // 2025-01-01T10:00:00Z
  uint64_t seed = 1;
  bool rewinds = true;                   // occasionally hang a prompt from an older entry
  bool subagents = true;                 // Task calls, agent progress, subagent transcripts
  size_t maxToolResultBytes = 256 << 10; // largest single tool result
};

// A subagent transcript started by a Task call of a session.
struct SubagentSpec {
  std::string agentId;       // the file is "agent-<agentId>.jsonl"
  std::string parentSession;
  std::string cwd;
  size_t targetBytes = 0;
  int64_t startUnixMs = 0;
  uint64_t seed = 0;
};

// Writes one Claude Code transcript to `sink`; returns the subagents its Task
// calls started (their transcripts are written by GenerateClaudeSubagent).
std::vector<SubagentSpec> GenerateClaudeSession(const ClaudeSessionSpec& spec, const TextSink& sink);
std::string GenerateClaudeSession(const ClaudeSessionSpec& spec);
void GenerateClaudeSubagent(const SubagentSpec& spec, const TextSink& sink);

// A transcript whose entries form a bushy tree: each entry hangs from the
// previous one or, often, from a random earlier one. Small contents; it
// stresses the tree walk rather than the content readers.
std::string GenerateClaudeBushyTree(size_t entries, uint64_t seed = 1);

// One user/assistant exchange of about `bytes` bytes that continues the
// chain after the entry `parentUuid` (for append benchmarks).
std::string GenerateClaudeAppend(const std::string& parentUuid, size_t bytes, uint64_t seed = 1);
// The uuid of the last user or assistant entry of a transcript text.
std::string LastEntryUuid(std::string_view transcript);

struct CorpusOptions {
  uint64_t seed = 1;
  size_t totalBytes = 100u << 20;  // about this many bytes of transcripts in all
  int projects = 6;
  double codexShare = 0.25;        // part of the bytes written as Codex rollouts
};

struct CorpusStats {
  size_t claudeSessions = 0;
  size_t subagentFiles = 0;
  size_t codexSessions = 0;
  uint64_t bytes = 0;
  size_t largestFile = 0;
};

// Writes the corpus under `root`:
//   <root>/claude/projects/<encoded cwd>/<session>.jsonl
//   <root>/claude/projects/<encoded cwd>/<session>/subagents/agent-<id>.jsonl
//   <root>/codex/sessions/YYYY/MM/DD/rollout-<stamp>-<uuid>.jsonl
// so that CLAUDE_PROJECTS_DIR=<root>/claude/projects and
// CODEX_SESSIONS_DIR=<root>/codex/sessions point at it. Session sizes follow
// a heavy-tailed spread (many short sessions, a few very long ones).
// False with *err set when a file cannot be written.
bool WriteCorpus(const std::string& root, const CorpusOptions& options, CorpusStats* stats,
                 std::string* err);

// Writes many small Claude Code transcripts (for discovery benchmarks):
// `files` files spread over `projects` project folders, every tenth session
// with a subagent file. False with *err set on failure.
bool WriteClaudeDiscoveryTree(const std::string& root, size_t files, int projects, std::string* err);

// Writes `text` to `path`, creating parent folders. False with *err set.
bool WriteFileText(const std::string& path, std::string_view text, std::string* err);

}  // namespace quorlant::bench
