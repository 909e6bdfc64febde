/*
 * Finds Codex rollout logs stored under "<root>/<digits>/<digits>/<digits>/". walkCodexDayDirs
 * walks those three levels of digit-named folders and hands each innermost folder to a callback,
 * which can stop the whole walk by returning false. Discovery lists every ".jsonl" file in those
 * folders with no project. The lookup by id instead reads the UUID at the end of each "rollout-"
 * file name and stops at the first match. The path matcher accepts the same four-part shape.
 */
#include <algorithm>

#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits, either case.
bool IsUUIDText(std::string_view s) {
  // Dashes must sit at indexes 8, 13, 18 and 23, and hex digits fill every other position.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_at ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

}  // namespace

void walkCodexDayDirs(const std::string& root,
                      const std::function<bool(const std::string& day_dir)>& visit,
                      std::vector<UnlistedDir>* unlisted) {
  std::vector<DirEntry> years, months, days;
  if (!listDiscoveryDir(root, &years, unlisted)) return;
  for (const DirEntry& y : years) {
    // Entries whose names are not all digits, and files at this level, are ignored at each of the
    // three levels.
    if (!y.IsDir() || !IsDigits(y.name)) continue;
    const std::string year_dir = JoinPath(root, y.name);
    if (!listDiscoveryDir(year_dir, &months, unlisted)) continue;
    for (const DirEntry& m : months) {
      if (!m.IsDir() || !IsDigits(m.name)) continue;
      const std::string month_dir = year_dir + "/" + m.name;
      if (!listDiscoveryDir(month_dir, &days, unlisted)) continue;
      for (const DirEntry& d : days) {
        if (!d.IsDir() || !IsDigits(d.name)) continue;
        // Returning here ends the entire walk, not just the current month.
        if (!visit(month_dir + "/" + d.name)) return;
      }
    }
  }
}

std::string extractUUIDFromRollout(std::string_view name) {
  if (util::EndsWith(name, ".jsonl")) name.remove_suffix(6);
  // "^rollout-.*-(<uuid>)$": the uuid is the last 36 characters, preceded by
  // "-", and what lies between must hold no line break (".*").
  constexpr std::string_view kPrefix = "rollout-";
  // The minimum length is 8 for the prefix, 1 for the dash and 36 for the UUID, giving 45.
  // "rollout--<uuid>" meets it exactly and has an empty middle.
  if (!util::StartsWith(name, kPrefix) || name.size() < kPrefix.size() + 1 + 36) return "";
  std::string_view uuid = name.substr(name.size() - 36);
  // Index size-37 is the character just before the UUID. In "rollout-abc-<uuid>" that character is
  // the dash after "abc".
  if (name[name.size() - 37] != '-' || !IsUUIDText(uuid)) return "";
  std::string_view middle = name.substr(kPrefix.size(), name.size() - 37 - kPrefix.size());
  if (middle.find('\n') != std::string_view::npos) return "";
  return std::string(uuid);
}

Discovery DiscoverCodexSessions(const std::string& root) {
  Discovery found;
  std::vector<DiscoveredFile>& files = found.Files;
  std::vector<DirEntry> entries;
  walkCodexDayDirs(
      root,
      [&](const std::string& day_dir) {
        // A day folder that cannot be listed is skipped, and the walk goes on.
        if (!listDiscoveryDir(day_dir, &entries, &found.Unlisted)) return true;
        for (const DirEntry& e : entries) {
          if (e.IsDir() || !util::EndsWith(e.name, ".jsonl")) continue;
          files.push_back({day_dir + "/" + e.name, "", AgentCodex});
        }
        return true;
      },
      &found.Unlisted);
  std::sort(files.begin(), files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindCodexSourceFile(const std::string& root, const std::string& id) {
  if (!IsValidSessionID(id)) return "";
  std::string found;
  std::vector<DirEntry> entries;
  walkCodexDayDirs(root, [&](const std::string& day_dir) {
    if (!ReadDir(day_dir, &entries)) return true;
    for (const DirEntry& e : entries) {
      if (e.IsDir() || e.name.size() <= 8 || !util::StartsWith(e.name, "rollout-") ||
          !util::EndsWith(e.name, ".jsonl")) {
        continue;
      }
      // The comparison is exact, so a UUID written in uppercase in the file name does not match
      // the same id in lowercase.
      if (extractUUIDFromRollout(e.name) == id) {
        found = day_dir + "/" + e.name;
        // The first match in walk order wins, and returning false stops the walk.
        return false;
      }
    }
    return true;
  });
  return found;
}

std::optional<std::string> MatchCodexPath(const std::string& /*root*/, const std::string& rel,
                                          PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  // "1/2/3/x.jsonl" matches. Any extra or missing level, or a non-digit folder name, does not.
  if (c.size() == 4 && IsDigits(c[0]) && IsDigits(c[1]) && IsDigits(c[2]) &&
      util::EndsWith(c[3], ".jsonl")) {
    return std::string();
  }
  return std::nullopt;
}

}  // namespace quorlant::parser
