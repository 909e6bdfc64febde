// The records the sync engine exchanges with the archive beyond Store: the
// combined writes (DB::WriteSessions and DB::WriteIncremental), which store
// a session's row and its messages in one transaction, so the row's file
// facts (size, modification time) never run ahead of the messages that were
// actually stored; and what the archive holds about a session's file.
//
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/message.h"
#include "store/session.h"

namespace quorlant::db {

// One session row with the complete list of its messages.
struct SessionWrite {
  store::Session Row;
  std::vector<store::Message> Messages;
};

// A tool result read in a later append than its call: an agent writes the
// call, the watcher syncs, and the result line follows.
struct LateToolResult {
  std::string ToolUseID;
  int ContentLength = 0;
  std::string Content;
};

// The messages appended by an incremental read of a session's file and the
// session's counters after them (as UpdateSessionIncremental takes them).
struct IncrementalWrite {
  std::string ID;
  // Ordinals at or below the stored maximum are not stored.
  std::vector<store::Message> Messages;
  // Set on the session's stored call with the same tool-use id (the latest
  // when several share it); calls of a category in LateResultsBlocked keep
  // the length only, as paired results of those categories do. A result
  // whose call is not stored is dropped, as unpaired results always are.
  std::vector<LateToolResult> LateResults;
  std::set<std::string> LateResultsBlocked;
  std::optional<std::string> EndedAt;  // absent keeps the stored end time
  int MsgCount = 0;
  int UserMsgCount = 0;
  int64_t FileSize = 0;
  int64_t FileMtime = 0;
  int64_t TotalOutputTokens = 0;
  int64_t PeakContextTokens = 0;
  bool HasTotalOutputTokens = false;
  bool HasPeakContextTokens = false;
};

// What the archive holds for the single session of a file, for an
// incremental append.
struct IncrementalInfo {
  std::string ID;
  int64_t FileSize = 0;  // 0 when unknown
  int MsgCount = 0;
  int UserMsgCount = 0;
  int64_t TotalOutputTokens = 0;
  int64_t PeakContextTokens = 0;
  bool HasTotalOutputTokens = false;
  bool HasPeakContextTokens = false;
};

// Size and modification time stored for a session's source file (null read as 0).
struct StoredFileInfo {
  int64_t FileSize = 0;
  int64_t FileMtime = 0;
};

}  // namespace quorlant::db
