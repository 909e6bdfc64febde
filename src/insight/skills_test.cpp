/*
 * Exercises the skill library against real temporary data directories, covering slug validation,
 * restoring built-ins, editing and resetting them, rejecting bad input, inline instructions,
 * deletion, failed settings writes, list order and the no-save mode. Most tests read quorlant.toml
 * back with loadOrDie and compare it with the settings held in memory, so one check covers both
 * the file and the caller's value. The helpers read files byte for byte and reduce listings to
 * slugs, so results are compared as whole strings or vectors.
 */
#include "insight/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs_testing.h"
#include "util/strings.h"

namespace quorlant::insight {
namespace {

using config::QuorlantConfig;
using config::SkillDef;
using platform::testing::TempDir;
using platform::testing::WriteFile;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, so a file can be compared exactly with
// DefaultInstruction or with the text given to SaveSkill.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reduces a listing to its slugs so that order checks compare one vector.
std::vector<std::string> slugsOf(const std::vector<SkillMeta>& list) {
  std::vector<std::string> out;
  for (const SkillMeta& m : list) out.push_back(m.Slug);
  return out;
}

// A load failure is recorded with EXPECT rather than ASSERT, and the test goes on with empty
// settings. The first test calls this on an empty directory, so a missing quorlant.toml is
// expected to load without error.
QuorlantConfig loadOrDie(const std::string& dir) {
  auto q = config::LoadQuorlant(dir);
  EXPECT_TRUE(q.ok()) << q.error().message();
  return q.ok() ? *q : QuorlantConfig{};
}

TEST(SkillSlug, Pattern) {
  // One 'a' plus 63 'z' is 64 characters, the longest valid slug; max64 + "z" has 65 and must be
  // refused.
  const std::string max64 = "a" + std::string(63, 'z');
  struct Case {
    std::string slug;
    bool valid;
  } cases[] = {
      {"a", true},      {max64, true},   {"daily2_x", true}, {max64 + "z", false},
      {"Daily", false}, {"1abc", false}, {"ab-c", false},    {"", false},
      {"abc\n", false}, {"_ab", false},  {"ab c", false},    {"ab/../c", false},
  };
  // Quoting the slug in the failure message makes cases such as "abc\n" and "" readable.
  for (const Case& c : cases) EXPECT_EQ(ValidSlug(c.slug), c.valid) << util::Quote(c.slug);
}

// On an empty directory the first run writes both built-in files and the settings; a second run
// with the same settings must report no change and must not touch quorlant.toml.
TEST(SkillLibrary, EnsureDefaultsOnEmptyDirThenIdempotent) {
  TempDir dir;
  QuorlantConfig q = loadOrDie(dir.path());
  auto changed = EnsureDefaults(dir.path(), q);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(readAll(dir / "skills/daily_activity.md"), DefaultInstruction("daily_activity"));
  EXPECT_EQ(readAll(dir / "skills/agent_analysis.md"), DefaultInstruction("agent_analysis"));
  EXPECT_FALSE(DefaultInstruction("daily_activity").empty());
  // Masking with perms::all drops the special bits, so skill files must be exactly owner read and
  // write and the skills folder exactly owner_all.
  EXPECT_EQ(fs::status(dir / "skills/daily_activity.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "skills").permissions() & fs::perms::all, fs::perms::owner_all);
  QuorlantConfig onDisk = loadOrDie(dir.path());
  // The saved file reads back equal to the in-memory settings, so nothing is lost or added by the
  // write.
  EXPECT_EQ(onDisk, q);
  ASSERT_EQ(onDisk.Skills.size(), 2u);
  // The restored daily_activity entry comes first, is built-in, has category "summary" and an
  // empty inline instruction.
  EXPECT_EQ(onDisk.Skills[0],
            (SkillDef{"daily_activity", "Daily Activity", "Summarizes a day of AI agent activity",
                      true, "summary", ""}));

  // The second run changes nothing, not even the file's time.
  fs::last_write_time(dir / "quorlant.toml",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The modification time was moved an hour back first, so a rewrite in the second run would show
  // as a changed time even with coarse timestamps.
  const auto stamped = fs::last_write_time(dir / "quorlant.toml");
  changed = EnsureDefaults(dir.path(), q);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(fs::last_write_time(dir / "quorlant.toml"), stamped);
}

TEST(SkillLibrary, EditedBuiltinSurvivesEnsureAndResetRestoresIt) {
  TempDir dir;
  QuorlantConfig q;
  // Agent and Model are set only to show later that the skill operations keep unrelated settings.
  q.Agent = "keep-agent";
  q.Model = "keep-model";
  ASSERT_TRUE(EnsureDefaults(dir.path(), q).ok());
  ASSERT_FALSE(
      SaveSkill(dir.path(), q, "daily_activity", "My Day", "mine", false, "x", "custom\n"));
  ASSERT_FALSE(SaveSkill(dir.path(), q, "weekly", "Weekly", "", false, "", "weekly text"));
  fs::remove(dir / "skills/agent_analysis.md");

  auto missing = GetSkill(dir.path(), q.Skills, "agent_analysis");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a starts-with test: the entry exists but its file was removed, so the
  // read error is reported.
  EXPECT_EQ(missing.error().message().rfind("reading skill instruction: ", 0), 0u);

  // EnsureDefaults restores only what is missing: the removed agent_analysis file comes back while
  // the edited daily_activity keeps its name and text.
  ASSERT_TRUE(EnsureDefaults(dir.path(), q).ok());
  EXPECT_EQ(q.FindSkillDef("daily_activity")->Name, "My Day");
  EXPECT_TRUE(q.FindSkillDef("daily_activity")->Builtin);  // a built-in stays built-in
  EXPECT_EQ(readAll(dir / "skills/daily_activity.md"), "custom\n");
  EXPECT_EQ(readAll(dir / "skills/agent_analysis.md"), DefaultInstruction("agent_analysis"));

  // ResetDefaults puts back the built-in name, category and file, while the user skill weekly and
  // the Agent and Model settings stay as they were.
  ASSERT_FALSE(ResetDefaults(dir.path(), q));
  QuorlantConfig onDisk = loadOrDie(dir.path());
  EXPECT_EQ(onDisk, q);
  EXPECT_EQ(onDisk.FindSkillDef("daily_activity")->Name, "Daily Activity");
  EXPECT_EQ(onDisk.FindSkillDef("daily_activity")->Category, "summary");
  EXPECT_EQ(readAll(dir / "skills/daily_activity.md"), DefaultInstruction("daily_activity"));
  EXPECT_EQ(readAll(dir / "skills/weekly.md"), "weekly text");
  EXPECT_EQ(onDisk.Agent, "keep-agent");
  EXPECT_EQ(onDisk.Model, "keep-model");
}

// Each rejected call must leave no trace: no entry in memory, no skills folder and no
// quorlant.toml.
TEST(SkillLibrary, SaveRejectsBadInputAndWritesNothing) {
  TempDir dir;
  QuorlantConfig q;
  struct Case {
    std::string slug, name, instruction, error;
  } cases[] = {
      {"Bad", "n", "i", "invalid skill slug: \"Bad\""},
      {"ok", "   ", "i", "skill name is required"},
      {"ok", "n", "\n\n", "skill instruction is required"},
  };
  for (const Case& c : cases) {
    util::Error err = SaveSkill(dir.path(), q, c.slug, c.name, "", false, "", c.instruction);
    ASSERT_TRUE(err) << c.slug;
    EXPECT_EQ(err.message(), c.error);
  }
  EXPECT_TRUE(q.Skills.empty());
  EXPECT_FALSE(fs::exists(dir / "skills"));
  EXPECT_FALSE(fs::exists(dir / "quorlant.toml"));
}

// A hand-written entry with an inline instruction is read from the settings; saving clears it in
// favour of the skill file, and both name and instruction keep their surrounding spaces.
TEST(SkillLibrary, InlineInstructionWinsUntilSaved) {
  TempDir dir;
  WriteFile(dir / "quorlant.toml",
            "agent = \"a\"\nmodel = \"m\"\n[[skills]]\nslug = \"hand\"\nname = \"Hand\"\n"
            "instruction = \"inline text\"\n");
  QuorlantConfig q = loadOrDie(dir.path());
  auto s = GetSkill(dir.path(), q.Skills, "hand");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Instruction, "inline text");
  ASSERT_FALSE(SaveSkill(dir.path(), q, "hand", " Hand ", "", false, "", "  from file  "));
  q = loadOrDie(dir.path());
  EXPECT_EQ(q.FindSkillDef("hand")->Instruction, "");
  EXPECT_EQ(q.FindSkillDef("hand")->Name, " Hand ");  // stored as given
  s = GetSkill(dir.path(), q.Skills, "hand");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Instruction, "  from file  ");
  EXPECT_EQ(q.Agent, "a");
  EXPECT_EQ(q.Model, "m");
}

// Built-ins cannot be deleted, an unknown slug is not found, and a malformed slug is refused
// before any lookup. A user skill whose file is already gone still deletes without error.
TEST(SkillLibrary, DeleteRules) {
  TempDir dir;
  QuorlantConfig q;
  ASSERT_TRUE(EnsureDefaults(dir.path(), q).ok());
  ASSERT_FALSE(SaveSkill(dir.path(), q, "mine", "Mine", "", false, "", "text"));
  ASSERT_FALSE(SaveSkill(dir.path(), q, "gone", "Gone", "", false, "", "text"));
  fs::remove(dir / "skills/gone.md");

  EXPECT_EQ(DeleteSkill(dir.path(), q, "daily_activity").message(),
            "cannot delete built-in skill \"daily_activity\"");
  EXPECT_EQ(DeleteSkill(dir.path(), q, "nope").message(), "skill \"nope\" not found");
  EXPECT_EQ(DeleteSkill(dir.path(), q, "No").message(), "invalid skill slug: \"No\"");
  EXPECT_FALSE(DeleteSkill(dir.path(), q, "gone"));  // file already absent: fine
  EXPECT_FALSE(DeleteSkill(dir.path(), q, "mine"));
  EXPECT_FALSE(fs::exists(dir / "skills/mine.md"));
  EXPECT_EQ(slugsOf(ListSkills(loadOrDie(dir.path()).Skills)),
            (std::vector<std::string>{"agent_analysis", "daily_activity"}));
}

// Each operation that changes the library must return the settings error and leave the caller's
// settings equal to their earlier value.
TEST(SkillLibrary, FailedSettingsWriteLeavesMemoryUnchanged) {
  TempDir dir;
  QuorlantConfig q;
  ASSERT_TRUE(EnsureDefaults(dir.path(), q).ok());
  ASSERT_FALSE(SaveSkill(dir.path(), q, "mine", "Mine", "", false, "", "text"));
  const QuorlantConfig before = q;
  // A folder in the file's place makes every settings write fail.
  fs::remove(dir / "quorlant.toml");
  // A non-empty folder in the file's place makes the rename of the temporary settings file fail.
  fs::create_directories(dir / "quorlant.toml/block");

  util::Error err = SaveSkill(dir.path(), q, "other", "Other", "", false, "", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("saving quorlant.toml: renaming temp file: ", 0), 0u)
      << err.message();
  err = DeleteSkill(dir.path(), q, "mine");
  EXPECT_EQ(err.message().rfind("saving quorlant.toml: ", 0), 0u) << err.message();
  err = ResetDefaults(dir.path(), q);
  EXPECT_EQ(err.message().rfind("saving quorlant.toml: ", 0), 0u) << err.message();
  EXPECT_EQ(q, before);
}

// Input is shuffled on purpose: built-ins come first in byte order (agent_analysis before
// daily_activity), then the user skills alpha and zeta.
TEST(SkillLibrary, ListOrdersBuiltinsFirstThenBySlug) {
  std::vector<SkillDef> defs = {{"zeta", "Z", "", false, "", ""},
                                {"daily_activity", "D", "", true, "", ""},
                                {"alpha", "A", "", false, "cat", ""},
                                {"agent_analysis", "AA", "", true, "", ""}};
  EXPECT_EQ(slugsOf(ListSkills(defs)),
            (std::vector<std::string>{"agent_analysis", "daily_activity", "alpha", "zeta"}));
  // An empty list of entries gives an empty listing.
  EXPECT_TRUE(ListSkills({}).empty());
}

// With unreadable settings and save=false, both built-in entries are added in memory and reported
// as a change, while the damaged file keeps its exact bytes.
TEST(SkillLibrary, EnsureWithoutSaveNeverWritesSettings) {
  TempDir dir;
  WriteFile(dir / "quorlant.toml", "this is = = not toml");
  QuorlantConfig q;  // what serve holds after a failed load
  auto changed = EnsureDefaults(dir.path(), q, /*save=*/false);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(q.Skills.size(), 2u);
  EXPECT_EQ(readAll(dir / "quorlant.toml"), "this is = = not toml");
}

}  // namespace
}  // namespace quorlant::insight
