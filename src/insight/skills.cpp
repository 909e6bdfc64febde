/*
 * Manages insight skills, whose definitions live in the config and whose instruction texts live in
 * "<slug>.md" files under the data folder's skills folder. Two built-in skills carry default
 * texts; EnsureDefaults writes them only where no file exists, and ResetDefaults overwrites them.
 * Save, delete and reset change the file first, then save a copy of the config, and assign it to
 * the caller's config only after that save succeeds. GetSkill uses an instruction stored in the
 * definition and otherwise reads the skill's file.
 */
#include "insight/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/strings.h"

namespace quorlant::insight {

using config::QuorlantConfig;
using config::SkillDef;
using util::Error;

namespace {

namespace fs = std::filesystem;

const std::string kDailyActivity =
    "You are summarising one day of AI coding agent activity.\n"
    "\n"
    "Write a concise Markdown summary of what was accomplished, the key\n"
    "decisions made and any notable patterns in how the work went.\n"
    "\n"
    "## Guidelines\n"
    "\n"
    "- Group the work by project when several projects are present\n"
    "- Highlight blockers or failures\n"
    "- Note token usage patterns\n";

const std::string kAgentAnalysis =
    "You are analysing a set of AI coding agent sessions.\n"
    "\n"
    "Give a deeper analysis of patterns and effectiveness than a summary would,\n"
    "with suggestions for improving CLAUDE.md files or agent workflows. Keep the\n"
    "focus on actionable insights the user can apply to the next sessions.\n"
    "\n"
    "## Guidelines\n"
    "\n"
    "- Identify recurring patterns across sessions\n"
    "- Highlight effective versus ineffective agent behaviours\n"
    "- Suggest concrete improvements to prompts or workflows\n"
    "- Note anomalies or concerning patterns\n";

// The definition's last field, its instruction, is empty, so GetSkill reads the built-in's text
// from its file.
struct Builtin {
  SkillDef def;
  const std::string* text;
};

const std::vector<Builtin>& builtins() {
  // Built on first call; the text pointers refer to namespace-scope strings, so they stay valid
  // for the program's life.
  static const std::vector<Builtin> all = {
      {{"daily_activity", "Daily Activity", "Summarizes a day of AI agent activity", true,
        "summary", ""},
       &kDailyActivity},
      {{"agent_analysis", "Agent Analysis",
        "Analyzes AI agent sessions for patterns and improvements", true, "analysis", ""},
       &kAgentAnalysis},
  };
  return all;
}

std::string skillsDir(const std::string& dataDir) {
  return (fs::path(dataDir) / "skills").string();
}
std::string skillFile(const std::string& dataDir, const std::string& slug) {
  return (fs::path(dataDir) / "skills" / (slug + ".md")).string();
}

Error sysError(int err) {
  return Error::New(std::error_code(err, std::generic_category()).message());
}

// The skills folder and its files are private to their owner, like the
// rest of the data directory.
Error makeSkillsDir(const std::string& dataDir) {
  std::error_code ec;
  // create_directories succeeds when the folder already exists, and permissions then resets it to
  // owner-only even if it was wider.
  fs::create_directories(skillsDir(dataDir), ec);
  if (!ec) fs::permissions(skillsDir(dataDir), fs::perms::owner_all, ec);
  if (ec) return Error::Wrap("creating skills dir", Error::New(ec.message()));
  return Error();
}

// Replaces the file's content in place.
Error writeFile(const std::string& path, const std::string& text) {
  // The 0600 mode applies only when the file is created; an existing file keeps its mode. O_TRUNC
  // empties the file before writing, so a failed write can leave it short or empty.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("open " + path + ": " + sysError(errno).message());
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return Error::New("open " + path + ": " + sysError(errno).message());
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved right after fwrite because fclose may change it; a failed write reports
  // fwrite's error, otherwise fclose's.
  const int werr = errno;
  if (std::fclose(f) != 0 || !ok) {
    return Error::New("write " + path + ": " + sysError(ok ? errno : werr).message());
  }
  return Error();
}

Error invalidSlug(const std::string& slug) {
  return Error::New("invalid skill slug: " + util::Quote(slug));
}

bool blank(const std::string& s) { return util::TrimSpace(s).empty(); }

}  // namespace

bool ValidSlug(const std::string& slug) {
  // A slug has 1 to 64 characters, starts with a lowercase letter and holds only lowercase
  // letters, digits and '_'. So "a_1" passes while "1a" and "A" fail, and no slug can contain a
  // '/' or '.' that would lead outside the skills folder.
  if (slug.empty() || slug.size() > 64) return false;
  if (slug[0] < 'a' || slug[0] > 'z') return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

const std::string& DefaultInstruction(const std::string& slug) {
  static const std::string none;
  for (const Builtin& b : builtins()) {
    if (b.def.Slug == slug) return *b.text;
  }
  // An unknown slug gets a reference to a static empty string.
  return none;
}

std::vector<SkillMeta> ListSkills(const std::vector<SkillDef>& defs) {
  std::vector<SkillMeta> out;
  out.reserve(defs.size());
  for (const SkillDef& d : defs)
    out.push_back({d.Slug, d.Name, d.Description, d.Builtin, d.Category});
  // Built-in skills come first, then slug order; stable_sort keeps equal slugs in their input
  // order.
  std::stable_sort(out.begin(), out.end(), [](const SkillMeta& a, const SkillMeta& b) {
    if (a.Builtin != b.Builtin) return a.Builtin;
    return a.Slug < b.Slug;
  });
  return out;
}

util::Result<Skill> GetSkill(const std::string& dataDir, const std::vector<SkillDef>& defs,
                             const std::string& slug) {
  if (!ValidSlug(slug)) return invalidSlug(slug);
  const SkillDef* def = nullptr;
  // The first definition with the slug wins.
  for (const SkillDef& d : defs) {
    if (d.Slug == slug) {
      def = &d;
      break;
    }
  }
  if (def == nullptr) return Error::New("skill " + util::Quote(slug) + " not found");
  Skill s{{def->Slug, def->Name, def->Description, def->Builtin, def->Category}, def->Instruction};
  // An empty instruction means the text lives in the skill's file; a missing file is an error
  // rather than an empty instruction.
  if (s.Instruction.empty()) {
    const std::string path = skillFile(dataDir, slug);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Error::Wrap("reading skill instruction",
                         Error::New("open " + path + ": " + sysError(errno).message()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      return Error::Wrap("reading skill instruction", Error::New("read " + path + ": I/O error"));
    }
    s.Instruction = text.str();
  }
  return s;
}

Error SaveSkill(const std::string& dataDir, QuorlantConfig& q, const std::string& slug,
                const std::string& name, const std::string& description, bool builtin,
                const std::string& category, const std::string& instruction) {
  if (!ValidSlug(slug)) return invalidSlug(slug);
  if (blank(name)) return Error::New("skill name is required");
  if (blank(instruction)) return Error::New("skill instruction is required");
  // A built-in skill can be edited but never turned into a user skill.
  if (const SkillDef* existing = q.FindSkillDef(slug); existing != nullptr && existing->Builtin) {
    builtin = true;
  }
  if (Error e = makeSkillsDir(dataDir)) return e;
  if (Error e = writeFile(skillFile(dataDir, slug), instruction)) {
    return Error::Wrap("writing skill file", e);
  }
  QuorlantConfig next = q;
  // The stored instruction is empty, so GetSkill reads the file just written.
  next.UpsertSkillDef({slug, name, description, builtin, category, ""});
  if (Error e = config::SaveQuorlant(dataDir, next)) return Error::Wrap("saving quorlant.toml", e);
  q = std::move(next);
  return Error();
}

Error DeleteSkill(const std::string& dataDir, QuorlantConfig& q, const std::string& slug) {
  if (!ValidSlug(slug)) return invalidSlug(slug);
  const SkillDef* def = q.FindSkillDef(slug);
  if (def == nullptr) return Error::New("skill " + util::Quote(slug) + " not found");
  if (def->Builtin) return Error::New("cannot delete built-in skill " + util::Quote(slug));
  const std::string path = skillFile(dataDir, slug);
  // A file that is already gone is not an error, so a definition whose file was removed can still
  // be deleted.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return Error::Wrap("removing skill file",
                       Error::New("remove " + path + ": " + sysError(errno).message()));
  }
  QuorlantConfig next = q;
  next.RemoveSkillDef(slug);
  if (Error e = config::SaveQuorlant(dataDir, next)) return Error::Wrap("saving quorlant.toml", e);
  q = std::move(next);
  return Error();
}

util::Result<bool> EnsureDefaults(const std::string& dataDir, QuorlantConfig& q, bool save) {
  if (Error e = makeSkillsDir(dataDir)) return e;
  bool changed = false;
  for (const Builtin& b : builtins()) {
    const std::string path = skillFile(dataDir, b.def.Slug);
    // A file that exists, whatever it holds, is the user's; so is one whose
    // existence cannot be determined.
    struct stat st;
    // lstat counts even a dangling link as present, and any error other than ENOENT also skips the
    // write. Definitions are appended only when absent, so edited names and descriptions survive.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      if (Error e = writeFile(path, *b.text)) {
        return Error::Wrap("writing default skill " + b.def.Slug, e);
      }
    }
    if (q.FindSkillDef(b.def.Slug) == nullptr) {
      q.Skills.push_back(b.def);
      changed = true;
    }
  }
  // With save false, the caller gets the changed config in q and the return value, and must save
  // it itself.
  if (changed && save) {
    if (Error e = config::SaveQuorlant(dataDir, q)) return Error::Wrap("saving quorlant.toml", e);
  }
  return changed;
}

Error ResetDefaults(const std::string& dataDir, QuorlantConfig& q) {
  if (Error e = makeSkillsDir(dataDir)) return e;
  QuorlantConfig next = q;
  // Both texts are overwritten, and upserting restores each built-in's name, description and
  // category; user skills are left alone.
  for (const Builtin& b : builtins()) {
    if (Error e = writeFile(skillFile(dataDir, b.def.Slug), *b.text)) {
      return Error::Wrap("resetting skill " + b.def.Slug, e);
    }
    next.UpsertSkillDef(b.def);
  }
  if (Error e = config::SaveQuorlant(dataDir, next)) return Error::Wrap("saving quorlant.toml", e);
  q = std::move(next);
  return Error();
}

}  // namespace quorlant::insight
