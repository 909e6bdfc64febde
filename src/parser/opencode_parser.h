// OpenCode sessions: read from OpenCode's own SQLite database
// ("opencode.db" in its data folder), not from transcript files.
//
// The database belongs to a running program. It is opened read-only (its
// journal mode is left as it is; a database in write-ahead-log mode gets
// SQLite's shared-memory and log files beside it when they are missing, as
// for any reader) with a busy timeout of 3 seconds. The two functions open
// their own connection and close it before returning; OpenCodeReader keeps
// one for many reads. A session is read inside one read transaction, so its
// rows come from one state of the database even while OpenCode writes.
//
// Every session gets a virtual file path, the database path + "#" + the
// session id, and the session's update time as its modification time; the
// listing gives the same two values, so that the sync engine can tell an
// unchanged session from what it stored.
//
// Rows are read by column name; columns, part types and JSON fields that are
// not named here are passed over. A NULL text column reads as "" and a NULL
// time as 0. JSON data that cannot be read (not JSON, a field of the wrong
// kind, nested too deep) drops its row, or the tool call it describes, and is
// counted in the warnings.
//
// The functions are stateless and thread-safe: calls may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/types.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::parser {

// The database's file name inside an OpenCode data folder.
inline constexpr std::string_view kOpenCodeDBFile = "opencode.db";

// Carried by the error of a read that found the database locked by its
// writer past the busy timeout; the same read may succeed later.
extern const util::Error ErrOpenCodeBusy;

// One session of the listing.
struct OpenCodeSessionMeta {
  std::string SessionID;    // OpenCode's own id
  std::string VirtualPath;  // database path + "#" + SessionID
  int64_t FileMtime = 0;    // the session's time_updated (ms) * 1,000,000
};

struct OpenCodeListing {
  std::vector<OpenCodeSessionMeta> Sessions;  // in the database's row order
  int RowsWithoutID = 0;                      // session rows passed over because their id is NULL or empty
};

// Every session row of the database at `dbPath`. A file that does not exist
// gives an empty listing and no error. Errors: "opening opencode db <path>:
// ...", "listing opencode sessions: ...", "scanning opencode session meta:
// ..." (may carry ErrOpenCodeBusy).
util::Result<OpenCodeListing> ListOpenCodeSessionMeta(const std::string& dbPath);

struct OpenCodeParse {
  // The session ("opencode:" + id) and its messages; none when no message
  // is worth keeping.
  std::optional<ParseResult> Result;
  // What was passed over, also when Result is none.
  ParseWarnings Warnings;
};

// Session `sessionID` (OpenCode's own id, without "opencode:") of the
// database at `dbPath`, with its messages. User and assistant messages keep
// their text and reasoning parts (as a thinking block) joined by line breaks,
// and their tool parts as tool calls; a message without text or tool part is
// passed over. The first message is the session's title unless that is empty
// or OpenCode's default title, else the first user message's text. Errors:
// "opencode db not found: <path>", "opening opencode db <path>: ...",
// "loading opencode projects: ...", "loading opencode session <id>: ..."
// (also for a session the database does not hold), "loading messages for
// <id>: ...", "loading parts for <id>: ..." (may carry ErrOpenCodeBusy).
util::Result<OpenCodeParse> ParseOpenCodeSession(const std::string& dbPath, const std::string& sessionID,
                                                 const std::string& machine);

// One connection to an OpenCode database for reading many of its sessions
// in turn (a sync pass over the database): opened once, its statements
// prepared once, and the project names of worktrees worked out once. Each
// session is read in a read transaction of its own, so OpenCode's writes
// and checkpoints never wait for more than one session's read. List and
// Parse answer as ListOpenCodeSessionMeta and ParseOpenCodeSession do. One
// thread at a time.
class OpenCodeReader {
 public:
  // Errors: "opencode db not found: <path>", "opening opencode db <path>: ...".
  static util::Result<std::unique_ptr<OpenCodeReader>> Open(const std::string& dbPath);
  ~OpenCodeReader();
  OpenCodeReader(const OpenCodeReader&) = delete;
  OpenCodeReader& operator=(const OpenCodeReader&) = delete;

  util::Result<OpenCodeListing> List();
  util::Result<OpenCodeParse> Parse(const std::string& sessionID, const std::string& machine);

 private:
  OpenCodeReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for OpenCode's default session titles: "New session - " or "Child
// session - " followed by a UTC time "YYYY-MM-DDTHH:MM:SS.mmmZ" (ASCII
// digits), and nothing else.
bool IsOpenCodeDefaultTitle(std::string_view title);

}  // namespace quorlant::parser
