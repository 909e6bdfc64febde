#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

std::optional<std::string> MatchIflowPath(const std::string& /*root*/, const std::string& rel) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() == 2 && util::StartsWith(c[1], "session-") && util::EndsWith(c[1], ".jsonl")) {
    return c[0];
  }
  return std::nullopt;
}

}  // namespace quorlant::parser
