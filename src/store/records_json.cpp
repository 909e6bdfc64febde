// JSON of the records of the filter menus, search, the session timeline,
// pins and insights, with the HTTP API's keys in their order.
#include <nlohmann/json.hpp>

#include "store/json.h"
#include "store/json_put.h"

namespace quorlant::store {

using nlohmann::ordered_json;
using jsonput::PutIfNotEmpty;
using jsonput::PutIfPresent;
using jsonput::PutOrNull;

// Each to_json first assigns an empty ordered object, which drops any earlier content of j and
// makes the keys come out in the order they are set here.
void to_json(ordered_json& j, const ProjectInfo& p) {
  j = ordered_json::object();
  j["name"] = p.Name;
  j["session_count"] = p.SessionCount;
}

void to_json(ordered_json& j, const AgentInfo& a) {
  j = ordered_json::object();
  j["name"] = a.Name;
  j["session_count"] = a.SessionCount;
}

// The ordinal is always written, so a match on the session name appears as "ordinal": -1 and is
// not left out.
void to_json(ordered_json& j, const SearchResult& r) {
  j = ordered_json::object();
  j["session_id"] = r.SessionID;
  j["project"] = r.Project;
  j["agent"] = r.Agent;
  j["name"] = r.Name;
  j["ordinal"] = r.Ordinal;
  j["session_ended_at"] = r.SessionEndedAt;
  j["snippet"] = r.Snippet;
  j["rank"] = r.Rank;
}

void to_json(ordered_json& j, const SearchPage& p) {
  j = ordered_json::object();
  // The array is made before the loop so a page without hits still gives "results": []; each hit
  // is converted by the SearchResult overload.
  j["results"] = ordered_json::array();
  for (const SearchResult& r : p.Results) j["results"].push_back(r);
  // A page with NextCursor 40 ends with "next_cursor": 40; with 0 the key is absent.
  if (p.NextCursor != 0) j["next_cursor"] = p.NextCursor;
}

void to_json(ordered_json& j, const SessionActivityBucket& b) {
  j = ordered_json::object();
  j["start_time"] = b.StartTime;
  j["end_time"] = b.EndTime;
  j["user_count"] = b.UserCount;
  j["assistant_count"] = b.AssistantCount;
  // first_ordinal goes through PutOrNull, so a bucket without messages keeps the key with a null
  // value.
  PutOrNull(j, "first_ordinal", b.FirstOrdinal);
}

void to_json(ordered_json& j, const SessionActivityResponse& r) {
  j = ordered_json::object();
  // Made as an array first so a timeline without buckets still gives "buckets": [] and never null.
  j["buckets"] = ordered_json::array();
  for (const SessionActivityBucket& b : r.Buckets) j["buckets"].push_back(b);
  j["interval_seconds"] = r.IntervalSeconds;
  j["total_messages"] = r.TotalMessages;
}

void to_json(ordered_json& j, const PinnedMessage& p) {
  j = ordered_json::object();
  j["id"] = p.ID;
  j["session_id"] = p.SessionID;
  j["message_id"] = p.MessageID;
  j["ordinal"] = p.Ordinal;
  // These optionals go through PutIfPresent; content and role are only set in the list across
  // sessions, so pins read for one session come out without those keys.
  PutIfPresent(j, "note", p.Note);
  PutIfPresent(j, "content", p.Content);
  PutIfPresent(j, "role", p.Role);
  j["created_at"] = p.CreatedAt;
  PutIfPresent(j, "session_project", p.SessionProject);
  PutIfPresent(j, "session_agent", p.SessionAgent);
  PutIfPresent(j, "session_display_name", p.SessionDisplayName);
  PutIfPresent(j, "session_first_message", p.SessionFirstMessage);
}

void to_json(ordered_json& j, const Insight& in) {
  j = ordered_json::object();
  j["id"] = in.ID;
  j["type"] = in.Type;
  j["date_from"] = in.DateFrom;
  j["date_to"] = in.DateTo;
  // project is null for an insight over all projects; model and prompt are null when unset.
  PutOrNull(j, "project", in.Project);
  j["agent"] = in.Agent;
  PutOrNull(j, "model", in.Model);
  PutOrNull(j, "prompt", in.Prompt);
  j["content"] = in.Content;
  j["created_at"] = in.CreatedAt;
}

}  // namespace quorlant::store
