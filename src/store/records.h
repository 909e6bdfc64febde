// Query and result records of the Store besides sessions, messages and
// analytics: statistics, filter menus, search, the session timeline, pins
// and insights.
//
// Plain values, safe to copy between threads. Their JSON (the HTTP API's
// keys) is in store/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlant::store {

// Totals over the visible sessions.
struct Stats {
  int SessionCount = 0;
  int64_t MessageCount = 0;
  int ProjectCount = 0;
  int MachineCount = 0;
  std::optional<std::string> EarliestSession;  // null when no session counts
};

struct ProjectInfo {
  std::string Name;
  int SessionCount = 0;
};

struct AgentInfo {
  std::string Name;
  int SessionCount = 0;
};

// One stored transcript path per project (no JSON form).
struct ProjectFilePath {
  std::string Project;
  std::string FilePath;
};

// An archive-wide search (no JSON form).
struct SearchFilter {
  std::string Query;    // the text as the user typed it (trimmed)
  std::string Project;  // "" for all projects
  std::string Sort;     // "recency", anything else for relevance
  int Cursor = 0;       // offset of the first hit
  int Limit = 0;        // hits per page
};

struct SearchResult {
  std::string SessionID;
  std::string Project;
  std::string Agent;
  std::string Name;
  int Ordinal = 0;  // -1 for a name match
  std::string SessionEndedAt;
  std::string Snippet;
  double Rank = 0;
};

struct SearchPage {
  std::vector<SearchResult> Results;
  int NextCursor = 0;  // omitted from JSON when 0
};

struct SessionActivityBucket {
  std::string StartTime;
  std::string EndTime;
  int UserCount = 0;
  int AssistantCount = 0;
  std::optional<int> FirstOrdinal;  // null for a bucket without messages
};

struct SessionActivityResponse {
  std::vector<SessionActivityBucket> Buckets;  // never null in JSON
  int64_t IntervalSeconds = 0;
  int TotalMessages = 0;
};

struct PinnedMessage {
  int64_t ID = 0;
  std::string SessionID;
  int64_t MessageID = 0;
  int Ordinal = 0;
  std::optional<std::string> Note;
  std::optional<std::string> Content;  // only in the list across sessions
  std::optional<std::string> Role;     // only in the list across sessions
  std::string CreatedAt;
  std::optional<std::string> SessionProject;
  std::optional<std::string> SessionAgent;
  std::optional<std::string> SessionDisplayName;
  std::optional<std::string> SessionFirstMessage;
};

struct Insight {
  int64_t ID = 0;
  std::string Type;
  std::string DateFrom;
  std::string DateTo;
  std::optional<std::string> Project;  // absent for an insight over all projects
  std::string Agent;
  std::optional<std::string> Model;
  std::optional<std::string> Prompt;
  std::string Content;
  std::string CreatedAt;
};

struct InsightFilter {
  std::string Type;     // "" for any type
  std::string Project;  // "" for any project
  bool GlobalOnly = false;
};

}  // namespace quorlant::store
