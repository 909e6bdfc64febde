// QuorlantConfig: the insight generator's settings file `quorlant.toml` in
// the data directory. It lists the skills (named instructions that shape an
// insight) with their metadata; the instruction texts live in the skills
// folder beside it (package insight). "agent" and "model" are kept and
// written back unchanged; nothing acts on them.
//
// The file is always replaced through a temporary file renamed over it, so a
// reader sees either the old or the new file. A plain value, not
// synchronised: its owner (the server) guards it.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::config {

// One [[skills]] entry.
struct SkillDef {
  std::string Slug;
  std::string Name;
  std::string Description;
  bool Builtin = false;
  std::string Category;
  // A non-empty inline instruction replaces the skill file; only ever set
  // by hand.
  std::string Instruction;

  friend bool operator==(const SkillDef&, const SkillDef&) = default;
};

struct QuorlantConfig {
  std::string Agent;
  std::string Model;
  std::vector<SkillDef> Skills;  // insertion order; a slug occurs at most once

  // The first entry with `slug`, or null.
  const SkillDef* FindSkillDef(const std::string& slug) const;
  // Replaces the first entry with def's slug in its place, or appends it.
  void UpsertSkillDef(const SkillDef& def);
  // Removes the first entry with `slug`; false when there was none.
  bool RemoveSkillDef(const std::string& slug);

  friend bool operator==(const QuorlantConfig&, const QuorlantConfig&) = default;
};

// Reads <dataDir>/quorlant.toml. An absent file gives the empty value.
// Failures: "reading <path>: ..." and "parsing <path>: ...".
util::Result<QuorlantConfig> LoadQuorlant(const std::string& dataDir);

// Writes the whole file anew through "quorlant.toml.tmp". Failures:
// "creating data dir: ...", "creating temp file: ...", "encoding
// quorlant.toml: ...", "closing temp file: ...", "renaming temp file: ...".
util::Error SaveQuorlant(const std::string& dataDir, const QuorlantConfig& q);

// The file's text: "agent" and "model", then one [[skills]] table per entry
// with every key written, keys indented by two spaces.
std::string EncodeQuorlant(const QuorlantConfig& q);

}  // namespace quorlant::config
