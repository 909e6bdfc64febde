// The push engine against a real PostgreSQL server.
#include "postgres/push.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "postgres/pg_testing.h"
#include "postgres/push_values.h"
#include "util/log.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::postgres {
namespace {

using store::Message;
using store::Session;

// Built once on first call and shared by every test and helper.
const util::Context& bg() {
  static const util::Context ctx = util::Context::Background();
  return ctx;
}

// One local archive and the engine that pushes it under `machine`.
struct Machine {
  // Members are destroyed in reverse order: sync goes before the local DB whose raw pointer it was
  // given, and the DB goes before the directory holding its file.
  platform::testing::TempDir dir;
  std::unique_ptr<db::DB> local;
  std::unique_ptr<Sync> sync;
};

// Every session gets the same project, agent and times. Machine is "local" here, yet the pushed
// row carries the engine's machine name, as the check on session b below shows. MessageCount is
// left for AddSession to set.
Session MakeSession(const std::string& id) {
  Session s;
  s.ID = id;
  s.Project = "proj";
  s.Machine = "local";
  s.Agent = "claude";
  s.FirstMessage = "hello " + id;
  s.StartedAt = "2024-05-01T09:00:00Z";
  s.EndedAt = "2024-05-01T10:00:00Z";
  s.MessageCount = 0;
  s.UserMessageCount = 1;
  return s;
}

// Builds n messages with ordinals 0..n-1. Even ordinals are user messages with no model, odd ones
// assistant messages with "model-a". Each ordinal where i % 3 == 1 carries one Read tool call with
// one result event. For n = 1205 that is ordinals 1, 4, ..., 1204, so 402 tool calls; for n = 4 or
// 2 it is ordinal 1 alone.
std::vector<Message> MakeMessages(const std::string& id, int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) {
    Message m;
    m.SessionID = id;
    m.Ordinal = i;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Content = "message " + std::to_string(i) + " of " + id;
    m.ContentLength = static_cast<int>(m.Content.size());
    m.Timestamp = "2024-05-01T09:00:00Z";
    m.Model = i % 2 == 0 ? "" : "model-a";
    if (i % 3 == 1) {
      store::ToolCall tc;
      tc.ToolName = "Read";
      tc.Category = "Read";
      tc.ToolUseID = "tu" + std::to_string(i);
      tc.InputJSON = "{\"path\":\"x\"}";
      tc.ResultContentLength = 7;
      tc.ResultContent = "content";
      tc.ResultEvents.push_back({.ToolUseID = tc.ToolUseID,
                                 .Source = "tool",
                                 .Status = "ok",
                                 .Content = "done",
                                 .ContentLength = 4,
                                 .EventIndex = 0});
      m.ToolCalls.push_back(tc);
      m.HasToolUse = true;
    }
    out.push_back(m);
  }
  return out;
}

class PushTest : public testing::PgTest {
 protected:
  // A fatal failure in the base setup returns before a schema is made. Each test then works in its
  // own fresh schema, read back through the admin pool.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PgTest::SetUp());
    schema_ = FreshSchema();
    admin_ = AdminPool(schema_);
  }

  // Returns nullptr after recording a failure, so callers must assert on it. The engine pushes as
  // user "u-<name>" with an email built from the name, and its tables exist before any test
  // pushes.
  std::unique_ptr<Machine> NewMachine(const std::string& name) {
    auto m = std::make_unique<Machine>();
    auto local = db::DB::Open(m->dir / "sessions.db");
    EXPECT_TRUE(local.ok()) << local.error().message();
    if (!local.ok()) return nullptr;
    m->local = std::move(*local);
    auto sync = Sync::New(server_->URL(), schema_, m->local.get(), name, false, "u-" + name,
                          name + "@example.com");
    EXPECT_TRUE(sync.ok()) << sync.error().message();
    if (!sync.ok()) return nullptr;
    m->sync = std::move(*sync);
    EXPECT_TRUE(m->sync->EnsureSchema(bg()).ok());
    return m;
  }

  // MessageCount is set to the number of messages inserted, so the session row agrees with its
  // messages. A failing ASSERT here returns only from this helper, not from the calling test.
  static void AddSession(db::DB& local, Session s, int messages) {
    s.MessageCount = messages;
    ASSERT_TRUE(local.UpsertSession(s).ok());
    if (messages > 0) {
      ASSERT_TRUE(local.InsertMessages(MakeMessages(s.ID, messages)).ok());
    }
  }

  // On failure the error is recorded and an all-default result comes back, so the test's later
  // count checks fail as well.
  PushResult MustPush(Machine& m, bool full = false) {
    auto r = m.sync->Push(bg(), full);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : PushResult{};
  }

  std::string Scalar(const std::string& sql, const Args& args = {}) {
    auto rows = admin_->Query(bg(), sql, args);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    if (!rows.ok() || rows->size() == 0) return "<none>";
    return rows->IsNull(0, 0) ? "<null>" : std::string(rows->Text(0, 0));
  }

  // Every row's id and transaction id: any insert, update or delete of a
  // row changes this text.
  std::string Snapshot(const std::string& machine = "") {
    // The machine filter is applied to sessions and reached from messages and tool calls through
    // the join, so a filtered snapshot covers that machine's child rows. xmin is the id of the
    // transaction that last wrote the row, and ORDER BY x keeps the text independent of scan
    // order.
    std::string where = machine.empty() ? "" : " WHERE s.machine = '" + machine + "'";
    return Scalar(
        "SELECT string_agg(x, ';' ORDER BY x) FROM ("
        "SELECT s.id || '@' || s.xmin::text || '@' || s.updated_at::text AS x FROM sessions s" +
        where +
        " UNION ALL SELECT m.session_id || '/' || m.ordinal || '@' || m.xmin::text FROM messages m "
        "JOIN sessions s ON s.id = m.session_id" +
        where +
        " UNION ALL SELECT t.session_id || '/t' || t.id || '@' || t.xmin::text FROM tool_calls t "
        "JOIN sessions s ON s.id = t.session_id" +
        where + ") q");
  }

  std::string schema_;
  std::unique_ptr<Pool> admin_;
};

TEST_F(PushTest, NewRefusesBadSettingsBeforeConnecting) {
  platform::testing::TempDir dir;
  auto local = db::DB::Open(dir / "sessions.db");
  ASSERT_TRUE(local.ok());
  // Nothing listens on port 1: each refusal comes before any connection.
  const std::string dead = "postgres://u@127.0.0.1:1/db?sslmode=disable";
  struct Case {
    std::string url, machine;
    db::DB* local;
    std::string want;
  } cases[] = {
      {"", "m", local->get(), "postgres URL is required"},
      {dead, "", local->get(), "machine name must not be empty"},
      {dead, "local", local->get(),
       "machine name \"local\" is reserved; choose a different pg.machine_name"},
      {dead, "m", nullptr, "local db is required"},
  };
  // Comparing the exact message shows which check refused. The empty URL case uses a valid
  // machine, so only the URL check can fire.
  for (const Case& c : cases) {
    auto s = Sync::New(c.url, "quorlant", c.local, c.machine, false, "", "");
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST_F(PushTest, StatusBeforeAnyPushAndAfter) {
  platform::testing::TempDir dir;
  auto local = db::DB::Open(dir / "sessions.db");
  ASSERT_TRUE(local.ok());
  // No EnsureSchema is called in this test: Status answers before the tables exist, and the Push
  // below succeeds on its own.
  auto sync = Sync::New(server_->URL(), schema_, local->get(), "alpha", false, "", "");
  ASSERT_TRUE(sync.ok()) << sync.error().message();
  auto st = (*sync)->Status(bg());  // the tables do not exist yet
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Machine, "alpha");
  EXPECT_EQ(st->LastPushAt, "");
  EXPECT_EQ(st->PGSessions, 0);
  EXPECT_EQ(st->PGMessages, 0);

  AddSession(**local, MakeSession("s1"), 3);
  ASSERT_TRUE((*sync)->Push(bg(), false).ok());
  st = (*sync)->Status(bg());
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->LastPushAt.empty());
  EXPECT_EQ(st->PGSessions, 1);
  EXPECT_EQ(st->PGMessages, 3);
  EXPECT_TRUE((*sync)->Close().ok());
  // A second Close also succeeds.
  EXPECT_TRUE((*sync)->Close().ok());
}

TEST_F(PushTest, FirstPushThenNoChangeThenOneChangedSession) {
  auto m = NewMachine("alpha");
  ASSERT_TRUE(m);
  AddSession(*m->local, MakeSession("a"), 1205);  // two pages of local messages
  AddSession(*m->local, MakeSession("b"), 4);
  AddSession(*m->local, MakeSession("c"), 0);

  // 1205 + 4 + 0 = 1209 messages across the three sessions. Tool calls and result events are 402
  // from session a plus 1 from session b; session c adds none.
  PushResult first = MustPush(*m);
  EXPECT_EQ(first.SessionsPushed, 3);
  EXPECT_EQ(first.MessagesPushed, 1209);
  EXPECT_EQ(first.Errors, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM messages WHERE session_id = 'a'"), "1205");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tool_calls"), std::to_string(402 + 1));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tool_result_events"), std::to_string(402 + 1));
  EXPECT_EQ(Scalar("SELECT machine || ',' || pushed_by_user_id || ',' || pushed_by_email "
                   "FROM sessions WHERE id = 'b'"),
            "alpha,u-alpha,alpha@example.com");
  auto watermark = m->local->GetSyncState(kLastPushAtKey);
  ASSERT_TRUE(watermark.ok());
  // Only the length is compared: the watermark must be in the millisecond UTC form, whatever
  // instant it holds.
  EXPECT_EQ(watermark->size(), std::string("2024-05-01T09:00:00.000Z").size()) << *watermark;
  auto state = m->local->GetSyncState(kLastPushBoundaryStateKey);
  ASSERT_TRUE(state.ok());
  // rfind at position 0 is a starts-with test. The stored boundary state is JSON whose cutoff
  // equals the watermark and whose fingerprints map starts with session a.
  EXPECT_EQ(state->rfind("{\"cutoff\":\"" + *watermark + "\",\"fingerprints\":{\"a\":", 0), 0u)
      << *state;

  // Nothing changed: nothing is written, the watermark moves on.
  const std::string before = Snapshot();
  PushResult again = MustPush(*m);
  EXPECT_EQ(again.SessionsPushed, 0);
  EXPECT_EQ(again.MessagesPushed, 0);
  EXPECT_EQ(Snapshot(), before);
  auto moved = m->local->GetSyncState(kLastPushAtKey);
  // The watermark may stay or advance but must not go back.
  EXPECT_GE(*moved, *watermark);

  // A rename is re-sent alone; its messages stay as they are.
  ASSERT_TRUE(m->local->RenameSession("b", std::string("renamed")).ok());
  PushResult renamed = MustPush(*m);
  EXPECT_EQ(renamed.SessionsPushed, 1);
  EXPECT_EQ(renamed.MessagesPushed, 0);
  EXPECT_EQ(Scalar("SELECT display_name FROM sessions WHERE id = 'b'"), "renamed");
  const std::string after = Snapshot();
  // Both strings are cut at session b's own entry. What lies before it includes every row of
  // session a, whose xmin values must be unchanged.
  EXPECT_EQ(after.substr(0, after.find(";b@")), before.substr(0, before.find(";b@")))
      << "session a was touched";

  // A changed model with equal counts and lengths rewrites that session's
  // messages and bumps updated_at.
  const std::string stamp = Scalar("SELECT updated_at::text FROM sessions WHERE id = 'b'");
  std::vector<Message> msgs = MakeMessages("b", 4);
  msgs[1].Model = "model-b";
  // The count and content lengths are the same as before; only ordinal 1's model differs. The
  // rename alongside also changes the session row itself.
  ASSERT_TRUE(m->local->ReplaceSessionMessages("b", msgs).ok());
  ASSERT_TRUE(m->local->RenameSession("b", std::string("renamed again")).ok());
  PushResult remodelled = MustPush(*m);
  EXPECT_EQ(remodelled.SessionsPushed, 1);
  EXPECT_EQ(remodelled.MessagesPushed, 4);
  EXPECT_EQ(Scalar("SELECT model FROM messages WHERE session_id = 'b' AND ordinal = 1"), "model-b");
  EXPECT_NE(Scalar("SELECT updated_at::text FROM sessions WHERE id = 'b'"), stamp);
}

TEST_F(PushTest, EmptiedDatabaseForcesFullPush) {
  auto m = NewMachine("alpha");
  ASSERT_TRUE(m);
  AddSession(*m->local, MakeSession("a"), 3);
  MustPush(*m);
  // Rows vanish on the server while the local sync state still records the earlier push.
  ASSERT_TRUE(admin_->Exec(bg(), "DELETE FROM sessions").ok());

  util::LogCapture log;
  PushResult r = MustPush(*m);
  EXPECT_TRUE(log.Contains("PG has 0 sessions for machine \"alpha\"; forcing full push"));
  EXPECT_EQ(r.SessionsPushed, 1);
  EXPECT_EQ(r.MessagesPushed, 3);
  // A total of 3 shows the resend left no duplicate messages.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM messages"), "3");
}

TEST_F(PushTest, TwoMachinesShareOneDatabaseAndDeleteOnlyTheirOwnRows) {
  auto alpha = NewMachine("alpha");
  auto beta = NewMachine("beta");
  ASSERT_TRUE(alpha && beta);
  AddSession(*alpha->local, MakeSession("a1"), 2);
  AddSession(*alpha->local, MakeSession("a2"), 2);
  AddSession(*alpha->local, MakeSession("shared"), 2);
  AddSession(*beta->local, MakeSession("b1"), 2);
  AddSession(*beta->local, MakeSession("shared"), 2);
  MustPush(*alpha);
  MustPush(*beta);  // the later push takes the shared session over
  EXPECT_EQ(Scalar("SELECT machine FROM sessions WHERE id = 'shared'"), "beta");
  EXPECT_EQ(Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM sessions WHERE machine = 'alpha'"),
            "a1,a2");

  // Alpha prunes a1 and the shared session, and one id that never reached
  // the database: only alpha's own row goes, and the queue is drained.
  ASSERT_TRUE(alpha->local->DeleteSession("a1").ok());
  ASSERT_TRUE(alpha->local->DeleteSession("shared").ok());
  // Written straight into the local queue table, so this id exists nowhere else.
  ASSERT_TRUE(alpha->local
                  ->Update([](db::Conn& tx) {
                    return tx.Exec(
                        "INSERT INTO pg_deletion_queue (session_id) VALUES ('never-pushed')");
                  })
                  .ok());
  const std::string beta_rows = Snapshot("beta");
  util::LogCapture log;
  PushResult r = MustPush(*alpha);
  // Of the three queued ids only a1 is both in PostgreSQL and owned by alpha, so one deletion is
  // counted. shared now belongs to beta and survives, and never-pushed matches no row yet still
  // leaves the queue.
  EXPECT_EQ(r.SessionsDeleted, 1);
  EXPECT_TRUE(log.Contains("pgsync: propagated 1 deletions to PG"));
  EXPECT_EQ(Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM sessions"), "a2,b1,shared");
  // Beta's rows, shared among them, keep their xmin, so alpha's push neither deleted nor rewrote
  // them.
  EXPECT_EQ(Snapshot("beta"), beta_rows);
  auto queue = alpha->local->PendingPGDeletions();
  ASSERT_TRUE(queue.ok());
  EXPECT_TRUE(queue->empty());

  // Beta's incremental pushes leave alpha's rows alone as well.
  const std::string alpha_rows = Snapshot("alpha");
  ASSERT_TRUE(beta->local->RenameSession("b1", std::string("beta's")).ok());
  EXPECT_EQ(MustPush(*beta).SessionsPushed, 1);
  EXPECT_EQ(Snapshot("alpha"), alpha_rows);
}

TEST_F(PushTest, FailingSessionIsRetriedAloneAndKeepsTheWatermark) {
  auto m = NewMachine("alpha");
  ASSERT_TRUE(m);
  for (const char* id : {"a", "bad", "c"}) AddSession(*m->local, MakeSession(id), 2);
  MustPush(*m);
  const std::string watermark = *m->local->GetSyncState(kLastPushAtKey);

  // The trigger fires only on INSERT and only for id 'bad'. Since bad's row already exists, the
  // refusal below shows that the push's write of an existing session goes through an INSERT.
  ASSERT_TRUE(admin_
                  ->ExecScript(bg(),
                               "CREATE FUNCTION refuse_bad() RETURNS trigger LANGUAGE plpgsql AS "
                               "$$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
                               "CREATE TRIGGER refuse_bad BEFORE INSERT ON sessions FOR EACH ROW "
                               "WHEN (NEW.id = 'bad') EXECUTE FUNCTION refuse_bad();")
                  .ok());
  for (const char* id : {"a", "bad", "c"}) {
    ASSERT_TRUE(m->local->RenameSession(id, std::string("new ") + id).ok());
  }
  util::LogCapture log;
  PushResult failed = MustPush(*m);
  // a and c still commit despite the failure of bad, and the watermark stays where it was.
  EXPECT_EQ(failed.SessionsPushed, 2);
  EXPECT_EQ(failed.Errors, 1);
  EXPECT_TRUE(log.Contains("pgsync: session bad: "));
  EXPECT_EQ(*m->local->GetSyncState(kLastPushAtKey), watermark);
  // COALESCE turns a NULL display name into an empty string, so "bad=" shows bad kept its value
  // from before the rename.
  EXPECT_EQ(Scalar("SELECT string_agg(id || '=' || COALESCE(display_name, ''), ',' ORDER BY id) "
                   "FROM sessions"),
            "a=new a,bad=,c=new c");

  // With the cause gone, the next push writes only the failed session.
  ASSERT_TRUE(admin_->Exec(bg(), "DROP TRIGGER refuse_bad ON sessions").ok());
  const std::string a_row = Scalar("SELECT xmin::text FROM sessions WHERE id = 'a'");
  PushResult retried = MustPush(*m);
  EXPECT_EQ(retried.SessionsPushed, 1);
  EXPECT_EQ(retried.Errors, 0);
  EXPECT_EQ(Scalar("SELECT display_name FROM sessions WHERE id = 'bad'"), "new bad");
  // a's xmin is unchanged, so the retry did not rewrite sessions that succeeded last time.
  EXPECT_EQ(Scalar("SELECT xmin::text FROM sessions WHERE id = 'a'"), a_row);
  // With no errors this time, the watermark moves past its old value.
  EXPECT_GT(*m->local->GetSyncState(kLastPushAtKey), watermark);
}

TEST_F(PushTest, TextsPostgresRefusesAreCleanedAndBadIdsSkipped) {
  auto m = NewMachine("alpha");
  ASSERT_TRUE(m);
  Session s = MakeSession("dirty");
  // Each byte that validSequence rejects is dropped on its own. That covers 0xFF here, the NUL
  // inside first_message, and 0xC3 in the agent, whose next byte is not a continuation byte.
  s.Project = "pro\xFFj";
  s.FirstMessage = std::string("hi\0 there", 9);
  s.Agent = "cla\xC3ude";
  AddSession(*m->local, s, 0);
  std::vector<Message> msgs = MakeMessages("dirty", 2);
  // Five bytes: a NUL, then a cut-off three-byte sequence at the end. Cleaning leaves "ab", while
  // content_length stays the 5 stored locally.
  msgs[0].Content = std::string("a\0b\xE2\x9C", 5);
  msgs[0].ContentLength = 5;
  // The literal is split so the hex escape ends at \x80; "d" and "e" are hex digits and would
  // otherwise join the escape.
  msgs[1].Model =
      "mo\x80"
      "del";
  msgs[1].TokenUsage = "{\"x\":\"\xFF\"}";
  ASSERT_TRUE(m->local->InsertMessages(msgs).ok());
  AddSession(*m->local, MakeSession("bad\xFFid"), 1);
  AddSession(*m->local, MakeSession("fine"), 1);

  util::LogCapture log;
  PushResult r = MustPush(*m);
  EXPECT_EQ(r.Errors, 0);
  // The two pushed sessions are dirty and fine; the skipped id counts neither as pushed nor as an
  // error, and it does not hold back the watermark.
  EXPECT_EQ(r.SessionsPushed, 2);
  EXPECT_TRUE(log.Contains("pgsync: skipping session \"bad\\xffid\""));
  EXPECT_FALSE(m->local->GetSyncState(kLastPushAtKey)->empty());
  EXPECT_EQ(Scalar("SELECT project || '|' || agent || '|' || first_message FROM sessions "
                   "WHERE id = 'dirty'"),
            "proj|claude|hi there");
  EXPECT_EQ(Scalar("SELECT content || '|' || content_length FROM messages "
                   "WHERE session_id = 'dirty' AND ordinal = 0"),
            "ab|5");
  EXPECT_EQ(Scalar("SELECT model || '|' || token_usage FROM messages "
                   "WHERE session_id = 'dirty' AND ordinal = 1"),
            "model|{\"x\":\"\"}");

  // The skipped session does not come back on the next push.
  util::LogCapture quiet;
  EXPECT_EQ(MustPush(*m).SessionsPushed, 0);
  EXPECT_FALSE(quiet.Contains("skipping session"));
}

}  // namespace
}  // namespace quorlant::postgres
