// JSON of the archive's records, with the HTTP API's keys in their order.
//
// Include only from .cpp files that build JSON. The overloads are found by
// argument-dependent lookup:
//   nlohmann::ordered_json j = msgs;   // std::vector<db::Message>
//   j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
// Dump with error_handler_t::replace: transcript text may hold bytes that are
// not UTF-8, which the default handler refuses.
//
// Optional fields follow the API: some are written as null when absent,
// others left out (see each record's fields).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "db/message.h"
#include "db/records.h"
#include "db/session.h"

namespace quorlant::db {

void to_json(nlohmann::ordered_json& j, const ToolResultEvent& e);
void to_json(nlohmann::ordered_json& j, const ToolCall& tc);
// token_usage is written as the stored JSON value (text that is not JSON is
// written as a string rather than failing the whole answer).
void to_json(nlohmann::ordered_json& j, const Message& m);
void to_json(nlohmann::ordered_json& j, const Session& s);
void to_json(nlohmann::ordered_json& j, const SessionPage& p);
void to_json(nlohmann::ordered_json& j, const Stats& s);
void to_json(nlohmann::ordered_json& j, const ProjectInfo& p);
void to_json(nlohmann::ordered_json& j, const AgentInfo& a);
void to_json(nlohmann::ordered_json& j, const SearchResult& r);
// "results" is always an array; "next_cursor" is left out when 0.
void to_json(nlohmann::ordered_json& j, const SearchPage& p);
void to_json(nlohmann::ordered_json& j, const SessionActivityBucket& b);
// "buckets" is always an array.
void to_json(nlohmann::ordered_json& j, const SessionActivityResponse& r);
void to_json(nlohmann::ordered_json& j, const PinnedMessage& p);
void to_json(nlohmann::ordered_json& j, const Insight& in);

}  // namespace quorlant::db
