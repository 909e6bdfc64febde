/*
 * Checks the agent table and the token-presence helpers against fixed expectations. The registry
 * tests pin the row order and each row's names, environment variable, config key, id prefix and
 * default directories, and require a row's function slots to be set or unset together. The lookup
 * tests run table cases through AgentByPrefix and AgentByType, including ids and types that have
 * no row. The remaining tests cover AgentType's value semantics and how token presence is inferred
 * from usage JSON, counts and flags, for single messages, for session aggregates and for both
 * combined.
 */
#include "parser/agents.h"

#include <gtest/gtest.h>

#include <set>

#include "parser/types.h"

namespace quorlant::parser {
namespace {

// The expected rows are listed in registry order and entry i of want is compared with row i, so
// moving a row fails here just as changing one of its fields does.
TEST(Registry, RowsInTableOrder) {
  struct Row {
    const char* type;
    const char* display;
    const char* env;
    const char* configKey;
    const char* prefix;
    bool fileBased;
  } want[] = {
      {"claude", "Claude Code", "CLAUDE_PROJECTS_DIR", "claude_project_dirs", "", true},
      {"codex", "Codex", "CODEX_SESSIONS_DIR", "codex_sessions_dirs", "codex:", true},
      {"copilot", "Copilot", "COPILOT_DIR", "copilot_dirs", "copilot:", true},
      {"gemini", "Gemini", "GEMINI_DIR", "gemini_dirs", "gemini:", true},
      {"opencode", "OpenCode", "OPENCODE_DIR", "opencode_dirs", "opencode:", false},
      {"cursor", "Cursor", "CURSOR_PROJECTS_DIR", "", "cursor:", true},
      {"amp", "Amp", "AMP_DIR", "", "amp:", true},
      {"zencoder", "Zencoder", "ZENCODER_DIR", "zencoder_dirs", "zencoder:", true},
      {"iflow", "iFlow", "IFLOW_DIR", "iflow_dirs", "iflow:", true},
      {"vscode-copilot", "VSCode Copilot", "VSCODE_COPILOT_DIR", "vscode_copilot_dirs",
       "vscode-copilot:", true},
      {"pi", "Pi", "PI_DIR", "", "pi:", true},
      {"openclaw", "OpenClaw", "OPENCLAW_DIR", "openclaw_dirs", "openclaw:", true},
      {"kimi", "Kimi", "KIMI_DIR", "kimi_dirs", "kimi:", true},
  };
  const auto& table = Registry();
  // ASSERT rather than EXPECT, because the loop below indexes want by table position and would
  // read past its end if the table grew.
  ASSERT_EQ(table.size(), std::size(want));
  for (size_t i = 0; i < table.size(); ++i) {
    const AgentDef& d = table[i];
    SCOPED_TRACE(want[i].type);
    EXPECT_EQ(d.Type, want[i].type);
    EXPECT_EQ(d.DisplayName, want[i].display);
    EXPECT_EQ(d.EnvVar, want[i].env);
    EXPECT_EQ(d.ConfigKey, want[i].configKey);
    EXPECT_EQ(d.IDPrefix, want[i].prefix);
    EXPECT_EQ(d.FileBased, want[i].fileBased);
    // VSCode Copilot is the only row expected to have more than one default directory; nine are
    // expected, with the first and last pinned.
    if (d.Type == AgentVSCodeCopilot) {
      EXPECT_EQ(d.DefaultDirs.size(), 9u);
      EXPECT_EQ(d.DefaultDirs.front(), "AppData/Roaming/Code/User");
      EXPECT_EQ(d.DefaultDirs.back(), ".config/VSCodium/User");
    } else {
      EXPECT_EQ(d.DefaultDirs.size(), 1u);
    }
    // Only opencode is expected to be non-file-based, and such a row must leave its discovery and
    // source-lookup slots empty.
    if (!d.FileBased) {
      EXPECT_FALSE(d.DiscoverFunc);
      EXPECT_FALSE(d.FindSourceFunc);
    }
  }
  // These indices assume the order of want: 0 is claude, 2 copilot, 3 gemini and 9 vscode-copilot.
  EXPECT_EQ(table[0].DefaultDirs, std::vector<std::string>{".claude/projects"});
  EXPECT_EQ(table[2].WatchSubdirs, std::vector<std::string>{"session-state"});
  EXPECT_EQ(table[3].WatchSubdirs, std::vector<std::string>{"tmp"});
  EXPECT_EQ(table[9].WatchSubdirs,
            (std::vector<std::string>{"workspaceStorage", "globalStorage"}));
}

// Slots that only work together: a row's discovery, path rule, source
// lookup and parser are all there or all missing, and a test by session id
// knows how to name the session.
TEST(Registry, SlotsComeTogether) {
  // Every slot is compared with whether DiscoverFunc is set, so a row lacking discovery, such as
  // opencode, must also report Parses() as false.
  for (const AgentDef& d : Registry()) {
    SCOPED_TRACE(d.Type.str());
    const bool discovers = static_cast<bool>(d.DiscoverFunc);
    EXPECT_EQ(static_cast<bool>(d.MatchPathFunc), discovers);
    EXPECT_EQ(static_cast<bool>(d.FindSourceFunc), discovers);
    EXPECT_EQ(d.Parses(), discovers);
    // The two session-id tests look the stored session up by the id SessionIDFunc derives from the
    // path, so either one needs that function; kByPath needs none.
    if (d.Unchanged != UnchangedTest::kByPath) {
      EXPECT_TRUE(d.SessionIDFunc);
    }
  }
}

// Traced cases: "kimi:proj:sess" matches on the "kimi:" prefix despite its second colon; a bare
// uuid, "agent-a1b2c3" and "" contain no ':' and fall back to claude; "unknown:abc" and
// "chatgpt:conv-1" contain a colon but match no prefix, so no row; "codex" lacks the colon of
// "codex:" and so also falls back to claude.
TEST(AgentByPrefix, Table) {
  struct Case {
    const char* id;
    const char* want;  // nullptr: no row
  } cases[] = {
      {"codex:0193-abc", "codex"},
      {"vscode-copilot:ws/1", "vscode-copilot"},
      {"copilot:x", "copilot"},
      {"kimi:proj:sess", "kimi"},
      {"5f2b6c1e-2d7a-4d8e-9a43-1b2c3d4e5f60", "claude"},  // bare uuid
      {"agent-a1b2c3", "claude"},
      {"", "claude"},
      {"unknown:abc", nullptr},
      {"chatgpt:conv-1", nullptr},  // export-only agents have no row
      {"codex", "claude"},          // the prefix needs its colon
  };
  for (const auto& c : cases) {
    const AgentDef* d = AgentByPrefix(c.id);
    if (c.want == nullptr) {
      EXPECT_EQ(d, nullptr) << c.id;
    } else {
      ASSERT_NE(d, nullptr) << c.id;
      EXPECT_EQ(d->Type, c.want) << c.id;
    }
  }
}

// AgentByType finds only rows of the table: AgentChatGPT is a defined type with no row, and "nope"
// matches nothing.
TEST(AgentByType, FindsRowsAndNotExportAgents) {
  ASSERT_NE(AgentByType(AgentPi), nullptr);
  EXPECT_EQ(AgentByType(AgentPi)->DisplayName, "Pi");
  EXPECT_EQ(AgentByType(AgentChatGPT), nullptr);
  EXPECT_EQ(AgentByType(AgentType(std::string("nope"))), nullptr);
}

// AgentType compares equal to another AgentType, a C string or a string_view with the same text,
// orders by its text (amp before kimi) and hashes exactly like a std::string holding that text.
TEST(StringKind, ComparesAndHashesByValue) {
  AgentType a(std::string("codex"));
  EXPECT_EQ(a, AgentCodex);
  EXPECT_TRUE(a == "codex");
  EXPECT_TRUE(a == std::string_view("codex"));
  EXPECT_FALSE(a == AgentClaude);
  std::set<AgentType> ordered{AgentKimi, AgentAmp};
  EXPECT_EQ(ordered.begin()->str(), "amp");
  EXPECT_EQ(std::hash<AgentType>{}(a), std::hash<std::string>{}("codex"));
  EXPECT_TRUE(RelNone.empty());
}

// The cases fix these rules: a top-level key of a usage object counts by its mere presence, even
// with value 0 or null; names are matched case-sensitively after JSON escapes are decoded; nested
// keys do not count; usage that is an array, a number or malformed JSON adds nothing, while the
// counts still apply; any nonzero context count, including -1, sets HasContext; and flags that are
// passed in are kept.
TEST(InferTokenPresence, Table) {
  struct Case {
    const char* name;
    std::string usage;
    int64_t ctx, out;
    bool hasCtx, hasOut;
    TokenFlags want;
  } cases[] = {
      {"nothing", "", 0, 0, false, false, {false, false}},
      {"output key with zero value", R"({"output_tokens":0})", 0, 0, false, false,
       {.HasContext = false, .HasOutput = true}},
      {"cache read key", R"({"cache_read_input_tokens":5})", 0, 0, false, false,
       {.HasContext = true, .HasOutput = false}},
      {"input",
       R"({"input":1})", 0, 0, false, false, {true, false}},
      {"cached", R"({"cached":1})", 0, 0, false, false, {true, false}},
      {"input_tokens", R"({"input_tokens":1})", 0, 0, false, false, {true, false}},
      {"context_tokens", R"({"context_tokens":1})", 0, 0, false, false, {true, false}},
      {"cache creation", R"({"cache_creation_input_tokens":1})", 0, 0, false, false,
       {true, false}},
      {"output", R"({"output":null})", 0, 0, false, false, {false, true}},
      {"keys are case-sensitive", R"({"Output_Tokens":1,"INPUT":2})", 0, 0, false, false,
       {false, false}},
      {"nested keys do not count", R"({"usage":{"input_tokens":1}})", 0, 0, false, false,
       {false, false}},
      {"escaped key decoded", R"({"output\u005ftokens":1})", 0, 0, false, false,
       {false, true}},
      {"negative count counts", "", -1, 0, false, false, {true, false}},
      {"positive output count", "", 0, 7, false, false, {false, true}},
      {"flags kept", "", 0, 0, true, true, {true, true}},
      {"array usage only counts", R"([{"input_tokens":1}])", 0, 3, false, false,
       {false, true}},
      {"number usage", "12", 4, 0, false, false, {true, false}},
      {"malformed usage", R"({"input_tokens":)", 0, 0, false, false, {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InferTokenPresence(c.usage, c.ctx, c.out, c.hasCtx, c.hasOut), c.want) << c.name;
  }
}

// Until tokenPresenceKnown is set, presence is inferred from TokenUsage and the counts; once it is
// set, only the stored flags count, so HasContext becomes false even though usage and
// ContextTokens still report context.
TEST(TokenPresence, KnownFlagsAreAuthoritative) {
  ParsedMessage m;
  m.TokenUsage = R"({"input_tokens":3,"output_tokens":4})";
  m.ContextTokens = 3;
  EXPECT_EQ(m.TokenPresence(), (TokenFlags{.HasContext = true, .HasOutput = true}));
  m.tokenPresenceKnown = true;
  m.HasOutputTokens = true;
  EXPECT_EQ(m.TokenPresence(), (TokenFlags{.HasContext = false, .HasOutput = true}));
}

// HasContext follows PeakContextTokens and HasOutput follows TotalOutputTokens, each counting only
// when above zero or flagged; unlike a message's context count, a negative peak does not count,
// and known flags override the counts.
TEST(AggregateTokenPresence, Table) {
  struct Case {
    const char* name;
    int64_t total, peak;
    bool hasTotal, hasPeak, known;
    TokenFlags want;
  } cases[] = {
      {"empty", 0, 0, false, false, false, {false, false}},
      {"counts above zero", 5, 9, false, false, false, {true, true}},
      {"negative peak does not count", 0, -1, false, false, false, {false, false}},
      {"flags", 0, 0, true, true, false, {true, true}},
      {"known flags win over counts", 5, 9, false, true, true,
       {.HasContext = true, .HasOutput = false}},
  };
  for (const auto& c : cases) {
    ParsedSession s;
    s.TotalOutputTokens = c.total;
    s.PeakContextTokens = c.peak;
    s.HasTotalOutputTokens = c.hasTotal;
    s.HasPeakContextTokens = c.hasPeak;
    s.aggregateTokenPresenceKnown = c.known;
    EXPECT_EQ(s.AggregateTokenPresence(), c.want) << c.name;
  }
}

// Coverage ORs the session aggregate with the presence of each message: a total of 10 gives
// output, a message holding the cache-read key with value 0 adds context, and an empty session
// takes output from a message with OutputTokens 2.
TEST(TokenCoverage, OrsSessionAndMessages) {
  ParsedSession s;
  s.TotalOutputTokens = 10;
  EXPECT_EQ(s.TokenCoverage({}), (TokenFlags{.HasContext = false, .HasOutput = true}));

  ParsedMessage ctxOnly;
  ctxOnly.TokenUsage = R"({"cache_read_input_tokens":0})";
  ParsedMessage none;
  EXPECT_EQ(s.TokenCoverage({none, ctxOnly}),
            (TokenFlags{.HasContext = true, .HasOutput = true}));

  ParsedSession empty;
  ParsedMessage outOnly;
  outOnly.OutputTokens = 2;
  EXPECT_EQ(empty.TokenCoverage({outOnly}),
            (TokenFlags{.HasContext = false, .HasOutput = true}));
}

}  // namespace
}  // namespace quorlant::parser
