/*
 * Builds a message record from assembled display text, and joins text pieces with newlines;
 * JoinTextBlocks keeps only the blocks whose "type" is "text" and whose "text" is non-empty.
 */
#include "parser/text_message.h"

namespace quorlant::parser {

ParsedMessage TextMessage(RoleType role, util::Time time, std::string text) {
  ParsedMessage m;
  m.Role = std::move(role);
  m.Timestamp = time;
  // The length must be read before the move below, because a moved-from string holds an
  // unspecified value.
  m.ContentLength = static_cast<int64_t>(text.size());
  m.Content = std::move(text);
  return m;
}

std::string JoinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

std::string JoinTextBlocks(util::JsonValue blocks) {
  std::string out;
  blocks.ForEachElement([&](util::JsonValue block) {
    if (block.Key("type").String() != "text") return true;
    std::string text = block.Key("text").String();
    if (text.empty()) return true;
    if (!out.empty()) out.push_back('\n');
    out += text;
    return true;
  });
  return out;
}

}  // namespace quorlant::parser
