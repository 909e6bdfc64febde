// The records that carry one file's outcome from the per-file step (on a
// worker) to the collector that writes it. Internal to package sync.
//
// Plain values, moved between threads through the result queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sync_write.h"
#include "parser/types.h"
#include "util/error.h"
#include "util/time.h"

namespace quorlant::sync {

// The lines appended to a stored single-session transcript since the last
// read, and the session's counters after them.
struct incrementalUpdate {
  std::string sessionID;
  std::vector<parser::ParsedMessage> msgs;  // may be empty
  util::Time endedAt;                       // zero when unknown
  int msgCount = 0;      // stored count plus the new messages
  int userMsgCount = 0;  // stored count plus the new "user" messages (system ones included)
  int64_t fileSize = 0;  // the new read offset: stored offset plus the bytes consumed
  int64_t fileMtime = 0;
  int64_t totalOutputTokens = 0;
  int64_t peakContextTokens = 0;
  bool hasTotalOutputTokens = false;
  bool hasPeakContextTokens = false;
};

// Carried by the per-file step's error for a path that is no regular file
// once links are followed: a dangling link, a link loop, a directory, a
// FIFO. A pass skips such a path with a warning; it is not a failure.
inline const util::Error errNotRegularFile = util::Error::Sentinel("not a regular file");

// The answer of the per-file step. The collector tests err, then skip, then
// results (as the worker converted them, syncJob::sessions) or incremental;
// at most one of them is meaningful.
struct processResult {
  std::vector<parser::ParseResult> results;
  bool skip = false;
  int64_t mtime = 0;  // as read at the start of the step; 0 when the stat failed
  util::Error err;
  std::optional<incrementalUpdate> incremental;
  // What the step passed over in the file, one text each (lines skipped, a
  // session the file now gives fewer messages for); the caller logs them.
  std::vector<std::string> warnings;
};

// One parsed session waiting to be written. Its messages replace whatever
// the archive holds for the session: a whole-file parse is authoritative.
struct pendingWrite {
  parser::ParsedSession sess;
  std::vector<parser::ParsedMessage> msgs;
};

// A parsed session converted to the rows the archive stores (on a worker,
// so that the collector only writes), with what the writers still need of
// the parse.
struct convertedSession {
  db::SessionWrite rows;
  std::string filePath;    // the session's source file, "" when none
  int64_t fileMtime = 0;   // its modification time as parsed
  int parsedMessages = 0;  // messages as parsed, before filtering (the progress counts these)
  size_t bytes = 0;        // about what the rows hold in memory
};

// What a worker hands to the collector: one per file.
struct syncJob {
  std::string path;
  processResult result;
  // The sessions of result.results, converted (result.results is then empty).
  std::vector<convertedSession> sessions;
};

}  // namespace quorlant::sync
