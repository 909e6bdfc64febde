/*
 * Tests the OpenCode reader against SQLite databases that OpenCodeTestDB builds row by row in
 * temporary folders, read back through ListOpenCodeSessionMeta, ParseOpenCodeSession and
 * OpenCodeReader. Table-driven cases pin down which messages and parts are kept, how the first
 * message and tool calls are derived, and which rows count as not decoded. Other tests check that
 * a listing and a parse give the same virtual path and modification time, that NULL columns and
 * zero times read as empty, and the exact error texts. The rest cover reads beside a live writer:
 * nothing written to disk, write-ahead-log snapshots, and the busy timeout.
 */
#include "parser/opencode_parser.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "parser/opencode_testing.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::OpenCodeTestDB;
using testing::TempTree;

// Gives OpenCodeTestDB a callback that records a non-fatal failure of the running test with the
// given text, so a setup problem is reported without aborting the test at once.
OpenCodeTestDB::FailFunc failTest() {
  return [](const std::string& what) { ADD_FAILURE() << what; };
}

// A database file in a fresh folder.
struct Fixture {
  // Members are initialised in declaration order, and that order is needed: `path` is built from
  // `tree`, and `db` opens `path`.
  TempTree tree;
  std::string path = tree.Path("opencode.db");
  OpenCodeTestDB db{path, OpenCodeTestDB::Journal::kRollback, failTest()};
};

// On an error this reports a failure and returns an empty OpenCodeParse, so the caller's own check
// on Result stops the test instead of dereferencing a failed result.
OpenCodeParse mustParse(const std::string& dbPath, const std::string& id) {
  util::Result<OpenCodeParse> r = ParseOpenCodeSession(dbPath, id, "host");
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : OpenCodeParse{};
}

// Reads the whole file as raw bytes, so two reads can be compared byte for byte.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// The listing treats a missing file as an empty database, whereas ParseOpenCodeSession and
// OpenCodeReader::Open report "opencode db not found".
TEST(ListOpenCodeSessionMeta, MissingFileIsAnEmptyListing) {
  TempTree t;
  util::Result<OpenCodeListing> r = ListOpenCodeSessionMeta(t.Path("opencode.db"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Sessions.empty());
}

TEST(ListOpenCodeSessionMeta, RowOrderAndTheSameFileFactsAsTheParse) {
  Fixture f;
  f.db.Project("prj_1", "/nonexistent/work/app");
  f.db.Session("ses_b", "prj_1", "b", 1000, 1700000000123);
  f.db.Session("ses_a", "prj_1", "a", 1000, 1700000000456);
  // A row whose id is empty is left out of Sessions and counted in RowsWithoutID, which is why two
  // sessions are expected from three rows.
  f.db.Session("", "prj_1", "no id", 1000, 1000);
  f.db.User("msg_1", "ses_a", 2000);
  f.db.Text("prt_1", "msg_1", "ses_a", "hello", 2001);

  util::Result<OpenCodeListing> r = ListOpenCodeSessionMeta(f.path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Sessions.size(), 2u);
  EXPECT_EQ(r->RowsWithoutID, 1);
  EXPECT_EQ(r->Sessions[0].SessionID, "ses_b");
  EXPECT_EQ(r->Sessions[0].VirtualPath, f.path + "#ses_b");
  // FileMtime is time_updated in milliseconds times 1,000,000: 1700000000123 ms gives
  // 1700000000123'000'000.
  EXPECT_EQ(r->Sessions[0].FileMtime, 1700000000123'000'000);
  const OpenCodeSessionMeta& a = r->Sessions[1];
  // Parsing the second listed session must give the same virtual path and mtime, which is what
  // lets the sync engine match a stored session to its listing entry.
  OpenCodeParse p = mustParse(f.path, a.SessionID);
  ASSERT_TRUE(p.Result);
  EXPECT_EQ(p.Result->Session.File.Path, a.VirtualPath);
  EXPECT_EQ(p.Result->Session.File.Mtime, a.FileMtime);
}

TEST(ParseOpenCodeSession, ARealisticSession) {
  Fixture f;
  f.db.Project("prj_1", "/nonexistent/work/my-app");
  // The session is created at 1700000000000 and updated at 1700000009000; these become StartedAt
  // and EndedAt, and the parent id comes back with the "opencode:" prefix.
  f.db.Session("ses_1", "prj_1", "Fix the login bug", 1700000000000, 1700000009000, "ses_parent");
  f.db.User("msg_u", "ses_1", 1700000001000);
  f.db.Text("prt_u1", "msg_u", "ses_1", "the login fails\nplease fix", 1700000001001);
  f.db.Assistant("msg_a", "ses_1", 1700000002000);
  // Step parts add no content, so they leave no trace in the assistant message's text.
  f.db.Steps("prt_step", "msg_a", "ses_1", 1700000002001, 1700000002999);
  // Written out of order: the parts are put in time order.
  f.db.Text("prt_a3", "msg_a", "ses_1", "second", 1700000002300);
  // Parts sort by time, not by insert order: reasoning at 2100, "first" at 2200, "second" at 2300,
  // which gives the joined content checked below.
  f.db.Reasoning("prt_a1", "msg_a", "ses_1", "let me look", 1700000002100);
  f.db.Text("prt_a2", "msg_a", "ses_1", "first", 1700000002200);
  f.db.Assistant("msg_t", "ses_1", 1700000003000);
  f.db.Tool("prt_t1", "msg_t", "ses_1", "bash", "call_1", R"({"command":"ls -la","description":"List"})",
            1700000003100);
  f.db.Tool("prt_t2", "msg_t", "ses_1", "read", "call_2", R"({"filePath":"/w/a.go"})", 1700000003200);

  OpenCodeParse p = mustParse(f.path, "ses_1");
  EXPECT_TRUE(p.Warnings.Empty());
  ASSERT_TRUE(p.Result);
  const ParsedSession& s = p.Result->Session;
  EXPECT_EQ(s.ID, "opencode:ses_1");
  EXPECT_EQ(s.Agent, AgentOpenCode);
  EXPECT_EQ(s.Machine, "host");
  // The worktree "/nonexistent/work/my-app" is expected to give the project name "my_app": its
  // last component, with the hyphen turned into an underscore.
  EXPECT_EQ(s.Project, "my_app");
  EXPECT_EQ(s.ParentSessionID, "opencode:ses_parent");
  EXPECT_TRUE(s.RelationshipType.empty());
  EXPECT_EQ(s.FirstMessage, "Fix the login bug");
  EXPECT_EQ(s.StartedAt, util::Time::FromUnixMillis(1700000000000));
  EXPECT_EQ(s.EndedAt, util::Time::FromUnixMillis(1700000009000));
  EXPECT_EQ(s.MessageCount, 3);
  EXPECT_EQ(s.UserMessageCount, 1);
  // A session from the database has no transcript file of its own, so its file size stays 0 and
  // its hash empty.
  EXPECT_EQ(s.File.Size, 0);
  EXPECT_TRUE(s.File.Hash.empty());

  const std::vector<ParsedMessage>& m = p.Result->Messages;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Role, RoleUser);
  EXPECT_EQ(m[0].Content, "the login fails\nplease fix");
  EXPECT_EQ(m[0].Timestamp, util::Time::FromUnixMillis(1700000001000));
  // Ordinals count from zero in the order messages are kept, so the second kept message has
  // ordinal 1.
  EXPECT_EQ(m[1].Ordinal, 1);
  EXPECT_EQ(m[1].Content, "[Thinking]\nlet me look\n[/Thinking]\nfirst\nsecond");
  EXPECT_EQ(m[1].ContentLength, static_cast<int64_t>(m[1].Content.size()));
  EXPECT_TRUE(m[1].HasThinking);
  EXPECT_FALSE(m[1].HasToolUse);
  EXPECT_TRUE(m[1].Model.empty());
  EXPECT_TRUE(m[1].TokenUsage.empty());
  // A message with only tool parts is kept with empty content; its tool calls are what make it
  // count.
  EXPECT_EQ(m[2].Content, "");
  EXPECT_TRUE(m[2].HasToolUse);
  ASSERT_EQ(m[2].ToolCalls.size(), 2u);
  EXPECT_EQ(m[2].ToolCalls[0].ToolUseID, "call_1");
  EXPECT_EQ(m[2].ToolCalls[0].ToolName, "bash");
  // The category is expected to be the tool name mapped to a capitalised form: "bash" gives "Bash"
  // and "read" gives "Read".
  EXPECT_EQ(m[2].ToolCalls[0].Category, "Bash");
  EXPECT_EQ(m[2].ToolCalls[0].InputJSON, R"({"command":"ls -la","description":"List"})");
  EXPECT_EQ(m[2].ToolCalls[1].Category, "Read");
  EXPECT_TRUE(m[2].ToolResults.empty());
}

TEST(ParseOpenCodeSession, FirstMessage) {
  // At 310 characters this is longer than the first-message limit; the expected value is the first
  // 300 characters followed by "...".
  const std::string longText(310, 'x');
  struct Case {
    std::string name, title, userText, want;
  };
  // The second case shows that the user's text is trimmed and its line break becomes a single
  // space, giving "line one line two".
  const Case cases[] = {
      {"custom title wins over the user's text", "  Refactor parser  ", "do it", "Refactor parser"},
      {"default title gives way", "New session - 2025-06-01T10:20:30.123Z", " line one\nline two ",
       "line one line two"},
      {"child default title gives way", "Child session - 2025-06-01T10:20:30.123Z", "sub task", "sub task"},
      {"empty title gives way", "", "hello", "hello"},
      {"long title is cut", longText, "hello", std::string(300, 'x') + "..."},
      {"long text is cut", "", longText, std::string(300, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.db.Project("prj", "/");
    f.db.Session("ses", "prj", c.title, 1, 2);
    // The assistant speaks first, so when the title gives way, the first message comes from the
    // first user message and not from the first message of the session.
    f.db.Assistant("msg_0", "ses", 5);
    f.db.Text("prt_0", "msg_0", "ses", "assistant speaks first", 6);
    f.db.User("msg_1", "ses", 10);
    f.db.Text("prt_1", "msg_1", "ses", c.userText, 11);
    OpenCodeParse p = mustParse(f.path, "ses");
    ASSERT_TRUE(p.Result);
    EXPECT_EQ(p.Result->Session.FirstMessage, c.want);
    EXPECT_EQ(p.Result->Session.Project, "unknown");  // the global project's worktree "/"
  }
}

TEST(IsOpenCodeDefaultTitle, WholePatternOnly) {
  // Only the whole pattern matches: a missing milliseconds field, trailing text, a different case,
  // an extra blank, a missing "T" or a digit outside ASCII each give false.
  const std::pair<std::string, bool> cases[] = {
      {"New session - 2025-01-02T03:04:05.678Z", true},
      {"Child session - 1999-12-31T23:59:59.000Z", true},
      {"New session - 2025-01-02T03:04:05Z", false},             // no milliseconds
      {"New session - 2025-01-02T03:04:05.678Z!", false},        // trailing text
      {"new session - 2025-01-02T03:04:05.678Z", false},         // case matters
      {"New session -  2025-01-02T03:04:05.678Z", false},        // two blanks
      {"New session - 2025-01-02 03:04:05.678Z", false},         // no T
      {"New session - 2025-01-0\xd9\xa2T03:04:05.678Z", false},  // a non-ASCII digit
      {"My session - 2025-01-02T03:04:05.678Z", false},
      {"", false},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(IsOpenCodeDefaultTitle(title), want) << title;
}

TEST(ParseOpenCodeSession, WhatMakesAMessageCount) {
  struct Case {
    std::string name;
    std::function<void(OpenCodeTestDB&)> build;  // rows of message "m" in session "ses"
    bool kept;
    int warnings;
    std::string content = "";  // of the kept message
  };
  // A tool part whose "tool" field is a number cannot be read, so it adds one warning and no call,
  // yet its message is still kept with empty content.
  const Case cases[] = {
      {"tool part whose data does not read: kept, empty, no call",
       [](OpenCodeTestDB& db) {
         db.Assistant("m", "ses", 10);
         db.PartRow("p", "m", "ses", R"({"type":"tool","tool":5,"callID":"c"})", 11);
       },
       true, 1},
      {"tool part with a state that is not an object: the call without input",
       [](OpenCodeTestDB& db) {
         db.Assistant("m", "ses", 10);
         // A "state" that is a string instead of an object counts as one warning but still yields
         // the call, without input, beside the text part.
         db.PartRow("p", "m", "ses", R"({"type":"tool","tool":"bash","callID":"c","state":"pending"})", 11);
         db.Text("p2", "m", "ses", "running it", 12);
       },
       true, 1, "running it"},
      {"only step parts",
       [](OpenCodeTestDB& db) {
         db.Assistant("m", "ses", 10);
         db.Steps("p", "m", "ses", 11, 12);
       },
       false, 0},
      {"only blank text",
       [](OpenCodeTestDB& db) {
         db.User("m", "ses", 10);
         db.Text("p", "m", "ses", " \n\t ", 11);
       },
       false, 0},
      {"another role",
       [](OpenCodeTestDB& db) {
         db.MessageRow("m", "ses", R"({"role":"system"})", 10);
         db.Text("p", "m", "ses", "injected", 11);
       },
       false, 0},
      {"message data that is not JSON",
       [](OpenCodeTestDB& db) {
         db.MessageRow("m", "ses", R"({"role":"user")", 10);
         db.Text("p", "m", "ses", "lost", 11);
       },
       false, 1},
      {"role of the wrong kind",
       [](OpenCodeTestDB& db) {
         db.MessageRow("m", "ses", R"({"role":["user"]})", 10);
         db.Text("p", "m", "ses", "lost", 11);
       },
       false, 1},
      {"part data that is not JSON beside a good part",
       [](OpenCodeTestDB& db) {
         db.User("m", "ses", 10);
         db.PartRow("p1", "m", "ses", "not json", 11);
         db.Text("p2", "m", "ses", "kept", 12);
       },
       true, 1, "kept"},
      {"text field of the wrong kind beside a good part",
       [](OpenCodeTestDB& db) {
         db.User("m", "ses", 10);
         db.PartRow("p1", "m", "ses", R"({"type":"text","text":{"x":1}})", 11);
         db.Text("p2", "m", "ses", "kept", 12);
       },
       true, 1, "kept"},
      {"part data nested too deep",
       [](OpenCodeTestDB& db) {
         db.User("m", "ses", 10);
         // Three hundred nested brackets go past the JSON depth limit, so the part is dropped with
         // one warning, and with no other part the message is not kept.
         db.PartRow(
             "p1", "m", "ses",
             R"({"type":"text","text":"deep","x":)" + std::string(300, '[') + std::string(300, ']') + "}",
             11);
       },
       false, 1},
      {"content preferred over text",
       [](OpenCodeTestDB& db) {
         db.User("m", "ses", 10);
         // The non-empty "content" wins over "text" here; p2's empty "content" falls back to "t",
         // and p3's unknown "patch" type is passed over, giving "c\nt".
         db.PartRow("p1", "m", "ses", R"({"type":"text","content":"c","text":"t","extra":{"a":[1]}})", 11);
         db.PartRow("p2", "m", "ses", R"({"type":"text","content":"","text":"t"})", 12);
         db.PartRow("p3", "m", "ses", R"({"type":"patch","text":"not shown"})", 13);
       },
       true, 0, "c\nt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.db.Project("prj", "/");
    f.db.Session("ses", "prj", "t", 1, 2);
    c.build(f.db);
    OpenCodeParse p = mustParse(f.path, "ses");
    EXPECT_EQ(p.Result.has_value(), c.kept);
    EXPECT_EQ(p.Warnings.RowsNotDecoded, c.warnings);
    if (p.Result) {
      EXPECT_EQ(p.Result->Messages.at(0).Content, c.content);
    }
  }
}

TEST(ParseOpenCodeSession, ToolCallFields) {
  struct Case {
    std::string name, data;
    size_t calls;
    std::string input;
  };
  // The input is stored exactly as written, with its spacing and key order; a string input keeps
  // its JSON quotes, and a null or missing input gives "".
  const Case cases[] = {
      {"input kept as stored",
       R"({"type":"tool","tool":"edit","callID":"c","state":{"input": {"b":1, "a":[2]}}})", 1,
       R"({"b":1, "a":[2]})"},
      {"string input", R"({"type":"tool","tool":"bash","callID":"c","state":{"input":"ls"}})", 1, R"("ls")"},
      {"null input", R"({"type":"tool","tool":"bash","callID":"c","state":{"input":null}})", 1, ""},
      {"no state", R"({"type":"tool","tool":"bash","callID":"c"})", 1, ""},
      {"no tool name: no call", R"({"type":"tool","callID":"c","state":{"input":{}}})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.db.Project("prj", "/");
    f.db.Session("ses", "prj", "t", 1, 2);
    f.db.Assistant("m", "ses", 10);
    f.db.PartRow("p", "m", "ses", c.data, 11);
    OpenCodeParse p = mustParse(f.path, "ses");
    ASSERT_TRUE(p.Result);
    const ParsedMessage& m = p.Result->Messages.at(0);
    EXPECT_TRUE(m.HasToolUse);
    ASSERT_EQ(m.ToolCalls.size(), c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(m.ToolCalls[0].InputJSON, c.input);
    }
    // Even the case without a tool name, which gives no call, raises no warning, yet HasToolUse is
    // still set on the message.
    EXPECT_TRUE(p.Warnings.Empty());
  }
}

TEST(ParseOpenCodeSession, NoMessageWorthKeepingIsNoSessionAndNoError) {
  Fixture f;
  f.db.Project("prj", "/");
  f.db.Session("ses", "prj", "Custom title", 0, 0);
  // The system-role message is passed over and the user message has no parts, so nothing is kept:
  // Result is empty and the call still succeeds.
  f.db.MessageRow("m1", "ses", R"({"role":"system"})", 10);
  f.db.Text("p1", "m1", "ses", "x", 11);
  f.db.User("m2", "ses", 12);
  OpenCodeParse p = mustParse(f.path, "ses");
  EXPECT_FALSE(p.Result);
}

TEST(ParseOpenCodeSession, ZeroTimesAreTheZeroTime) {
  Fixture f;
  f.db.Project("prj", "/");
  f.db.Session("ses", "prj", "t", 0, 0);
  f.db.User("m", "ses", 0);
  f.db.Text("p", "m", "ses", "hi", 0);
  OpenCodeParse p = mustParse(f.path, "ses");
  ASSERT_TRUE(p.Result);
  EXPECT_TRUE(p.Result->Session.StartedAt.IsZero());
  EXPECT_TRUE(p.Result->Session.EndedAt.IsZero());
  EXPECT_TRUE(p.Result->Messages[0].Timestamp.IsZero());
  // Zero times stay the zero time, and an update time of 0 gives an mtime of 0 instead of a scaled
  // value.
  EXPECT_EQ(p.Result->Session.File.Mtime, 0);
}

TEST(ParseOpenCodeSession, NullColumnsReadAsEmpty) {
  // An older or damaged database without the NOT NULL constraints.
  TempTree t;
  const std::string path = t.Path("opencode.db");
  {
    // Without the standard schema the tables below allow NULLs, so the test can check how NULL
    // columns read.
    OpenCodeTestDB db(path, OpenCodeTestDB::Journal::kRollback, failTest(), /*createSchema=*/false);
    db.Exec(R"sql(
      CREATE TABLE project (id text, worktree text);
      CREATE TABLE session (id text, project_id text, parent_id text, title text,
                            time_created integer, time_updated integer);
      CREATE TABLE message (id text, session_id text, time_created integer, data text);
      CREATE TABLE part (id text, message_id text, session_id text, time_created integer, data text);
      INSERT INTO session VALUES ('ses', NULL, NULL, NULL, NULL, NULL);
      INSERT INTO message VALUES ('m1', 'ses', NULL, '{"role":"user"}');
      INSERT INTO part VALUES ('p1', 'm1', 'ses', NULL, '{"type":"text","text":"hi"}');
      INSERT INTO part VALUES ('p2', 'm1', 'ses', NULL, NULL);
      INSERT INTO message VALUES ('m2', 'ses', 5, NULL);
      INSERT INTO part VALUES ('p3', 'm2', 'ses', 6, '{"type":"text","text":"lost"}');
    )sql");
  }
  util::Result<OpenCodeListing> l = ListOpenCodeSessionMeta(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->Sessions.size(), 1u);
  // The session row is all NULL: time_updated reads as 0, the project as "unknown" and the parent
  // as empty.
  EXPECT_EQ(l->Sessions[0].FileMtime, 0);
  OpenCodeParse p = mustParse(path, "ses");
  ASSERT_TRUE(p.Result);
  EXPECT_EQ(p.Result->Session.Project, "unknown");
  // Only m1 is kept: m2's NULL data cannot be read, so it and its "lost" part are dropped, while
  // p2's NULL data adds no second warning.
  EXPECT_EQ(p.Result->Session.FirstMessage, "hi");
  EXPECT_TRUE(p.Result->Session.ParentSessionID.empty());
  ASSERT_EQ(p.Result->Messages.size(), 1u);
  EXPECT_EQ(p.Warnings.RowsNotDecoded, 1);  // the message without data
}

TEST(ParseOpenCodeSession, Errors) {
  TempTree t;
  const std::string good = t.Path("good/opencode.db");
  t.Dir("good");
  {
    OpenCodeTestDB db(good, OpenCodeTestDB::Journal::kRollback, failTest());
    db.Project("prj", "/");
    db.Session("ses", "prj", "t", 1, 2);
  }
  const std::string noParts = t.Path("old/opencode.db");
  t.Dir("old");
  {
    OpenCodeTestDB db(noParts, OpenCodeTestDB::Journal::kRollback, failTest());
    db.Project("prj", "/");
    db.Session("ses", "prj", "t", 1, 2);
    db.Exec("DROP TABLE part");
  }
  // Four kilobytes of one repeated byte make a file that exists but has no SQLite header; opening
  // it works, and the error first appears at the first query, as the expected texts show.
  const std::string garbage = t.File("garbage/opencode.db", std::string(4096, 'g'));
  const std::string missing = t.Path("none/opencode.db");

  struct Case {
    std::string path, id, want;
  };
  // Each case pins down the whole error text, including the step it came from: a missing file, an
  // unknown id, a dropped part table and a file that is not a database.
  const Case cases[] = {
      {missing, "ses", "opencode db not found: " + missing},
      {good, "ses_gone", "loading opencode session ses_gone: no such session"},
      {noParts, "ses", "loading parts for ses: no such table: part"},
      {garbage, "ses", "loading opencode session ses: file is not a database"},
  };
  for (const Case& c : cases) {
    util::Result<OpenCodeParse> r = ParseOpenCodeSession(c.path, c.id, "host");
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  util::Result<OpenCodeListing> l = ListOpenCodeSessionMeta(garbage);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "listing opencode sessions: file is not a database");
}

// The database is another program's: reading it changes no byte of it and
// leaves no file beside it.
TEST(OpenCodeDB, ReadingWritesNothing) {
  Fixture f;
  f.db.Project("prj", "/");
  f.db.Session("ses", "prj", "t", 1, 2);
  f.db.User("m", "ses", 10);
  f.db.Text("p", "m", "ses", "hello", 11);
  // The bytes and the write time are both recorded, so that any write by a reader shows up even if
  // the file ends up with the same contents.
  const std::string before = fileBytes(f.path);
  const auto mtime = std::filesystem::last_write_time(f.path);

  ASSERT_TRUE(ListOpenCodeSessionMeta(f.path).ok());
  ASSERT_TRUE(mustParse(f.path, "ses").Result);

  EXPECT_EQ(fileBytes(f.path), before);
  EXPECT_EQ(std::filesystem::last_write_time(f.path), mtime);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.tree.root())) {
    names.push_back(e.path().filename().string());
  }
  // In rollback mode no journal or other side file may be left beside the database after the
  // reads.
  EXPECT_EQ(names, std::vector<std::string>{"opencode.db"});
}

// OpenCode writes while it is read: in write-ahead-log mode a reader sees
// what was committed and never waits; the journal mode stays.
TEST(OpenCodeDB, WALWithAConcurrentWriter) {
  TempTree t;
  const std::string path = t.Path("opencode.db");
  OpenCodeTestDB writer(path, OpenCodeTestDB::Journal::kWAL, failTest());
  writer.Project("prj", "/");
  writer.Session("ses", "prj", "t", 1, 2);
  writer.User("m1", "ses", 10);
  writer.Text("p1", "m1", "ses", "committed", 11);

  // The writer holds the write lock with uncommitted rows and a new update time; in
  // write-ahead-log mode readers still see the last commit.
  writer.Exec("BEGIN IMMEDIATE");
  writer.Assistant("m2", "ses", 20);
  writer.Text("p2", "m2", "ses", "in flight", 21);
  writer.Touch("ses", 30);
  const auto start = std::chrono::steady_clock::now();
  util::Result<OpenCodeListing> l = ListOpenCodeSessionMeta(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  // The listing reports the committed update time 2 (2'000'000), not the uncommitted 30.
  EXPECT_EQ(l->Sessions.at(0).FileMtime, 2'000'000);
  OpenCodeParse p = mustParse(path, "ses");
  ASSERT_TRUE(p.Result);
  EXPECT_EQ(p.Result->Messages.size(), 1u);
  // Staying under two seconds shows the reader never waited on the writer's lock, which is well
  // below the three-second busy timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  writer.Exec("COMMIT");

  p = mustParse(path, "ses");
  ASSERT_TRUE(p.Result);
  ASSERT_EQ(p.Result->Messages.size(), 2u);
  EXPECT_EQ(p.Result->Messages[1].Content, "in flight");
  // After COMMIT the update time 30 gives 30'000'000 and the second message appears.
  EXPECT_EQ(p.Result->Session.File.Mtime, 30'000'000);

  sqlite3_stmt* st = nullptr;
  // The reader must not have changed the journal mode the writer set.
  ASSERT_EQ(sqlite3_prepare_v2(writer.handle(), "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
}

// One reader for many sessions: every read sees what was committed before
// it, not the state at the reader's first read.
TEST(OpenCodeReader, EachReadSeesTheLatestCommit) {
  TempTree t;
  // Unlike ListOpenCodeSessionMeta, Open treats a missing file as an error.
  EXPECT_EQ(OpenCodeReader::Open(t.Path("none.db")).error().message(),
            "opencode db not found: " + t.Path("none.db"));

  const std::string path = t.Path("opencode.db");
  OpenCodeTestDB writer(path, OpenCodeTestDB::Journal::kWAL, failTest());
  writer.Project("prj", "/nonexistent/work/app");
  for (const std::string id : {"ses_1", "ses_2"}) {
    writer.Session(id, "prj", "t", 1, 2);
    writer.User(id + "_m", id, 10);
    writer.Text(id + "_p", id + "_m", id, "hello " + id, 11);
  }
  util::Result<std::unique_ptr<OpenCodeReader>> r = OpenCodeReader::Open(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  OpenCodeReader& reader = **r;

  util::Result<OpenCodeListing> l = reader.List();
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->Sessions.size(), 2u);
  util::Result<OpenCodeParse> one = reader.Parse("ses_1", "host");
  ASSERT_TRUE(one.ok() && one->Result) << (one.ok() ? "no session" : one.error().message());
  EXPECT_EQ(one->Result->Messages.size(), 1u);

  // These writes come after the reader's first list and parse; the later reads must see them.
  writer.User("ses_1_m2", "ses_1", 20);
  writer.Text("ses_1_p2", "ses_1_m2", "ses_1", "again", 21);
  writer.Session("ses_3", "prj", "t", 1, 2);
  writer.Touch("ses_1", 30);

  util::Result<OpenCodeParse> two = reader.Parse("ses_2", "host");
  ASSERT_TRUE(two.ok() && two->Result);
  EXPECT_EQ(two->Result->Session.Project, "app");
  one = reader.Parse("ses_1", "host");
  ASSERT_TRUE(one.ok() && one->Result);
  EXPECT_EQ(one->Result->Messages.size(), 2u);
  // Touch to 30 ms gives 30'000'000, and the new message makes two.
  EXPECT_EQ(one->Result->Session.File.Mtime, 30'000'000);
  l = reader.List();
  ASSERT_TRUE(l.ok());
  // The session added after the first listing shows up, so the listing is read fresh on each call.
  EXPECT_EQ(l->Sessions.size(), 3u);
  EXPECT_EQ(reader.Parse("ses_9", "host").error().message(),
            "loading opencode session ses_9: no such session");
}

// A writer that keeps the database locked past the busy timeout: the read
// fails with an error that says so, and succeeds once the lock is gone.
TEST(OpenCodeDB, LockedPastTheBusyTimeout) {
  Fixture f;
  f.db.Project("prj", "/");
  f.db.Session("ses", "prj", "t", 1, 2);
  f.db.User("m", "ses", 10);
  f.db.Text("p", "m", "ses", "hello", 11);
  // In rollback mode an exclusive transaction with an uncommitted change keeps every reader out
  // until COMMIT.
  f.db.Exec("BEGIN EXCLUSIVE");
  f.db.Touch("ses", 3);

  const auto start = std::chrono::steady_clock::now();
  util::Result<OpenCodeParse> r = ParseOpenCodeSession(f.path, "ses", "host");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrOpenCodeBusy)) << r.error().message();
  // The parse must have waited out most of the three-second busy timeout before failing; the
  // 2.5-second bound allows for timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  util::Result<OpenCodeListing> l = ListOpenCodeSessionMeta(f.path);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().Is(ErrOpenCodeBusy)) << l.error().message();

  f.db.Exec("COMMIT");
  OpenCodeParse p = mustParse(f.path, "ses");
  ASSERT_TRUE(p.Result);
  // Once the lock is gone the same read succeeds and sees the committed update time 3, giving
  // 3'000'000.
  EXPECT_EQ(p.Result->Session.File.Mtime, 3'000'000);
}

}  // namespace
}  // namespace quorlant::parser
