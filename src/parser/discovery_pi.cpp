/*
 * Recognizes Pi session logs by content rather than by name: a ".jsonl" file one folder below the
 * root whose first non-blank line is a JSON object with a top-level "type" of "session".
 * IsPiSessionFile does that check for both DiscoverPiSessions and MatchPiPath, so discovery and
 * path matching agree. FindPiSourceFile finds a file by name alone and does not read it.
 */
#include <algorithm>

#include "parser/discovery.h"
#include "parser/jsonl.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

constexpr std::string_view kSessionSuffix = ".jsonl";

}  // namespace

bool IsPiSessionFile(const std::string& path) {
  util::Result<lineReader> lines = lineReader::Open(path);  // regular files only
  if (!lines.ok()) return false;
  // Lines are read in order until one is not blank, and that line alone decides.
  while (std::optional<std::string> line = lines->next()) {
    // A line too long to read ends the search as the end of the file does.
    if (lines->skipped().LinesOverLimit > 0) return false;
    const std::string_view text = util::TrimSpace(*line);
    if (text.empty()) continue;
    // Only a top-level "type" whose value is a string counts; the rest of the line need not be
    // valid JSON, as the tests show.
    return util::JsonValue::Of(text).Key("type").String() == "session";
  }
  return false;
}

Discovery DiscoverPiSessions(const std::string& root) {
  Discovery found;
  std::vector<DirEntry> folders;
  if (root.empty() || !listDiscoveryDir(root, &folders, &found.Unlisted)) return found;
  for (const DirEntry& d : folders) {
    if (!isDirOrSymlink(d, root)) continue;
    const std::string dir = JoinPath(root, d.name);
    std::vector<DirEntry> entries;
    if (!listDiscoveryDir(dir, &entries, &found.Unlisted)) continue;
    for (const DirEntry& e : entries) {
      // Folders are skipped by kind; FIFOs and other non-folders go on to IsPiSessionFile, which
      // refuses anything that is not a regular file.
      if (e.IsDir() || !util::EndsWith(e.name, kSessionSuffix)) continue;
      std::string path = JoinPath(dir, e.name);
      // Each candidate is opened and read up to its first non-blank line, so discovery reads every
      // ".jsonl" file it meets.
      if (IsPiSessionFile(path)) found.Files.push_back({std::move(path), "", AgentPi});
    }
  }
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindPiSourceFile(const std::string& root, const std::string& id) {
  if (root.empty() || !IsValidSessionID(id)) return "";
  std::vector<DirEntry> folders;
  // A root that cannot be read gives "" without being recorded.
  if (!ReadDir(root, &folders)) return "";
  const std::string name = id + std::string(kSessionSuffix);
  for (const DirEntry& d : folders) {
    if (!isDirOrSymlink(d, root)) continue;
    std::string path = JoinPath(JoinPath(root, d.name), name);
    // The first folder holding "<id>.jsonl" wins; its header is not checked.
    if (StatKind(path) != FileKind::kMissing) return path;
  }
  return "";
}

std::optional<std::string> MatchPiPath(const std::string& root, const std::string& rel,
                                       PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() != 2 || !util::EndsWith(c[1], kSessionSuffix)) return std::nullopt;
  // Reads the file on disk under root, so a path whose file is gone or lacks the header does not
  // match.
  if (!IsPiSessionFile(JoinPath(root, rel))) return std::nullopt;
  return std::string();
}

}  // namespace quorlant::parser
