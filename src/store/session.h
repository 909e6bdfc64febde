// The stored session record and the records of the session list.
//
// Plain values, safe to copy between threads. Their JSON (the HTTP API's
// keys) is in store/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlant::store {

// One row of the sessions table. Optional fields keep null and "" apart.
struct Session {
  std::string ID;
  std::string Project;
  std::string Machine;
  std::string Agent;
  std::optional<std::string> FirstMessage;
  std::optional<std::string> DisplayName;
  std::optional<std::string> StartedAt;
  std::optional<std::string> EndedAt;
  int MessageCount = 0;
  int UserMessageCount = 0;
  std::optional<std::string> ParentSessionID;
  std::string RelationshipType;  // "subagent", "fork", "continuation" or ""
  int64_t TotalOutputTokens = 0;
  int64_t PeakContextTokens = 0;
  bool HasTotalOutputTokens = false;
  bool HasPeakContextTokens = false;
  bool IsAutomated = false;
  std::optional<std::string> DeletedAt;  // set while in the trash
  // Read only by the "full" lookups (GetSessionFull, ...); absent otherwise.
  std::optional<std::string> FilePath;
  std::optional<int64_t> FileSize;   // bytes
  std::optional<int64_t> FileMtime;  // Unix nanoseconds
  std::optional<std::string> FileHash;
  std::optional<std::string> LocalModifiedAt;
  std::string CreatedAt;  // set by the database on first insert
};

// The session-list query. Empty text or 0 sets no condition.
struct SessionFilter {
  std::string Project;
  std::string ExcludeProject;
  std::string Machine;  // one name or several joined by commas
  std::string Agent;    // one key or several joined by commas
  std::string Date;     // YYYY-MM-DD of the start
  std::string DateFrom;
  std::string DateTo;
  std::string ActiveSince;
  int MinMessages = 0;
  int MaxMessages = 0;
  int MinUserMessages = 0;
  bool ExcludeOneShot = false;
  bool ExcludeAutomated = false;
  bool IncludeChildren = false;
  std::string Cursor;  // "" for the first page
  int Limit = 0;       // below 1 or above 500 means 200
};

struct SessionPage {
  std::vector<Session> Sessions;  // never null in JSON
  std::string NextCursor;         // omitted from JSON when ""
  int Total = 0;
};

// Payload of a list cursor: activity time and id of the last session of a
// page, and the total counted for the first page (0 when not carried).
struct SessionCursor {
  std::string EndedAt;  // JSON key "e"
  std::string ID;       // JSON key "i"
  int Total = 0;        // JSON key "t", omitted when 0
};

// Answer of GetSessionVersion: what the live watch compares.
struct SessionVersion {
  int MessageCount = 0;
  int64_t FileMtime = 0;  // 0 when unknown
};

}  // namespace quorlant::store
