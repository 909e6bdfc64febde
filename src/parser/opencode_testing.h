// Test helper: an OpenCode database made with SQL, in the shape of
// OpenCode's own (its tables with their foreign keys, indexes and the
// columns this reader passes over), with builders for its rows and the JSON
// data OpenCode writes. For *_test.cpp files and benchmarks; header-only.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace quorlant::parser::testing {

// Owns one SQLite connection to the file at path_ for the object's lifetime, and every builder
// goes through Exec, so any failing statement reaches fail_. Copying is deleted because the
// destructor closes db_, and two copies would close the same handle twice.
class OpenCodeTestDB {
 public:
  // Called with the statement and SQLite's text when a statement fails; the
  // default prints both and aborts.
  using FailFunc = std::function<void(const std::string& what)>;

  // kRollback leaves SQLite's default journal mode as it is, while kWAL switches the file to
  // write-ahead logging, a setting SQLite keeps in the database file itself.
  enum class Journal { kRollback, kWAL };

  // Creates the database file at `path` with OpenCode's tables (or opens
  // the existing one when `createSchema` is false).
  explicit OpenCodeTestDB(std::string path, Journal journal = Journal::kRollback, FailFunc fail = nullptr,
                          bool createSchema = true)
      : path_(std::move(path)), fail_(std::move(fail)) {
    // A null FailFunc is replaced before any statement runs, so Exec can call fail_ without
    // checking it.
    if (!fail_) {
      fail_ = [](const std::string& what) {
        std::fprintf(stderr, "opencode test db: %s\n", what.c_str());
        std::abort();
      };
    }
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
      fail_("open " + path_ + ": " + sqlite3_errmsg(db_));
      return;
    }
    // Waits up to 5000 ms on a locked file instead of failing at once with SQLITE_BUSY, for
    // example while another connection is writing.
    sqlite3_busy_timeout(db_, 5000);
    // SQLite turns foreign keys on per connection. With them on, a session naming an unknown
    // project or a message naming an unknown session fails through fail_, and deletes cascade as
    // kSchema declares.
    Exec("PRAGMA foreign_keys = ON");
    Exec("PRAGMA synchronous = OFF");  // a test database need not survive a crash
    if (journal == Journal::kWAL) Exec("PRAGMA journal_mode = WAL");
    // sqlite3_exec runs the schema's statements one after another. On a file that already has the
    // tables, the first CREATE TABLE fails, which is why reopening needs createSchema set to
    // false.
    if (createSchema) Exec(kSchema);
  }
  // sqlite3_close_v2 accepts a null handle, which is the state db_ is in if sqlite3_open never
  // assigned one.
  ~OpenCodeTestDB() { sqlite3_close_v2(db_); }
  OpenCodeTestDB(const OpenCodeTestDB&) = delete;
  OpenCodeTestDB& operator=(const OpenCodeTestDB&) = delete;

  const std::string& path() const { return path_; }
  // Raw handle for statements the builders do not cover; this object still owns and closes the
  // connection.
  sqlite3* handle() const { return db_; }

  // Any number of statements may be passed in one text. On error, the report holds the first 200
  // characters of the SQL and SQLite's message, or "?" when there is none. The message is freed
  // before fail_ is called, because the default fail_ never returns.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string what = sql.substr(0, 200) + ": " + (err ? err : "?");
      sqlite3_free(err);
      fail_(what);
    }
  }

  // A text as an SQL literal.
  static std::string Q(const std::string& s) {
    // Each single quote is doubled, so O'Brien becomes 'O''Brien'. No other character is changed.
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }

  // Fills the NOT NULL columns with fixed values: vcs 'git', both times 1700000000000 and
  // sandboxes '[]'. The name column is left NULL.
  void Project(const std::string& id, const std::string& worktree) {
    Exec("INSERT INTO project (id, worktree, vcs, name, time_created, time_updated, sandboxes) VALUES (" +
         Q(id) + ", " + Q(worktree) + ", 'git', NULL, 1700000000000, 1700000000000, '[]')");
  }

  // The project row must exist first, because of the foreign key. An empty parentID is written as
  // SQL NULL, not ''. The slug is "slug-" followed by the id, so ids must differ for slugs to
  // differ.
  void Session(const std::string& id, const std::string& projectID, const std::string& title, int64_t created,
               int64_t updated, const std::string& parentID = "") {
    Exec(
        "INSERT INTO session (id, project_id, parent_id, slug, directory, title, version, "
        "time_created, time_updated) VALUES (" +
        Q(id) + ", " + Q(projectID) + ", " + (parentID.empty() ? "NULL" : Q(parentID)) + ", " +
        Q("slug-" + id) + ", '/work', " + Q(title) + ", '1.0.0', " + std::to_string(created) + ", " +
        std::to_string(updated) + ")");
  }

  // The session's update time, as OpenCode moves it with every message.
  void Touch(const std::string& sessionID, int64_t updated) {
    // An unknown session id matches no row, which SQLite does not treat as an error, so fail_ is
    // not called.
    Exec("UPDATE session SET time_updated = " + std::to_string(updated) + " WHERE id = " + Q(sessionID));
  }

  // A message row with the given data text (any text, JSON or not).
  void MessageRow(const std::string& id, const std::string& sessionID, const std::string& data,
                  int64_t created) {
    // time_updated is set equal to created. The session must already exist, and the data text is
    // quoted with Q whether or not it is JSON.
    Exec("INSERT INTO message (id, session_id, time_created, time_updated, data) VALUES (" + Q(id) + ", " +
         Q(sessionID) + ", " + std::to_string(created) + ", " + std::to_string(created) + ", " + Q(data) +
         ")");
  }
  // time.created in the JSON matches the row's time_created, so the reader sees one time from
  // either source.
  void User(const std::string& id, const std::string& sessionID, int64_t created) {
    MessageRow(id, sessionID,
               nlohmann::json({{"role", "user"},
                               {"time", {{"created", created}}},
                               {"agent", "build"},
                               {"model", {{"providerID", "anthropic"}, {"modelID", "claude-test"}}}})
                   .dump(),
               created);
  }
  // completed is created plus 900, so a message created at 1000 completes at 1900. Cost, tokens
  // and finish are the same for every assistant row.
  void Assistant(const std::string& id, const std::string& sessionID, int64_t created) {
    MessageRow(
        id, sessionID,
        nlohmann::json(
            {{"role", "assistant"},
             {"time", {{"created", created}, {"completed", created + 900}}},
             {"modelID", "claude-test"},
             {"providerID", "anthropic"},
             {"mode", "build"},
             {"path", {{"cwd", "/work"}, {"root", "/work"}}},
             {"cost", 0.0125},
             {"tokens",
              {{"input", 1200}, {"output", 80}, {"reasoning", 0}, {"cache", {{"read", 0}, {"write", 0}}}}},
             {"finish", "stop"}})
            .dump(),
        created);
  }

  // A part row with the given data text.
  void PartRow(const std::string& id, const std::string& messageID, const std::string& sessionID,
               const std::string& data, int64_t created) {
    // message_id must name an existing message. session_id has no foreign key in kSchema, so it is
    // not checked against the session table.
    Exec("INSERT INTO part (id, message_id, session_id, time_created, time_updated, data) VALUES (" + Q(id) +
         ", " + Q(messageID) + ", " + Q(sessionID) + ", " + std::to_string(created) + ", " +
         std::to_string(created) + ", " + Q(data) + ")");
  }
  void Text(const std::string& id, const std::string& messageID, const std::string& sessionID,
            const std::string& text, int64_t created) {
    // time.start in the part's JSON is the same value as the row's time_created.
    PartRow(id, messageID, sessionID,
            nlohmann::json({{"type", "text"}, {"text", text}, {"time", {{"start", created}}}}).dump(),
            created);
  }
  void Reasoning(const std::string& id, const std::string& messageID, const std::string& sessionID,
                 const std::string& text, int64_t created) {
    PartRow(id, messageID, sessionID,
            nlohmann::json({{"type", "reasoning"}, {"text", text}, {"time", {{"start", created}}}}).dump(),
            created);
  }
  // A completed tool call; `input` is JSON text.
  void Tool(const std::string& id, const std::string& messageID, const std::string& sessionID,
            const std::string& tool, const std::string& callID, const std::string& input, int64_t created) {
    // nlohmann::json::parse throws when `input` is not JSON text. The call ends 5 after it starts,
    // and its title repeats the tool name.
    nlohmann::json state = {{"status", "completed"},
                            {"input", nlohmann::json::parse(input)},
                            {"output", "ok"},
                            {"title", tool},
                            {"metadata", nlohmann::json::object()},
                            {"time", {{"start", created}, {"end", created + 5}}}};
    PartRow(id, messageID, sessionID,
            nlohmann::json({{"type", "tool"}, {"callID", callID}, {"tool", tool}, {"state", state}}).dump(),
            created);
  }
  // The step boundaries OpenCode writes around every model call.
  void Steps(const std::string& idPrefix, const std::string& messageID, const std::string& sessionID,
             int64_t start, int64_t finish) {
    // Writes two part rows with ids idPrefix+"-start" and idPrefix+"-finish". Reusing a prefix in
    // one database breaks the id primary key and reaches fail_.
    PartRow(idPrefix + "-start", messageID, sessionID, R"({"type":"step-start","snapshot":"abc123"})", start);
    PartRow(idPrefix + "-finish", messageID, sessionID,
            R"({"type":"step-finish","reason":"stop","cost":0.01,"tokens":{"input":10,"output":2}})", finish);
  }

  // OpenCode's tables. Columns beyond those the reader names are kept so
  // that a reader depending on column positions would fail.
  static constexpr const char* kSchema = R"sql(
CREATE TABLE project (
  id text PRIMARY KEY NOT NULL,
  worktree text NOT NULL,
  vcs text,
  name text,
  icon_url text,
  icon_color text,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  time_initialized integer,
  sandboxes text NOT NULL
);
CREATE TABLE session (
  id text PRIMARY KEY NOT NULL,
  project_id text NOT NULL REFERENCES project(id) ON DELETE CASCADE,
  parent_id text,
  slug text NOT NULL,
  directory text NOT NULL,
  title text NOT NULL,
  version text NOT NULL,
  share_url text,
  summary_additions integer,
  summary_deletions integer,
  summary_files integer,
  summary_diffs text,
  revert text,
  permission text,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  time_compacting integer,
  time_archived integer
);
CREATE INDEX session_project_idx ON session (project_id);
CREATE INDEX session_parent_idx ON session (parent_id);
CREATE TABLE message (
  id text PRIMARY KEY NOT NULL,
  session_id text NOT NULL REFERENCES session(id) ON DELETE CASCADE,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  data text NOT NULL
);
CREATE INDEX message_session_idx ON message (session_id);
CREATE TABLE part (
  id text PRIMARY KEY NOT NULL,
  message_id text NOT NULL REFERENCES message(id) ON DELETE CASCADE,
  session_id text NOT NULL,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  data text NOT NULL
);
CREATE INDEX part_message_idx ON part (message_id);
CREATE INDEX part_session_idx ON part (session_id);
CREATE TABLE todo (
  session_id text NOT NULL REFERENCES session(id) ON DELETE CASCADE,
  content text NOT NULL,
  status text NOT NULL,
  priority text NOT NULL,
  position integer NOT NULL,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  PRIMARY KEY (session_id, position)
);
)sql";

 private:
  std::string path_;
  FailFunc fail_;
  // Stays null until sqlite3_open assigns it.
  sqlite3* db_ = nullptr;
};

}  // namespace quorlant::parser::testing
