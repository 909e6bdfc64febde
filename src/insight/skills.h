// The skill library: the [[skills]] entries of quorlant.toml (package config)
// and one Markdown instruction file per skill in <dataDir>/skills/<slug>.md.
// Two built-in skills are restored when missing; users add, edit and delete
// the others.
//
// The operations that change the library work on a copy of the settings and
// put it into the caller's value only once quorlant.toml was written, so a
// failed write never leaves memory and file apart. A skill file written or
// removed before such a failure stays written or removed. No locking: the
// caller serialises.
#pragma once

#include <string>
#include <vector>

#include "config/quorlant.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::insight {

// The list item of the API.
struct SkillMeta {
  std::string Slug;
  std::string Name;
  std::string Description;
  bool Builtin = false;
  std::string Category;  // left out of JSON when empty
};

struct Skill {
  SkillMeta Meta;
  std::string Instruction;
};

// A lower-case ASCII letter followed by up to 63 lower-case letters, digits
// or underscores.
bool ValidSlug(const std::string& slug);

// The default instruction text of a built-in skill ("" for any other slug).
const std::string& DefaultInstruction(const std::string& slug);

// Built-ins first, then the others; each group by slug (byte order).
std::vector<SkillMeta> ListSkills(const std::vector<config::SkillDef>& defs);

// The entry with its instruction: the inline one when set, else the skill
// file. Errors: "invalid skill slug: %q", "skill %q not found", "reading
// skill instruction: ...".
util::Result<Skill> GetSkill(const std::string& dataDir, const std::vector<config::SkillDef>& defs,
                             const std::string& slug);

// Writes the skill file (instruction exactly as given) and the entry (inline
// instruction cleared; an existing built-in stays built-in). Errors:
// "invalid skill slug: %q", "skill name is required", "skill instruction is
// required", "creating skills dir: ...", "writing skill file: ...",
// "saving quorlant.toml: ...".
util::Error SaveSkill(const std::string& dataDir, config::QuorlantConfig& q,
                      const std::string& slug, const std::string& name,
                      const std::string& description, bool builtin, const std::string& category,
                      const std::string& instruction);

// Removes a user skill's file and entry. Errors: "invalid skill slug: %q",
// "skill %q not found", "cannot delete built-in skill %q", "removing skill
// file: ...", "saving quorlant.toml: ...".
util::Error DeleteSkill(const std::string& dataDir, config::QuorlantConfig& q,
                        const std::string& slug);

// Writes each missing built-in skill file and adds each missing built-in
// entry; saves quorlant.toml only when an entry was added. `changed` tells
// whether one was (also when the save then failed). With `save` false the
// settings file is never written and the entries are only added in memory
// (used when quorlant.toml exists but could not be read).
util::Result<bool> EnsureDefaults(const std::string& dataDir, config::QuorlantConfig& q,
                                  bool save = true);

// Rewrites both built-in skill files with their defaults and restores their
// entries; user skills stay as they are. Errors: "creating skills dir: ...",
// "resetting skill %s: ...", "saving quorlant.toml: ...".
util::Error ResetDefaults(const std::string& dataDir, config::QuorlantConfig& q);

}  // namespace quorlant::insight
