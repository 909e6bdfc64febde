#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

std::optional<std::string> MatchZencoderPath(const std::string& /*root*/, const std::string& rel,
                                             PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() == 1 && util::EndsWith(c[0], ".jsonl")) return std::string();
  return std::nullopt;
}

}  // namespace quorlant::parser
