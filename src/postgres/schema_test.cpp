/*
 * Tests EnsureSchema and CheckSchemaCompat against the PostgreSQL server from the PgTest fixture,
 * each case on a fresh schema that OpenFresh names and opens. The expected end state is written
 * out as two sets of text lines, one for columns and one for indexes. Columns and Indexes rebuild
 * those sets from the catalogs, so each check is exact set equality. OldSchemaSQL recreates each
 * earlier version with one sample session. LogVersionWrites installs a trigger that records every
 * sync_metadata write, which shows which migrations ran and in what order. Older schemas are built
 * through an AdminPool, and EnsureSchema runs through the pool that OpenFresh returns.
 */
#include "postgres/schema.h"

#include <gtest/gtest.h>

#include <set>

#include "postgres/connect.h"
#include "postgres/pg_testing.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

// One background context serves every call in these tests.
const util::Context kCtx = util::Context::Background();

// Every column of the current schema: table, column, type, nullability and
// default, as information_schema reports them.
const std::set<std::string> kCurrentColumns = {
    "messages.content text NO -",
    "messages.content_length integer NO 0",
    "messages.context_tokens integer NO 0",
    "messages.has_context_tokens boolean NO false",
    "messages.has_output_tokens boolean NO false",
    "messages.has_thinking boolean NO false",
    "messages.has_tool_use boolean NO false",
    "messages.is_system boolean NO false",
    "messages.model text NO ''::text",
    "messages.ordinal integer NO -",
    "messages.output_tokens integer NO 0",
    "messages.role text NO -",
    "messages.session_id text NO -",
    "messages.timestamp timestamp with time zone YES -",
    "messages.token_usage text NO ''::text",
    "sessions.agent text NO -",
    "sessions.created_at timestamp with time zone YES -",
    "sessions.deleted_at timestamp with time zone YES -",
    "sessions.display_name text YES -",
    "sessions.ended_at timestamp with time zone YES -",
    "sessions.first_message text YES -",
    "sessions.has_peak_context_tokens boolean NO false",
    "sessions.has_total_output_tokens boolean NO false",
    "sessions.id text NO -",
    "sessions.is_automated boolean NO false",
    "sessions.machine text NO -",
    "sessions.message_count integer NO 0",
    "sessions.parent_session_id text YES -",
    "sessions.peak_context_tokens integer NO 0",
    "sessions.project text NO -",
    "sessions.pushed_by_email text YES -",
    "sessions.pushed_by_user_id text YES -",
    "sessions.relationship_type text NO ''::text",
    "sessions.started_at timestamp with time zone YES -",
    "sessions.total_output_tokens integer NO 0",
    "sessions.updated_at timestamp with time zone NO now()",
    "sessions.user_message_count integer NO 0",
    "sync_metadata.key text NO -",
    "sync_metadata.value text NO -",
    "tool_calls.call_index integer NO 0",
    "tool_calls.category text NO -",
    "tool_calls.id bigint NO nextval",
    "tool_calls.input_json text YES -",
    "tool_calls.message_ordinal integer NO -",
    "tool_calls.result_content text YES -",
    "tool_calls.result_content_length integer YES -",
    "tool_calls.session_id text NO -",
    "tool_calls.skill_name text YES -",
    "tool_calls.subagent_session_id text YES -",
    "tool_calls.tool_name text NO -",
    "tool_calls.tool_use_id text NO ''::text",
    "tool_result_events.agent_id text YES -",
    "tool_result_events.call_index integer NO 0",
    "tool_result_events.content text NO -",
    "tool_result_events.content_length integer NO 0",
    "tool_result_events.event_index integer NO 0",
    "tool_result_events.id bigint NO nextval",
    "tool_result_events.session_id text NO -",
    "tool_result_events.source text NO -",
    "tool_result_events.status text NO -",
    "tool_result_events.subagent_session_id text YES -",
    "tool_result_events.timestamp timestamp with time zone YES -",
    "tool_result_events.tool_call_message_ordinal integer NO -",
    "tool_result_events.tool_use_id text YES -",
};

// Each entry is the index name, then " UNIQUE" when the index is unique, then its key columns in
// index order, as Indexes formats them. Primary keys appear as their *_pkey unique indexes.
const std::set<std::string> kCurrentIndexes = {
    "idx_tool_calls_dedup UNIQUE (session_id, message_ordinal, call_index)",
    "idx_tool_calls_session (session_id)",
    "idx_tool_result_events_dedup UNIQUE (session_id, tool_call_message_ordinal, call_index, "
    "event_index)",
    "idx_tool_result_events_session (session_id)",
    "messages_pkey UNIQUE (session_id, ordinal)",
    "sessions_pkey UNIQUE (id)",
    "sync_metadata_pkey UNIQUE (key)",
    "tool_calls_pkey UNIQUE (id)",
    "tool_result_events_pkey UNIQUE (id)",
};

// The schema as each older version left it: the first shared tables, then
// what every migration up to that version added.
std::string OldSchemaSQL(int version) {
  // These base tables lack every column the migrations add, such as created_at, deleted_at,
  // call_index and the token columns. The sample rows give one session with one message and one
  // tool call, so the migration test can check that data survives.
  std::string sql = R"sql(
CREATE TABLE sync_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE sessions (
    id TEXT PRIMARY KEY, machine TEXT NOT NULL, project TEXT NOT NULL, agent TEXT NOT NULL,
    first_message TEXT, display_name TEXT, started_at TIMESTAMPTZ, ended_at TIMESTAMPTZ,
    message_count INT NOT NULL DEFAULT 0, user_message_count INT NOT NULL DEFAULT 0,
    parent_session_id TEXT, relationship_type TEXT NOT NULL DEFAULT '',
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW());
CREATE TABLE messages (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    ordinal INT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, timestamp TIMESTAMPTZ,
    has_thinking BOOLEAN NOT NULL DEFAULT FALSE, has_tool_use BOOLEAN NOT NULL DEFAULT FALSE,
    content_length INT NOT NULL DEFAULT 0, is_system BOOLEAN NOT NULL DEFAULT FALSE,
    PRIMARY KEY (session_id, ordinal));
CREATE TABLE tool_calls (
    id BIGSERIAL PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    tool_name TEXT NOT NULL, category TEXT NOT NULL, tool_use_id TEXT NOT NULL DEFAULT '',
    input_json TEXT, skill_name TEXT, result_content_length INT, result_content TEXT,
    subagent_session_id TEXT, message_ordinal INT NOT NULL);
CREATE INDEX idx_tool_calls_session ON tool_calls (session_id);
INSERT INTO sessions (id, machine, project, agent, message_count)
    VALUES ('s1', 'laptop', 'proj', 'claude', 1);
INSERT INTO messages (session_id, ordinal, role, content) VALUES ('s1', 0, 'user', 'hello');
INSERT INTO tool_calls (session_id, tool_name, category, message_ordinal)
    VALUES ('s1', 'Read', 'Read', 0);
)sql";
  // call_index is added with DEFAULT 0, so the sample tool_calls row gets 0, which the migration
  // test reads back as "|0".
  if (version >= 1) {
    sql += R"sql(
ALTER TABLE sessions ADD COLUMN deleted_at TIMESTAMPTZ, ADD COLUMN created_at TIMESTAMPTZ,
    ADD COLUMN pushed_by_user_id TEXT, ADD COLUMN pushed_by_email TEXT;
ALTER TABLE tool_calls ADD COLUMN call_index INT NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX idx_tool_calls_dedup ON tool_calls (session_id, message_ordinal, call_index);
)sql";
  }
  if (version >= 2) {
    sql += R"sql(
ALTER TABLE messages ADD COLUMN model TEXT NOT NULL DEFAULT '',
    ADD COLUMN token_usage TEXT NOT NULL DEFAULT '', ADD COLUMN context_tokens INT NOT NULL DEFAULT 0,
    ADD COLUMN output_tokens INT NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN total_output_tokens INT NOT NULL DEFAULT 0,
    ADD COLUMN peak_context_tokens INT NOT NULL DEFAULT 0;
)sql";
  }
  if (version >= 3) {
    sql += R"sql(
CREATE TABLE tool_result_events (
    id BIGSERIAL PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    tool_call_message_ordinal INT NOT NULL, call_index INT NOT NULL DEFAULT 0,
    tool_use_id TEXT, agent_id TEXT, subagent_session_id TEXT, source TEXT NOT NULL,
    status TEXT NOT NULL, content TEXT NOT NULL, content_length INT NOT NULL DEFAULT 0,
    timestamp TIMESTAMPTZ, event_index INT NOT NULL DEFAULT 0);
CREATE INDEX idx_tool_result_events_session ON tool_result_events (session_id);
CREATE UNIQUE INDEX idx_tool_result_events_dedup
    ON tool_result_events (session_id, tool_call_message_ordinal, call_index, event_index);
)sql";
  }
  if (version >= 4) {
    sql += R"sql(
ALTER TABLE messages ADD COLUMN has_context_tokens BOOLEAN NOT NULL DEFAULT FALSE,
    ADD COLUMN has_output_tokens BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE sessions ADD COLUMN has_total_output_tokens BOOLEAN NOT NULL DEFAULT FALSE,
    ADD COLUMN has_peak_context_tokens BOOLEAN NOT NULL DEFAULT FALSE;
)sql";
  }
  // Only versions 1 and up get a version row. From version 0, readSchemaVersion finds none,
  // returns 0, and EnsureSchema starts at migration 1.
  if (version >= 1) {
    sql +=
        "INSERT INTO sync_metadata VALUES ('schema_version', '" + std::to_string(version) + "');\n";
  }
  return sql;
}

// schema_ is set by OpenFresh and read by Columns, Indexes and the EnsureSchema calls, so each
// test calls OpenFresh before using them.
class SchemaTest : public testing::PgTest {
 protected:
  // A pool as the mirror opens it, on a schema of this test's own that
  // does not exist yet.
  std::unique_ptr<Pool> OpenFresh() {
    schema_ = FreshSchema();
    // The schema does not exist yet at this point. EnsureSchema creates it, as the namespace count
    // in the first test checks.
    auto pool = Open(server_->URL(), schema_, false);
    EXPECT_TRUE(pool.ok()) << pool.error().message();
    // On failure the EXPECT records the error and nullptr comes back, which each test stops on
    // with ASSERT_NE.
    return pool.ok() ? std::move(*pool) : nullptr;
  }

  // Returns the first column of every row as text. A failed query records a test failure and
  // yields an empty vector, so a comparison against expected rows also fails instead of crashing.
  std::vector<std::string> Column(Pool& pool, const std::string& sql, const Args& args = {}) {
    auto rows = pool.Query(kCtx, sql, args);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    std::vector<std::string> out;
    for (int r = 0; rows.ok() && r < rows->size(); ++r) out.emplace_back(rows->Text(r, 0));
    return out;
  }

  std::set<std::string> Columns(Pool& pool) {
    // Formats each column as "table.column type nullability default", with "-" for no default and
    // any nextval(...) default cut to "nextval". version_log is excluded because LogVersionWrites
    // adds it to the same schema.
    auto list = Column(
        pool,
        "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || "
        "is_nullable || ' ' || CASE WHEN column_default IS NULL THEN '-' "
        "WHEN column_default LIKE 'nextval(%' THEN 'nextval' "
        "ELSE column_default END "
        "FROM information_schema.columns WHERE table_schema = $1 AND table_name <> 'version_log'",
        {schema_});
    return {list.begin(), list.end()};
  }

  // Joins pg_index to the index's pg_class row and its namespace. Key columns come from unnesting
  // indkey WITH ORDINALITY, so string_agg keeps index order; the dedup index, for example, prints
  // "(session_id, message_ordinal, call_index)".
  std::set<std::string> Indexes(Pool& pool) {
    auto list =
        Column(pool,
               "SELECT i.relname || CASE WHEN x.indisunique THEN ' UNIQUE' ELSE '' END || "
               "' (' || (SELECT string_agg(a.attname, ', ' ORDER BY k.n) "
               "FROM unnest(x.indkey) WITH ORDINALITY AS k(attnum, n) "
               "JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = k.attnum) || ')' "
               "FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
               "JOIN pg_namespace s ON s.oid = i.relnamespace WHERE s.nspname = $1",
               {schema_});
    return {list.begin(), list.end()};
  }

  // Returns the stored value, or "<n rows>" when the key is missing or repeated, so a failing
  // check shows what was there.
  std::string Version(Pool& pool) {
    auto v = Column(pool, "SELECT value FROM sync_metadata WHERE key = 'schema_version'");
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " rows>";
  }

  // Records every value written to sync_metadata, in order.
  void LogVersionWrites(Pool& pool) {
    // The AFTER INSERT OR UPDATE row trigger appends NEW.value to version_log, whose SERIAL n
    // keeps write order. It must be installed after the schema exists and before the EnsureSchema
    // call under test. ASSERT_TRUE inside a void helper ends only the helper, not the test.
    ASSERT_TRUE(pool.ExecScript(kCtx, R"sql(
CREATE TABLE version_log (n SERIAL, v TEXT);
CREATE FUNCTION log_version() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN INSERT INTO version_log (v) VALUES (NEW.value); RETURN NEW; END $$;
CREATE TRIGGER log_version AFTER INSERT OR UPDATE ON sync_metadata
    FOR EACH ROW EXECUTE FUNCTION log_version();
)sql")
                    .ok());
  }
  // After a run from version 1, for example, this reads ["2", "3", "4", "5"].
  std::vector<std::string> VersionWrites(Pool& pool) {
    return Column(pool, "SELECT v FROM version_log ORDER BY n");
  }

  std::string schema_;
};

TEST_F(SchemaTest, CreatesTheWholeSchemaFromNothing) {
  auto pool = OpenFresh();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(EnsureSchema(kCtx, *pool, schema_).ok());
  EXPECT_EQ(Column(*pool, "SELECT count(*) FROM pg_namespace WHERE nspname = $1", {schema_}),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Columns(*pool), kCurrentColumns);
  EXPECT_EQ(Indexes(*pool), kCurrentIndexes);
  // On a fresh schema, all five migrations run as no-ops against the base-script columns, so the
  // version still reaches 5.
  EXPECT_EQ(Version(*pool), "5");
  EXPECT_TRUE(CheckSchemaCompat(kCtx, *pool).ok());

  // Deleting a session takes everything of it along.
  ASSERT_TRUE(pool->ExecScript(kCtx, R"sql(
INSERT INTO sessions (id, machine, project, agent) VALUES ('s1', 'm', 'p', 'claude');
INSERT INTO messages (session_id, ordinal, role, content) VALUES ('s1', 0, 'user', 'hi');
INSERT INTO tool_calls (session_id, tool_name, category, message_ordinal) VALUES ('s1', 'Read', 'Read', 0);
INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, source, status, content)
    VALUES ('s1', 0, 'agent', 'ok', 'done');
DELETE FROM sessions WHERE id = 's1';
)sql")
                  .ok());
  // messages, tool_calls and tool_result_events all reference sessions with ON DELETE CASCADE. The
  // sum is "0" only when every child table is empty after the session row is deleted.
  EXPECT_EQ(Column(*pool,
                   "SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM tool_calls)"
                   " + (SELECT count(*) FROM tool_result_events)"),
            std::vector<std::string>{"0"});
}

// On a schema already at version 5, a second EnsureSchema must skip every migration. It should
// make no version write and leave the dropped pushed_by_email column absent, even though migration
// 1 would re-add it.
TEST_F(SchemaTest, SecondRunOnACurrentSchemaRunsNoMigration) {
  auto pool = OpenFresh();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(EnsureSchema(kCtx, *pool, schema_).ok());
  LogVersionWrites(*pool);
  // Only migration 1 adds this column: a migration that ran would bring it back.
  ASSERT_TRUE(pool->Exec(kCtx, "ALTER TABLE sessions DROP COLUMN pushed_by_email").ok());
  ASSERT_TRUE(EnsureSchema(kCtx, *pool, schema_).ok());
  EXPECT_TRUE(VersionWrites(*pool).empty());
  EXPECT_EQ(Columns(*pool).count("sessions.pushed_by_email text YES -"), 0u);
  EXPECT_EQ(Version(*pool), "5");
}

// For each starting version from 0 to 4, an older schema is built through the admin pool.
// EnsureSchema must then write exactly the versions from + 1 to 5, in order, and end with the same
// columns and indexes as a fresh schema.
TEST_F(SchemaTest, MigratesEveryOlderVersionKeepingItsRows) {
  for (int from = 0; from < kSchemaVersion; ++from) {
    SCOPED_TRACE("from version " + std::to_string(from));
    auto pool = OpenFresh();
    ASSERT_NE(pool, nullptr);
    auto admin = AdminPool(schema_);
    ASSERT_TRUE(admin->ExecScript(kCtx, OldSchemaSQL(from)).ok());
    // The trigger goes in after OldSchemaSQL, so the script's own schema_version insert is not
    // logged.
    LogVersionWrites(*admin);

    util::Error err = EnsureSchema(kCtx, *pool, schema_);
    ASSERT_TRUE(err.ok()) << err.message();
    std::vector<std::string> want_writes;
    // For example, starting from 2 expects the writes "3", "4", "5".
    for (int v = from + 1; v <= kSchemaVersion; ++v) want_writes.push_back(std::to_string(v));
    EXPECT_EQ(VersionWrites(*pool), want_writes);
    EXPECT_EQ(Columns(*pool), kCurrentColumns);
    EXPECT_EQ(Indexes(*pool), kCurrentIndexes);
    EXPECT_TRUE(CheckSchemaCompat(kCtx, *pool).ok());
    // The sample rows must survive. message_count 1 and content "hello" come from the old data,
    // while is_automated false, the empty model and call_index 0 come from the column defaults.
    EXPECT_EQ(
        Column(*pool,
               "SELECT s.message_count || ' ' || s.is_automated || ' ' || m.content || ' ' || "
               "m.model || '|' || t.call_index FROM sessions s "
               "JOIN messages m ON m.session_id = s.id JOIN tool_calls t ON t.session_id = s.id"),
        std::vector<std::string>{"1 false hello |0"});
  }
}

// The schema starts at version 1, and an event trigger refuses the one ALTER that adds
// messages.token_usage, so migration 2 fails after adding model. The recorded version must stay 1.
// Once the trigger is dropped, the next run repeats migration 2 whole and writes 2 through 5.
TEST_F(SchemaTest, FailedMigrationIsRepeatedWholeByTheNextRun) {
  auto pool = OpenFresh();
  ASSERT_NE(pool, nullptr);
  auto admin = AdminPool(schema_);
  ASSERT_TRUE(admin->ExecScript(kCtx, OldSchemaSQL(1)).ok());
  LogVersionWrites(*admin);
  // Refuses the one ALTER that adds messages.token_usage in this schema.
  const std::string trigger = "block_" + schema_;
  ASSERT_TRUE(admin
                  ->ExecScript(kCtx, util::Sprintf(R"sql(
CREATE FUNCTION block_token_usage() RETURNS event_trigger LANGUAGE plpgsql AS $$
BEGIN
  IF current_schema() = '%s' AND current_query() LIKE '%%messages ADD COLUMN IF NOT EXISTS token_usage%%' THEN
    RAISE EXCEPTION 'token_usage refused';
  END IF;
END $$;
CREATE EVENT TRIGGER %s ON ddl_command_start WHEN TAG IN ('ALTER TABLE')
    EXECUTE FUNCTION block_token_usage();
)sql",
                                                   schema_.c_str(), trigger.c_str()))
                  .ok());
  // Drops the event trigger when the test leaves, even on an early ASSERT return, so it cannot
  // refuse ALTERs elsewhere. IF EXISTS covers the normal path, where the trigger was already
  // dropped.
  struct DropTrigger {
    Pool* pool;
    std::string name;
    ~DropTrigger() { pool->Exec(kCtx, "DROP EVENT TRIGGER IF EXISTS " + name); }
  } drop{admin.get(), trigger};

  util::Error err = EnsureSchema(kCtx, *pool, schema_);
  // The message stacks the migration name, the Alter description and the server error. P0001 is
  // the SQLSTATE that RAISE EXCEPTION uses by default.
  EXPECT_EQ(err.message(),
            "migration v2 (add token usage columns to messages and sessions): adding "
            "messages.token_usage: ERROR: token_usage refused (SQLSTATE P0001)");
  EXPECT_EQ(Version(*pool), "1");
  std::set<std::string> columns = Columns(*pool);
  // model comes before token_usage in migration 2, so it stays added even though the migration
  // failed, because nothing rolls it back.
  EXPECT_EQ(columns.count("messages.model text NO ''::text"), 1u);
  EXPECT_EQ(columns.count("messages.token_usage text NO ''::text"), 0u);

  ASSERT_TRUE(admin->Exec(kCtx, "DROP EVENT TRIGGER " + trigger).ok());
  err = EnsureSchema(kCtx, *pool, schema_);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(VersionWrites(*pool), (std::vector<std::string>{"2", "3", "4", "5"}));
  EXPECT_EQ(Columns(*pool), kCurrentColumns);
}

TEST_F(SchemaTest, Failures) {
  // A bad name is refused before anything is sent: the closed pool would
  // fail any statement with its own text.
  Pool closed(server_->SocketKeyValue());
  closed.Close();
  // The expected text repeats the "invalid schema name" prefix, once from EnsureSchema's wrap and
  // once inside quoteIdentifier's error.
  EXPECT_EQ(EnsureSchema(kCtx, closed, "bad-name").message(),
            "invalid schema name: invalid schema name: \"bad-name\"");
  // A valid name passes quoting, so the closed pool's error comes out of CREATE SCHEMA, the first
  // statement sent.
  EXPECT_EQ(EnsureSchema(kCtx, closed, "fine").message(), "creating pg schema: pg pool closed");

  auto pool = OpenFresh();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(EnsureSchema(kCtx, *pool, schema_).ok());
  // A non-numeric version makes the server-side ::int cast fail inside the query, before
  // from_chars sees any text.
  ASSERT_TRUE(
      pool->Exec(kCtx, "UPDATE sync_metadata SET value = 'five' WHERE key = 'schema_version'")
          .ok());
  util::Error err = EnsureSchema(kCtx, *pool, schema_);
  EXPECT_TRUE(
      util::StartsWith(err.message(), "reading schema version: ERROR: invalid input syntax"))
      << err.message();
}

// Each case starts from a complete schema, drops some columns or a table, and checks which probe
// text CheckSchemaCompat returns. A want of nullptr marks drops the probes must not notice.
TEST_F(SchemaTest, CompatProbesReportTheFirstMissingGroup) {
  struct Case {
    const char* drop;
    const char* want;  // nullptr: compatible
  } cases[] = {
      // The probes do not look at these.
      {"ALTER TABLE sessions DROP COLUMN is_automated, DROP COLUMN pushed_by_user_id, "
       "DROP COLUMN pushed_by_email",
       nullptr},
      {"ALTER TABLE sessions DROP COLUMN deleted_at",
       "sessions table missing required columns: ERROR: column \"deleted_at\" does not exist "
       "(SQLSTATE 42703)"},
      {"ALTER TABLE tool_calls DROP COLUMN call_index",
       "tool_calls table missing required columns: ERROR: column \"call_index\" does not exist "
       "(SQLSTATE 42703)"},
      // Later groups missing too: the earlier probe speaks.
      {"ALTER TABLE messages DROP COLUMN is_system, DROP COLUMN model; "
       "ALTER TABLE tool_result_events DROP COLUMN event_index",
       "messages table missing is_system column: ERROR: column \"is_system\" does not exist "
       "(SQLSTATE 42703)"},
      {"ALTER TABLE messages DROP COLUMN has_output_tokens",
       "messages table missing token columns: ERROR: column \"has_output_tokens\" does not exist "
       "(SQLSTATE 42703)"},
      {"ALTER TABLE sessions DROP COLUMN has_peak_context_tokens",
       "sessions table missing token columns: ERROR: column \"has_peak_context_tokens\" does not "
       "exist (SQLSTATE 42703)"},
      {"DROP TABLE tool_result_events",
       "tool_result_events table missing required columns: ERROR: relation \"tool_result_events\" "
       "does not exist (SQLSTATE 42P01)"},
  };
  for (const auto& c : cases) {
    auto pool = OpenFresh();
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(EnsureSchema(kCtx, *pool, schema_).ok());
    // ExecScript lets one case hold two statements separated by ";".
    ASSERT_TRUE(pool->ExecScript(kCtx, c.drop).ok()) << c.drop;
    util::Error err = CheckSchemaCompat(kCtx, *pool);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << c.drop << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want) << c.drop;
    }
  }
}

}  // namespace
}  // namespace quorlant::postgres
