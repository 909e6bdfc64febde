/*
 * Creates and upgrades the shared PostgreSQL tables. EnsureSchema creates the named schema, runs
 * one idempotent base script of IF NOT EXISTS statements, and reads schema_version from
 * sync_metadata. It then runs each migration numbered above that version in ascending order,
 * writing the number back after each one succeeds. A migration is either a list of Alter
 * statements run by runAlters or a routine of its own, and both stop at the first failing
 * statement with a described error. CheckSchemaCompat stands apart: it only probes for columns and
 * changes nothing.
 */
#include "postgres/schema.h"

#include <charconv>

#include "postgres/connect.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

// The tables as the first shared version had them; later columns come from
// the migrations, which also bring an older schema up to date.
constexpr const char* kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_metadata (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
    id                      TEXT PRIMARY KEY,
    machine                 TEXT NOT NULL,
    project                 TEXT NOT NULL,
    agent                   TEXT NOT NULL,
    first_message           TEXT,
    display_name            TEXT,
    created_at              TIMESTAMPTZ,
    started_at              TIMESTAMPTZ,
    ended_at                TIMESTAMPTZ,
    deleted_at              TIMESTAMPTZ,
    message_count           INT NOT NULL DEFAULT 0,
    user_message_count      INT NOT NULL DEFAULT 0,
    parent_session_id       TEXT,
    relationship_type       TEXT NOT NULL DEFAULT '',
    total_output_tokens     INT NOT NULL DEFAULT 0,
    peak_context_tokens     INT NOT NULL DEFAULT 0,
    has_total_output_tokens BOOLEAN NOT NULL DEFAULT FALSE,
    has_peak_context_tokens BOOLEAN NOT NULL DEFAULT FALSE,
    is_automated            BOOLEAN NOT NULL DEFAULT FALSE,
    updated_at              TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS messages (
    session_id         TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    ordinal            INT NOT NULL,
    role               TEXT NOT NULL,
    content            TEXT NOT NULL,
    timestamp          TIMESTAMPTZ,
    has_thinking       BOOLEAN NOT NULL DEFAULT FALSE,
    has_tool_use       BOOLEAN NOT NULL DEFAULT FALSE,
    content_length     INT NOT NULL DEFAULT 0,
    is_system          BOOLEAN NOT NULL DEFAULT FALSE,
    model              TEXT NOT NULL DEFAULT '',
    token_usage        TEXT NOT NULL DEFAULT '',
    context_tokens     INT NOT NULL DEFAULT 0,
    output_tokens      INT NOT NULL DEFAULT 0,
    has_context_tokens BOOLEAN NOT NULL DEFAULT FALSE,
    has_output_tokens  BOOLEAN NOT NULL DEFAULT FALSE,
    PRIMARY KEY (session_id, ordinal)
);

CREATE TABLE IF NOT EXISTS tool_calls (
    id                    BIGSERIAL PRIMARY KEY,
    session_id            TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    tool_name             TEXT NOT NULL,
    category              TEXT NOT NULL,
    call_index            INT NOT NULL DEFAULT 0,
    tool_use_id           TEXT NOT NULL DEFAULT '',
    input_json            TEXT,
    skill_name            TEXT,
    result_content_length INT,
    result_content        TEXT,
    subagent_session_id   TEXT,
    message_ordinal       INT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_tool_calls_session
    ON tool_calls (session_id);

-- A schema from before call_index cannot have this index yet; migration 1
-- adds the column and then the index.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM information_schema.columns
               WHERE table_schema = current_schema()
                 AND table_name = 'tool_calls' AND column_name = 'call_index') THEN
        CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_calls_dedup
            ON tool_calls (session_id, message_ordinal, call_index);
    END IF;
END
$$;
)sql";

// The table of tool result events and its indexes: part of the base script,
// and on their own the statements of the migration that added them.
const char* const kToolResultEvents[] = {
    R"sql(CREATE TABLE IF NOT EXISTS tool_result_events (
    id                        BIGSERIAL PRIMARY KEY,
    session_id                TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    tool_call_message_ordinal INT NOT NULL,
    call_index                INT NOT NULL DEFAULT 0,
    tool_use_id               TEXT,
    agent_id                  TEXT,
    subagent_session_id       TEXT,
    source                    TEXT NOT NULL,
    status                    TEXT NOT NULL,
    content                   TEXT NOT NULL,
    content_length            INT NOT NULL DEFAULT 0,
    timestamp                 TIMESTAMPTZ,
    event_index               INT NOT NULL DEFAULT 0
))sql",
    "CREATE INDEX IF NOT EXISTS idx_tool_result_events_session ON tool_result_events (session_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_result_events_dedup ON tool_result_events "
    "(session_id, tool_call_message_ordinal, call_index, event_index)",
};

// The tool_result_events entries carry no terminator, so each one is appended with its own ";\n".
// MigrateToolResultEvents uses the same array unterminated, one statement per Exec. A fresh schema
// therefore gets that table from this script without needing migration 3.
std::string BaseScript() {
  std::string script = kBaseSchema;
  for (const char* sql : kToolResultEvents) script += std::string(sql) + ";\n";
  return script;
}

// IF NOT EXISTS turns each ALTER into a no-op when the base script or an earlier partial run
// already added the column, so a migration can be repeated whole. For example,
// AddColumn("sessions", "is_automated", kBool) gives "ALTER TABLE sessions ADD COLUMN IF NOT
// EXISTS is_automated BOOLEAN NOT NULL DEFAULT FALSE" with the description "adding
// sessions.is_automated".
Alter AddColumn(const char* table, const char* column, const char* type) {
  return Alter{util::Sprintf("ALTER TABLE %s ADD COLUMN IF NOT EXISTS %s %s", table, column, type),
               util::Sprintf("adding %s.%s", table, column)};
}

// The statements of the migration that added tool_result_events: that
// table and its indexes, in order.
util::Error MigrateToolResultEvents(const util::Context& ctx, Pool& pool) {
  // Statements run one Exec each, in array order, so the table exists before its indexes are
  // created. The first failure stops the loop, and the later statements are not sent.
  for (const char* sql : kToolResultEvents) {
    if (util::Error err = pool.Exec(ctx, sql)) {
      return util::Error::Wrap("tool_result_events migration", err);
    }
  }
  // A default-constructed Error means success. Callers test it with ok(), or as a bool that
  // EnsureSchema treats as true on failure.
  return util::Error();
}

}  // namespace

// The vector is a function-local static, built on the first call and shared by every later caller.
// Numbers must stay ascending and unique, because EnsureSchema walks the list in order and skips
// each number at or below the recorded version. The tests expect the last number to equal
// kSchemaVersion.
const std::vector<Migration>& migrations() {
  const char* kBool = "BOOLEAN NOT NULL DEFAULT FALSE";
  const char* kInt = "INT NOT NULL DEFAULT 0";
  const char* kText = "TEXT NOT NULL DEFAULT ''";
  // Migration 1 creates idx_tool_calls_dedup after the ALTER that adds call_index, since the index
  // needs that column. Migration 3 has an empty alters list and sets run, so EnsureSchema calls
  // MigrateToolResultEvents for it instead.
  static const std::vector<Migration> all = {
      {1,
       "add deleted_at, created_at, call_index, pushed_by columns",
       {AddColumn("sessions", "deleted_at", "TIMESTAMPTZ"),
        AddColumn("sessions", "created_at", "TIMESTAMPTZ"),
        AddColumn("tool_calls", "call_index", kInt),
        AddColumn("sessions", "pushed_by_user_id", "TEXT"),
        AddColumn("sessions", "pushed_by_email", "TEXT"),
        {"CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_calls_dedup "
         "ON tool_calls (session_id, message_ordinal, call_index)",
         "adding idx_tool_calls_dedup"}}},
      {2,
       "add token usage columns to messages and sessions",
       {AddColumn("messages", "model", kText), AddColumn("messages", "token_usage", kText),
        AddColumn("messages", "context_tokens", kInt), AddColumn("messages", "output_tokens", kInt),
        AddColumn("sessions", "total_output_tokens", kInt),
        AddColumn("sessions", "peak_context_tokens", kInt)}},
      {3, "add tool_result_events table", {}, MigrateToolResultEvents},
      {4,
       "add token coverage boolean columns",
       {AddColumn("messages", "has_context_tokens", kBool),
        AddColumn("messages", "has_output_tokens", kBool),
        AddColumn("sessions", "has_total_output_tokens", kBool),
        AddColumn("sessions", "has_peak_context_tokens", kBool)}},
      {5, "add is_automated column to sessions", {AddColumn("sessions", "is_automated", kBool)}},
  };
  return all;
}

// An empty list returns success without sending anything to the pool.
util::Error runAlters(const util::Context& ctx, Pool& pool, const std::vector<Alter>& alters) {
  for (const Alter& a : alters) {
    if (util::Error err = pool.Exec(ctx, a.sql)) return util::Error::Wrap(a.description, err);
  }
  return util::Error();
}

// The COALESCE around the subquery always yields one row, holding 0 when no schema_version key
// exists. The ::int cast runs on the server, so a stored value such as 'five' fails in Query
// itself with PostgreSQL's invalid input syntax error.
util::Result<int> readSchemaVersion(const util::Context& ctx, Pool& pool) {
  auto rows = pool.Query(
      ctx,
      "SELECT COALESCE((SELECT value::int FROM sync_metadata WHERE key = 'schema_version'), 0)");
  if (!rows.ok()) return rows.error();
  // Checks that exactly one row came back before Text(0, 0) reads it.
  if (rows->size() != 1) return util::Error::New("no schema version row");
  std::string_view text = rows->Text(0, 0);
  int version = 0;
  // from_chars must consume the whole text. "5" gives 5, while "5x" stops at 'x' and " 5" fails
  // outright; both cases report the text quoted.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return util::Error::New("schema version " + util::Quote(text) + " is not a number");
  }
  return version;
}

// Upserts the single schema_version row. The first write inserts it, and later writes replace the
// value through ON CONFLICT on the key primary key. The number goes in as text parameter $1,
// matching the TEXT value column.
util::Error writeSchemaVersion(const util::Context& ctx, Pool& pool, int version) {
  return pool.Exec(ctx,
                   "INSERT INTO sync_metadata (key, value) VALUES ('schema_version', $1) "
                   "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                   {std::to_string(version)});
}

// The name is quoted first, so a name quoteIdentifier refuses fails before any statement reaches
// the pool.
util::Error EnsureSchema(const util::Context& ctx, Pool& pool, const std::string& schema) {
  auto quoted = quoteIdentifier(schema);
  if (!quoted.ok()) return util::Error::Wrap("invalid schema name", quoted.error());
  // The schema must exist before the base script runs, because the script's CREATE TABLE
  // statements name tables unqualified.
  if (util::Error err = pool.Exec(ctx, "CREATE SCHEMA IF NOT EXISTS " + *quoted)) {
    return util::Error::Wrap("creating pg schema", err);
  }
  // The script is idempotent, so it runs on every call. Its DO block creates idx_tool_calls_dedup
  // only when call_index already exists, leaving older schemas to get the index from migration 1.
  if (util::Error err = pool.ExecScript(ctx, BaseScript())) {
    return util::Error::Wrap("creating pg tables", err);
  }
  auto version = readSchemaVersion(ctx, pool);
  if (!version.ok()) return util::Error::Wrap("reading schema version", version.error());
  // Each number is written right after its migration succeeds, so a failure keeps the last good
  // version and the next run repeats the failed migration from its first statement. For example,
  // if the recorded version is 1 and v2 fails, the version stays 1, and the next run redoes v2
  // through v5, writing 2, 3, 4 and 5. ALTERs already applied are skipped by IF NOT EXISTS.
  for (const Migration& m : migrations()) {
    if (m.number <= *version) continue;
    // A non-null run takes precedence over alters. Only migration 3 sets run.
    util::Error failed = m.run ? m.run(ctx, pool) : runAlters(ctx, pool, m.alters);
    if (failed) {
      return util::Error::Wrap(util::Sprintf("migration v%d (%s)", m.number, m.name), failed);
    }
    if (util::Error err = writeSchemaVersion(ctx, pool, m.number)) {
      return util::Error::Wrap("updating schema version", err);
    }
  }
  return util::Error();
}

// Each probe is a LIMIT 0 select, so it reads no rows and fails only when a named column or table
// is missing. Columns outside the probes, such as is_automated and pushed_by_email, can be absent
// without failing the check.
util::Error CheckSchemaCompat(const util::Context& ctx, Pool& pool) {
  static const struct {
    const char* sql;
    const char* failure;
  } kProbes[] = {
      {"SELECT id, created_at, deleted_at, updated_at FROM sessions LIMIT 0",
       "sessions table missing required columns"},
      {"SELECT call_index FROM tool_calls LIMIT 0", "tool_calls table missing required columns"},
      {"SELECT is_system FROM messages LIMIT 0", "messages table missing is_system column"},
      {"SELECT model, token_usage, context_tokens, output_tokens, has_context_tokens, "
       "has_output_tokens FROM messages LIMIT 0",
       "messages table missing token columns"},
      {"SELECT total_output_tokens, peak_context_tokens, has_total_output_tokens, "
       "has_peak_context_tokens FROM sessions LIMIT 0",
       "sessions table missing token columns"},
      {"SELECT event_index FROM tool_result_events LIMIT 0",
       "tool_result_events table missing required columns"},
  };
  for (const auto& probe : kProbes) {
    if (util::Error err = pool.Exec(ctx, probe.sql)) return util::Error::Wrap(probe.failure, err);
  }
  return util::Error();
}

}  // namespace quorlant::postgres
