/*
 * Builds the SQL scripts for the archive: the tables, the deletion queue table that is also
 * exported on its own, the secondary indexes, and the full-text index over message content. Each
 * script is assembled once into a function-local static and returned by reference. SchemaScript
 * joins the tables with the plain secondary indexes. SecondaryIndexScript adds the search and
 * analytics indexes, and DeferredIndexNames parses the index names out of that script. This
 * parsing means a bulk load can drop and later rebuild exactly the indexes that script creates,
 * except the ones listed in kLoadIndexes.
 */
#include "db/schema.h"

#include "db/db.h"
#include "db/search.h"

namespace quorlant::db {

// Kept outside the anonymous namespace so it can be run on its own. The created_at default is UTC
// to the millisecond: seconds with three decimals, followed by Z.
const char* const kDeletionQueueTable =
    "CREATE TABLE IF NOT EXISTS pg_deletion_queue ("
    " session_id TEXT PRIMARY KEY,"
    " created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))"
    ");";

namespace {

// The stats rows are seeded with INSERT OR IGNORE, so rerunning the script never resets the
// counts. The four triggers then add or subtract one for each session or message inserted or
// deleted. UNIQUE(session_id, ordinal) makes the ordinal a stable key for a message within its
// session. tool_result_events and pinned_messages keep that ordinal next to their reference.
const char* const kTablesBeforeQueue = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    project TEXT NOT NULL,
    machine TEXT NOT NULL DEFAULT 'local',
    agent TEXT NOT NULL DEFAULT 'claude',
    first_message TEXT,
    display_name TEXT,
    started_at TEXT,
    ended_at TEXT,
    message_count INTEGER NOT NULL DEFAULT 0,
    user_message_count INTEGER NOT NULL DEFAULT 0,
    file_path TEXT,
    file_size INTEGER,
    file_mtime INTEGER,
    file_hash TEXT,
    local_modified_at TEXT,
    parent_session_id TEXT,
    relationship_type TEXT NOT NULL DEFAULT '',
    total_output_tokens INTEGER NOT NULL DEFAULT 0,
    peak_context_tokens INTEGER NOT NULL DEFAULT 0,
    has_total_output_tokens INTEGER NOT NULL DEFAULT 0,
    has_peak_context_tokens INTEGER NOT NULL DEFAULT 0,
    is_automated INTEGER NOT NULL DEFAULT 0,
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp TEXT,
    has_thinking INTEGER NOT NULL DEFAULT 0,
    has_tool_use INTEGER NOT NULL DEFAULT 0,
    content_length INTEGER NOT NULL DEFAULT 0,
    is_system INTEGER NOT NULL DEFAULT 0,
    model TEXT NOT NULL DEFAULT '',
    token_usage TEXT NOT NULL DEFAULT '',
    context_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    has_context_tokens INTEGER NOT NULL DEFAULT 0,
    has_output_tokens INTEGER NOT NULL DEFAULT 0,
    UNIQUE(session_id, ordinal)
);

CREATE TABLE IF NOT EXISTS stats (
    key TEXT PRIMARY KEY,
    value INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO stats (key, value) VALUES ('session_count', 0);
INSERT OR IGNORE INTO stats (key, value) VALUES ('message_count', 0);

CREATE TRIGGER IF NOT EXISTS sessions_insert_stats AFTER INSERT ON sessions BEGIN
    UPDATE stats SET value = value + 1 WHERE key = 'session_count';
END;
CREATE TRIGGER IF NOT EXISTS sessions_delete_stats AFTER DELETE ON sessions BEGIN
    UPDATE stats SET value = value - 1 WHERE key = 'session_count';
END;
CREATE TRIGGER IF NOT EXISTS messages_insert_stats AFTER INSERT ON messages BEGIN
    UPDATE stats SET value = value + 1 WHERE key = 'message_count';
END;
CREATE TRIGGER IF NOT EXISTS messages_delete_stats AFTER DELETE ON messages BEGIN
    UPDATE stats SET value = value - 1 WHERE key = 'message_count';
END;

CREATE TABLE IF NOT EXISTS tool_calls (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    tool_name TEXT NOT NULL,
    category TEXT NOT NULL,
    tool_use_id TEXT,
    input_json TEXT,
    skill_name TEXT,
    result_content_length INTEGER,
    result_content TEXT,
    subagent_session_id TEXT
);

CREATE TABLE IF NOT EXISTS tool_result_events (
    id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    tool_call_message_ordinal INTEGER NOT NULL,
    call_index INTEGER NOT NULL DEFAULT 0,
    tool_use_id TEXT,
    agent_id TEXT,
    subagent_session_id TEXT,
    source TEXT NOT NULL,
    status TEXT NOT NULL,
    content TEXT NOT NULL,
    content_length INTEGER NOT NULL DEFAULT 0,
    timestamp TEXT,
    event_index INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS insights (
    id INTEGER PRIMARY KEY,
    type TEXT NOT NULL,
    date_from TEXT NOT NULL,
    date_to TEXT NOT NULL,
    project TEXT,
    agent TEXT NOT NULL,
    model TEXT,
    prompt TEXT,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS pinned_messages (
    id INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    UNIQUE(session_id, message_id)
);

CREATE TABLE IF NOT EXISTS starred_sessions (
    session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS excluded_sessions (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS skipped_files (
    file_path TEXT PRIMARY KEY,
    file_mtime INTEGER NOT NULL
);
)sql";

// A text key-value table created after the deletion queue.
const char* const kTablesAfterQueue = R"sql(
CREATE TABLE IF NOT EXISTS pg_sync_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Every secondary index, one statement each. A bulk load drops them (all but
// kLoadIndexes) and runs this script again after the rows are in, so a new
// index belongs here and nowhere else.
const char* const kSecondaryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_ended ON sessions(ended_at DESC, id);
-- The session list orders and pages by activity time (end, else start,
-- else creation time) and id; this index lets a page stop after its rows
-- instead of sorting every session.
CREATE INDEX IF NOT EXISTS idx_sessions_activity ON sessions(
    COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at) DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project);
CREATE INDEX IF NOT EXISTS idx_sessions_machine ON sessions(machine);
CREATE INDEX IF NOT EXISTS idx_messages_session_ordinal ON messages(session_id, ordinal);
CREATE INDEX IF NOT EXISTS idx_messages_session_role ON messages(session_id, role);
CREATE INDEX IF NOT EXISTS idx_sessions_parent ON sessions(parent_session_id)
    WHERE parent_session_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_file_path ON sessions(file_path)
    WHERE file_path IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_started ON sessions(started_at);
CREATE INDEX IF NOT EXISTS idx_sessions_message_count ON sessions(message_count);
CREATE INDEX IF NOT EXISTS idx_sessions_user_message_count ON sessions(user_message_count);
CREATE INDEX IF NOT EXISTS idx_sessions_agent ON sessions(agent);
CREATE INDEX IF NOT EXISTS idx_tool_calls_session ON tool_calls(session_id);
-- Deleting a message looks up the rows that reference it (foreign keys):
-- without these, replacing a long session's messages scans both tables once
-- per message.
CREATE INDEX IF NOT EXISTS idx_tool_calls_message ON tool_calls(message_id);
CREATE INDEX IF NOT EXISTS idx_pinned_message ON pinned_messages(message_id);
CREATE INDEX IF NOT EXISTS idx_tool_calls_category ON tool_calls(category);
CREATE INDEX IF NOT EXISTS idx_tool_calls_skill ON tool_calls(skill_name)
    WHERE skill_name IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_tool_calls_subagent ON tool_calls(subagent_session_id)
    WHERE subagent_session_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_tool_result_events_session ON tool_result_events(session_id);
CREATE INDEX IF NOT EXISTS idx_tool_result_events_call
    ON tool_result_events(session_id, tool_call_message_ordinal, call_index, event_index);
CREATE INDEX IF NOT EXISTS idx_insights_lookup ON insights(type, date_from, project);
CREATE INDEX IF NOT EXISTS idx_insights_created ON insights(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_pinned_session ON pinned_messages(session_id);
CREATE INDEX IF NOT EXISTS idx_pinned_created ON pinned_messages(created_at DESC);
)sql";

// The indexes a bulk load keeps: the sync's per-file lookups find stored
// sessions by file path while the load runs.
constexpr std::string_view kLoadIndexes[] = {"idx_sessions_file_path"};

// DeferredIndexNames finds indexes only by this exact prefix. An index written any other way, such
// as UNIQUE or without IF NOT EXISTS, would not be dropped or counted.
constexpr std::string_view kCreateIndex = "CREATE INDEX IF NOT EXISTS ";

}  // namespace

// Every statement is IF NOT EXISTS (or OR IGNORE), so running the script on
// an existing file adds only what is missing.
const std::string& SchemaScript() {
  // The tables come before the indexes that refer to them. Only the plain secondary indexes are
  // included here, not the search or analytics ones.
  static const std::string kScript = std::string(kTablesBeforeQueue) + kDeletionQueueTable +
                                     kTablesAfterQueue + kSecondaryIndexes;
  return kScript;
}

// The search and analytics indexes are appended so the deferred-index list and the rebuild after a
// bulk load cover them as well.
const std::string& SecondaryIndexScript() {
  static const std::string kScript =
      kSecondaryIndexes + SearchableIndexScript() + AnalyticsIndexScript();
  return kScript;
}

// Each index name runs from the end of the prefix to the first space, "(" or newline. For example,
// "CREATE INDEX IF NOT EXISTS idx_sessions_project ON ..." yields idx_sessions_project, and
// idx_tool_result_events_call ends at its newline. The "--" comment lines never contain the
// prefix, so they are not matched.
const std::vector<std::string>& DeferredIndexNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    std::string_view script = SecondaryIndexScript();
    // at is moved past the prefix inside the body, so each search starts after the previous match
    // and the loop ends.
    for (size_t at = script.find(kCreateIndex); at != std::string_view::npos;
         at = script.find(kCreateIndex, at)) {
      at += kCreateIndex.size();
      size_t end = script.find_first_of(" (\n", at);
      std::string_view name = script.substr(at, end - at);
      bool kept = false;
      // Names listed in kLoadIndexes stay in place during a bulk load and are left out of the
      // list.
      for (std::string_view k : kLoadIndexes) kept = kept || k == name;
      if (!kept) names.emplace_back(name);
    }
    return names;
  }();
  return kNames;
}

const std::string& AnalyticsIndexScript() {
  // Analytics read the facts of every message of the sessions in scope
  // (role, flags, length, time, in ordinal order) and count tool calls by
  // session and category: these indexes hold all of that, so those reads
  // never touch the rows themselves, whose content dwarfs them.
  static const std::string kScript =
      "CREATE INDEX IF NOT EXISTS idx_messages_analytics ON messages(session_id, ordinal, role,"
      " has_thinking, is_system, has_tool_use, content_length, timestamp);"
      "CREATE INDEX IF NOT EXISTS idx_tool_calls_session_category"
      " ON tool_calls(session_id, category);";
  return kScript;
}

// A partial index can serve a query only when the query's condition implies the index's WHERE
// clause. The predicate is taken from SearchableMessageSQL for that reason, so it should stay the
// same text that search uses.
const std::string& SearchableIndexScript() {
  // Search tests each matching message against this index instead of
  // reading the message (whose content can be megabytes).
  static const std::string kScript =
      "CREATE INDEX IF NOT EXISTS idx_messages_searchable ON messages(id, session_id, ordinal) WHERE " +
      SearchableMessageSQL("") + ";";
  return kScript;
}

// This is an external-content FTS5 table over messages.content, keyed by message id, with Porter
// stemming applied to unicode61 tokens. The triggers keep it in step with the table. A delete must
// pass the old content, and an update runs delete then insert, so changed text is removed from the
// index before the new text goes in.
const std::string& DefaultFTSScript() {
  static const std::string kScript = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
    content,
    content='messages',
    content_rowid='id',
    tokenize='porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql";
  return kScript;
}

}  // namespace quorlant::db
