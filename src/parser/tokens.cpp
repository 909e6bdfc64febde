/*
 * Decides whether token counts are present for a message or for a session. InferTokenPresence
 * merges explicit flags, non-zero counts and the names of a usage object's top-level keys. A
 * message uses it unless tokenPresenceKnown is set. A session's coverage ORs its own presence with
 * every message's presence.
 */
#include <string_view>

#include "parser/types.h"
#include "util/json_path.h"

namespace quorlant::parser {

namespace {

// Top-level usage keys that show a context count and an output count.
bool IsContextKey(std::string_view k) {
  return k == "input" || k == "cached" || k == "input_tokens" || k == "context_tokens" ||
         k == "cache_read_input_tokens" || k == "cache_creation_input_tokens";
}
bool IsOutputKey(std::string_view k) { return k == "output" || k == "output_tokens"; }

}  // namespace

TokenFlags InferTokenPresence(std::string_view usage, int64_t contextTokens,
                              int64_t outputTokens, bool hasContext, bool hasOutput) {
  TokenFlags f{.HasContext = hasContext || contextTokens != 0,
               .HasOutput = hasOutput || outputTokens != 0};
  // When usage is empty or not valid JSON, only the flags and counts decide the result.
  if (usage.empty() || !util::JsonValid(usage)) return f;
  util::JsonValue obj = util::JsonValue::Of(usage);
  obj.ForEachMember([&](std::string_view rawKey, util::JsonValue) {
    // Keys with escapes are decoded so that "output\u005ftokens" still counts.
    std::string decoded;
    std::string_view key = rawKey;
    // Only keys that hold a backslash are decoded, so plain keys are compared in place without a
    // copy.
    if (rawKey.find('\\') != std::string_view::npos) {
      decoded = util::DecodeJsonString(rawKey);
      key = decoded;
    }
    if (IsContextKey(key)) f.HasContext = true;
    if (IsOutputKey(key)) f.HasOutput = true;
    return true;
  });
  return f;
}

TokenFlags ParsedMessage::TokenPresence() const {
  if (tokenPresenceKnown) {
    return {.HasContext = HasContextTokens, .HasOutput = HasOutputTokens};
  }
  return InferTokenPresence(TokenUsage, ContextTokens, OutputTokens, HasContextTokens,
                            HasOutputTokens);
}

TokenFlags ParsedSession::AggregateTokenPresence() const {
  if (aggregateTokenPresenceKnown) {
    return {.HasContext = HasPeakContextTokens, .HasOutput = HasTotalOutputTokens};
  }
  // Unlike the message rule, a negative aggregate count sets no flag here. For example,
  // PeakContextTokens of -1 leaves HasContext false unless the flag itself is set.
  return {.HasContext = HasPeakContextTokens || PeakContextTokens > 0,
          .HasOutput = HasTotalOutputTokens || TotalOutputTokens > 0};
}

TokenFlags ParsedSession::TokenCoverage(const std::vector<ParsedMessage>& messages) const {
  TokenFlags f = AggregateTokenPresence();
  // With an empty message list, the result is just the session's own presence.
  for (const ParsedMessage& m : messages) {
    TokenFlags p = m.TokenPresence();
    f.HasContext = f.HasContext || p.HasContext;
    f.HasOutput = f.HasOutput || p.HasOutput;
  }
  return f;
}

}  // namespace quorlant::parser
