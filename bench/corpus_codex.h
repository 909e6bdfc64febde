// Synthetic Codex rollouts for the benchmarks.
//
// The rollouts follow the shape real ones have: a session-meta line with the
// base instructions, then turns of a turn context, the user's message, the
// model's reasoning (opaque encrypted blobs), a run of function calls (shell
// commands, patches, file reads, stdin writes, now and then a subagent spawn
// and a wait with its notification) each followed by its output, event lines
// mirroring all of it, token counts, and an assistant answer. Contents are
// pseudo-random but deterministic for a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlant::bench {

// A JSON string literal of `s` (quotes and escapes), for writing transcript lines.
std::string jsonString(std::string_view s);

// A rollout of at least `targetBytes` bytes (it ends after the turn that
// crosses the target).
std::string GenerateCodexRollout(size_t targetBytes, uint64_t seed = 1);

// Writes GenerateCodexRollout(targetBytes, seed) to `path`; false on failure.
bool WriteCodexRollout(const std::string& path, size_t targetBytes, uint64_t seed = 1);

}  // namespace quorlant::bench
