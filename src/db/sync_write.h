// The records of the sync engine's combined writes (DB::WriteSessions and
// DB::WriteIncremental): a session's row and its messages are stored in one
// transaction, so the row's file facts (size, modification time) never run
// ahead of the messages that were actually stored.
//
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/message.h"
#include "db/session.h"

namespace quorlant::db {

// One session row with the complete list of its messages.
struct SessionWrite {
  Session Row;
  std::vector<Message> Messages;
};

// The messages appended by an incremental read of a session's file and the
// session's counters after them (as UpdateSessionIncremental takes them).
struct IncrementalWrite {
  std::string ID;
  std::vector<Message> Messages;       // ordinals at or below the stored maximum are not stored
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

}  // namespace quorlant::db
