// The JSON-lines parsers of Copilot CLI, Kimi and Pi on files as they are
// found in the wild: damaged lines among good ones, a last line still being
// written, and paths that are no readable regular file.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "parser/copilot_parser.h"
#include "parser/fs.h"
#include "parser/jsonl.h"
#include "parser/kimi_parser.h"
#include "parser/pi_parser.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

using Parse = std::function<util::Result<std::optional<ParseResult>>(const std::string& path)>;

struct Agent {
  const char* name;
  std::string file;    // where the agent keeps a session, below a root
  std::string header;  // the lines a session opens with
  std::string prompt;  // one line holding one user message
  Parse parse;
};

const std::vector<Agent>& Agents() {
  static const std::vector<Agent> agents = {
      {"copilot", "session-state/s1/events.jsonl",
       R"({"type":"session.start","data":{"sessionId":"s1"},"timestamp":"2025-10-01T10:00:00Z"})" "\n",
       R"({"type":"user.message","data":{"content":"hello"},"timestamp":"2025-10-01T10:00:01Z"})" "\n",
       [](const std::string& path) { return ParseCopilotSession(path, "m"); }},
      {"kimi", "proj/s1/wire.jsonl", R"({"type":"metadata","protocol_version":"1.1"})" "\n",
       R"({"timestamp":1758362400,"message":{"type":"TurnBegin","payload":{"user_input":[{"type":"text","text":"hello"}]}}})" "\n",
       [](const std::string& path) { return ParseKimiSession(path, "proj", "m"); }},
      {"pi", "d/s1.jsonl", R"({"type":"session","id":"s1"})" "\n",
       R"({"type":"message","message":{"role":"user","content":"hello"}})" "\n",
       [](const std::string& path) -> util::Result<std::optional<ParseResult>> {
         util::Result<ParseResult> r = ParsePiSession(path, "", "m");
         if (!r.ok()) return r.error();
         return std::optional<ParseResult>(std::move(*r));
       }},
  };
  return agents;
}

// Between two good prompts: a line over the reader's limit and one that is
// not JSON, both counted; then a last line cut off mid-write, which is not
// counted, as it is read once complete.
TEST(AgentFiles, DamagedLinesAreCountedAndTheRestIsKept) {
  const std::string over = "\"" + std::string(lineReader::kMaxLineLength, 'x') + "\"\n";
  for (const Agent& a : Agents()) {
    SCOPED_TRACE(a.name);
    TempTree t;
    std::string cut = a.prompt.substr(0, a.prompt.size() / 2);
    const std::string path = t.File(a.file, a.header + a.prompt + over + "{\"type\":\n" + a.prompt + cut);
    util::Result<std::optional<ParseResult>> r = a.parse(path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Messages.size(), 2u);
    EXPECT_EQ((*r)->Session.UserMessageCount, 2);
    EXPECT_EQ((*r)->Warnings, (ParseWarnings{.LinesOverLimit = 1, .LinesNotJSON = 1}));
    EXPECT_EQ((*r)->Session.ID, std::string(a.name) + (a.name == std::string("kimi") ? ":proj:s1" : ":s1"));
  }
}

// Paths that hold no readable session file fail at once (a FIFO is never
// waited on); a Copilot log that vanished since it was listed holds nothing.
TEST(AgentFiles, PathsThatAreNoReadableFile) {
  struct Case {
    const char* what;
    std::function<std::string(TempTree&, const std::string& rel)> make;
    // By agent (copilot, kimi, pi), with <path> for the path; "" for no
    // session and no error.
    std::array<std::string, 3> want;
  } cases[] = {
      {"missing", [](TempTree& t, const std::string& rel) { t.Dir(PathDir(rel)); return t.Path(rel); },
       {"", "stat <path>: No such file or directory", "stat <path>: No such file or directory"}},
      {"a folder", [](TempTree& t, const std::string& rel) { return t.Dir(rel); },
       {"open <path>: Is a directory", "open <path>: Is a directory", "open <path>: Is a directory"}},
      {"a FIFO", [](TempTree& t, const std::string& rel) { return t.Fifo(rel); },
       {"open <path>: not a regular file", "open <path>: not a regular file", "open <path>: not a regular file"}},
      {"unreadable", [](TempTree& t, const std::string& rel) { return t.Symlink("/proc/self/mem", rel); },
       {"reading copilot <path>: read: Input/output error", "read <path>: read: Input/output error",
        "reading pi <path>: read: Input/output error"}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < Agents().size(); ++i) {
      const Agent& a = Agents()[i];
      SCOPED_TRACE(std::string(a.name) + ": " + c.what);
      TempTree t;
      const std::string path = c.make(t, a.file);
      util::Result<std::optional<ParseResult>> r = a.parse(path);
      if (c.want[i].empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_FALSE(r->has_value());
        continue;
      }
      ASSERT_FALSE(r.ok());
      std::string want = c.want[i];
      want.replace(want.find("<path>"), 6, path);
      EXPECT_EQ(r.error().message(), want);
    }
  }
}

}  // namespace
}  // namespace quorlant::parser
