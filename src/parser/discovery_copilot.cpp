#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

std::optional<std::string> MatchCopilotPath(const std::string& root, const std::string& rel) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() < 2 || c[0] != "session-state") return std::nullopt;
  if (c.size() == 3 && c[2] == "events.jsonl") return std::string();
  if (c.size() != 2 || !util::EndsWith(c[1], ".jsonl")) return std::nullopt;
  // A flat copy counts only while its session folder holds no events.jsonl.
  const size_t dot = c[1].rfind('.');
  const std::string id = c[1].substr(0, dot);
  if (StatKind(JoinPath(root, "session-state/" + id + "/events.jsonl")) != FileKind::kMissing) {
    return std::nullopt;
  }
  return std::string();
}

}  // namespace quorlant::parser
