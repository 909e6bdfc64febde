// The skill library endpoints: list, read, save, delete and reset the skills
// that shape insight prompts, and the preview of a composed prompt.
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "insight/prompt.h"
#include "insight/skills.h"
#include "server/insight_body.h"
#include "server/params.h"
#include "server/respond.h"
#include "server/server.h"

namespace quorlant::server {

using nlohmann::ordered_json;

namespace {

// Carries no instruction, so lists stay small. category is present only when non-empty.
ordered_json metaJSON(const insight::SkillMeta& m) {
  ordered_json j = ordered_json::object();
  j["slug"] = m.Slug;
  j["name"] = m.Name;
  j["description"] = m.Description;
  j["builtin"] = m.Builtin;
  if (!m.Category.empty()) j["category"] = m.Category;
  return j;
}

ordered_json skillJSON(const insight::Skill& s) {
  ordered_json j = metaJSON(s.Meta);
  j["instruction"] = s.Instruction;
  return j;
}

// Lists the given defs copy, so no lock is held while the library is read.
ordered_json skillListJSON(const std::vector<config::SkillDef>& defs) {
  ordered_json list = ordered_json::array();
  for (const insight::SkillMeta& m : insight::ListSkills(defs)) list.push_back(metaJSON(m));
  ordered_json out = ordered_json::object();
  out["skills"] = std::move(list);
  return out;
}

// The refusal of every library write while quorlant.toml cannot be read, so
// that a save never replaces the user's file with the little the server
// holds in memory.
util::Error loadRefusal(const util::Error& loadErr) {
  return util::Error::Wrap(
      "skills are read-only until quorlant.toml can be loaded (fix it and restart the server)",
      loadErr);
}

// A server without a data directory (read-only serving from PostgreSQL)
// has no skill library on disk: its writes would land in whatever folder
// the process was started from. True after answering 501.
bool refusedWithoutLibrary(ResponseWriter& w, const std::string& dataDir) {
  if (!dataDir.empty()) return false;
  writeError(w, 501, "not available in remote mode");
  return true;
}

}  // namespace

bool Server::validInsightType(const std::string& type) const {
  std::shared_lock lock(mu);
  // A type is valid only if the loaded quorlant config has a skill def for it.
  return quorlant.FindSkillDef(type) != nullptr;
}

std::vector<config::SkillDef> Server::skillDefs() const {
  std::shared_lock lock(mu);
  // Returns a copy so callers can read the library without holding mu.
  return quorlant.Skills;
}

void Server::handleListSkills(ResponseWriter& w, Request& r) {
  writeJSON(w, 200, skillListJSON(skillDefs()));
}

void Server::handleGetSkill(ResponseWriter& w, Request& r) {
  auto skill = insight::GetSkill(dataDir, skillDefs(), r.PathValue("slug"));
  // Any failure to load, not only a missing slug, answers 404.
  if (!skill.ok()) return writeError(w, 404, "skill not found");
  writeJSON(w, 200, skillJSON(*skill));
}

void Server::handleSaveSkill(ResponseWriter& w, Request& r) {
  if (refusedWithoutLibrary(w, dataDir)) return;
  const std::string slug = r.PathValue("slug");
  // The slug is checked before the body is read.
  if (!insight::ValidSlug(slug)) {
    return writeError(w, 400,
                      "invalid slug: must be lowercase alphanumeric with underscores, 1-64 chars");
  }
  TextFields body;
  if (!decodeTextFields(r, {"name", "description", "category", "instruction"}, &body)) {
    return writeError(w, 400, "invalid JSON body");
  }
  util::Error err;
  std::vector<config::SkillDef> defs;
  {
    std::unique_lock lock(mu);
    // While the config failed to load, every write is refused and nothing touches disk.
    if (quorlantLoadErr) {
      err = loadRefusal(quorlantLoadErr);
    } else {
      err = insight::SaveSkill(dataDir, quorlant, slug, body["name"], body["description"], false,
                               body["category"], body["instruction"]);
    }
    // Copied under the same lock as the save, so the re-read below sees the saved skill.
    defs = quorlant.Skills;
  }
  // Every save error, including the load refusal, answers 400.
  if (err) return writeError(w, 400, err.message());
  auto skill = insight::GetSkill(dataDir, defs, slug);
  if (!skill.ok()) return writeError(w, 500, skill.error().message());
  writeJSON(w, 200, skillJSON(*skill));
}

void Server::handleDeleteSkill(ResponseWriter& w, Request& r) {
  if (refusedWithoutLibrary(w, dataDir)) return;
  util::Error err;
  {
    std::unique_lock lock(mu);
    err = quorlantLoadErr ? loadRefusal(quorlantLoadErr)
                          : insight::DeleteSkill(dataDir, quorlant, r.PathValue("slug"));
  }
  // Every delete error, including the load refusal, answers 404.
  if (err) return writeError(w, 404, err.message());
  w.WriteHeader(204);
}

void Server::handleResetSkillDefaults(ResponseWriter& w, Request& r) {
  if (refusedWithoutLibrary(w, dataDir)) return;
  util::Error err;
  std::vector<config::SkillDef> defs;
  {
    std::unique_lock lock(mu);
    err =
        quorlantLoadErr ? loadRefusal(quorlantLoadErr) : insight::ResetDefaults(dataDir, quorlant);
    defs = quorlant.Skills;
  }
  if (err) return writeError(w, 500, err.message());
  // Answers the whole list after the reset, built from the defs copied under the lock.
  writeJSON(w, 200, skillListJSON(defs));
}

void Server::handlePreviewSkill(ResponseWriter& w, Request& r) {
  TextFields body;
  if (!decodeTextFields(r, {"type", "date_from", "date_to", "project", "prompt"}, &body)) {
    return writeError(w, 400, "invalid JSON body");
  }
  // Both dates must pass isValidDate; the error message asks for YYYY-MM-DD.
  if (!isValidDate(body["date_from"]))
    return writeError(w, 400, "invalid date_from: use YYYY-MM-DD");
  if (!isValidDate(body["date_to"])) return writeError(w, 400, "invalid date_to: use YYYY-MM-DD");
  std::string instruction;
  // An unknown or unreadable type falls back silently to an empty instruction rather than an
  // error. Preview needs no data directory of its own.
  if (!body["type"].empty()) {
    auto skill = insight::GetSkill(dataDir, skillDefs(), body["type"]);
    if (skill.ok()) instruction = skill->Instruction;
  }
  auto prompt = insight::BuildPrompt(r.ctx, *db, body["date_from"], body["date_to"],
                                     body["project"], body["prompt"], instruction);
  // Prompt building reads the store, so its failure goes through writeReadError.
  if (!prompt.ok()) return writeReadError(w, prompt.error());
  ordered_json out = ordered_json::object();
  out["prompt"] = *prompt;
  writeJSON(w, 200, out);
}

}  // namespace quorlant::server
