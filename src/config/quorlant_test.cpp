#include "config/quorlant.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs_testing.h"

namespace quorlant::config {
namespace {

using platform::testing::TempDir;
using platform::testing::WriteFile;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(QuorlantFile, AbsentFileIsEmptyValue) {
  TempDir dir;
  auto q = LoadQuorlant(dir.path());
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(*q, QuorlantConfig{});
}

TEST(QuorlantFile, SaveThenLoadKeepsEveryFieldAndOrder) {
  TempDir dir;
  QuorlantConfig q;
  q.Agent = "codex";
  q.Model = "m \"quoted\"";
  q.Skills = {
      {"zeta", "Zeta \\ back", "line1\nline2\ttab", false, "", ""},
      {"daily_activity", "Daily Ünïcode ✓", "", true, "summary", "inline\r\ntext\x01"},
  };
  ASSERT_FALSE(SaveQuorlant(dir / "nested/data", q));
  auto back = LoadQuorlant(dir / "nested/data");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, q);
  EXPECT_FALSE(std::filesystem::exists(dir / "nested/data/quorlant.toml.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "nested/data/quorlant.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // private whatever the umask
  // Every key is written, empty texts included, skill keys indented.
  const std::string text = readAll(dir / "nested/data/quorlant.toml");
  EXPECT_NE(text.find("\n[[skills]]\n  slug = \"zeta\"\n  name = "), std::string::npos) << text;
  EXPECT_NE(text.find("  category = \"\"\n  instruction = \"\"\n"), std::string::npos) << text;
}

TEST(QuorlantFile, HandWrittenFileReadsAbsentKeysAsEmpty) {
  TempDir dir;
  WriteFile(dir / "quorlant.toml",
            "agent = \"claude\"\nunknown = 3\n\n[[skills]]\nslug = 'a'\nextra = true\n"
            "[[skills]]\nslug = \"b\"\nbuiltin = true\ninstruction = \"\"\"\nmulti\nline\"\"\"\n");
  auto q = LoadQuorlant(dir.path());
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->Agent, "claude");
  EXPECT_EQ(q->Model, "");
  ASSERT_EQ(q->Skills.size(), 2u);
  EXPECT_EQ(q->Skills[0], (SkillDef{"a", "", "", false, "", ""}));
  EXPECT_EQ(q->Skills[1], (SkillDef{"b", "", "", true, "", "multi\nline"}));
}

TEST(QuorlantFile, LoadFailuresNameTheFile) {
  TempDir dir;
  const std::string path = dir / "quorlant.toml";
  WriteFile(path, "agent = \n");
  auto bad = LoadQuorlant(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parsing " + path + ": ", 0), 0u) << bad.error().message();

  WriteFile(path, "skills = \"not a table\"\n");
  auto wrongShape = LoadQuorlant(dir.path());
  ASSERT_FALSE(wrongShape.ok());
  EXPECT_EQ(wrongShape.error().message().rfind("parsing " + path + ": ", 0), 0u);

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder cannot be read as the file
  auto unreadable = LoadQuorlant(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message().rfind("reading " + path + ": ", 0), 0u)
      << unreadable.error().message();
}

TEST(QuorlantFile, SaveFailureLeavesOldFileAndNoTemporary) {
  TempDir dir;
  QuorlantConfig q;
  q.Agent = "old";
  ASSERT_FALSE(SaveQuorlant(dir.path(), q));
  // A non-empty folder in the file's place makes the rename fail.
  std::filesystem::remove(dir / "quorlant.toml");
  std::filesystem::create_directories(dir / "quorlant.toml/keep");
  q.Agent = "new";
  util::Error err = SaveQuorlant(dir.path(), q);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("renaming temp file: ", 0), 0u) << err.message();
  EXPECT_FALSE(std::filesystem::exists(dir / "quorlant.toml.tmp"));

  WriteFile(dir / "plainfile", "x");
  err = SaveQuorlant(dir / "plainfile/sub", q);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("creating data dir: ", 0), 0u) << err.message();
}

TEST(QuorlantFile, ListOperationsActOnFirstEntryInPlace) {
  QuorlantConfig q;
  q.Skills = {{"a", "A", "", false, "", ""}, {"b", "B", "", false, "", ""}, {"c", "C", "", false, "", ""}};
  q.UpsertSkillDef({"b", "B2", "d", true, "cat", ""});
  q.UpsertSkillDef({"d", "D", "", false, "", ""});
  ASSERT_EQ(q.Skills.size(), 4u);
  EXPECT_EQ(q.Skills[1].Name, "B2");
  EXPECT_TRUE(q.Skills[1].Builtin);
  EXPECT_EQ(q.Skills[3].Slug, "d");
  ASSERT_NE(q.FindSkillDef("c"), nullptr);
  EXPECT_EQ(q.FindSkillDef("zz"), nullptr);
  EXPECT_TRUE(q.RemoveSkillDef("b"));
  EXPECT_FALSE(q.RemoveSkillDef("b"));
  std::vector<std::string> slugs;
  for (const SkillDef& d : q.Skills) slugs.push_back(d.Slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
}  // namespace quorlant::config
