#include "parser/discovery.h"

namespace quorlant::parser {

std::optional<std::string> MatchKimiPath(const std::string& /*root*/, const std::string& rel) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() == 3 && c[2] == "wire.jsonl") return c[0];
  return std::nullopt;
}

std::string KimiProjectOfFile(const std::string& path) { return ParentFolderName(PathDir(path)); }

}  // namespace quorlant::parser
