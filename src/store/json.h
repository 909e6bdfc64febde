// JSON of the archive's records, with the HTTP API's keys in their order.
//
// Include only from .cpp files that build JSON. The overloads are found by
// argument-dependent lookup:
//   nlohmann::ordered_json j = msgs;   // std::vector<store::Message>
//   j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
// Dump with error_handler_t::replace: transcript text may hold bytes that are
// not UTF-8, which the default handler refuses.
//
// Optional fields follow the API: some are written as null when absent,
// others left out (see each record's fields).
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>

#include "store/message.h"
#include "store/records.h"
#include "store/session.h"

namespace quorlant::store {

void to_json(nlohmann::ordered_json& j, const ToolResultEvent& e);
void to_json(nlohmann::ordered_json& j, const ToolCall& tc);
// The deepest token_usage written as a JSON value. Real usage objects nest
// two or three levels; the bound keeps the recursive JSON writer far from
// the end of a thread's stack whatever a transcript holds.
inline constexpr size_t kMaxTokenUsageDepth = 64;

// token_usage is written as the stored JSON value. Text that is not JSON,
// that holds a number beyond the range of a double (which no answer can
// carry), or that nests deeper than kMaxTokenUsageDepth arrays and objects,
// is written
// as a JSON string holding the stored text, rather than failing (or
// crashing) the whole answer.
void to_json(nlohmann::ordered_json& j, const Message& m);

// False when the value holds a number that is not finite: JSON has no
// text for it, so such a value cannot be written into an answer.
bool AllFinite(const nlohmann::ordered_json& v);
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

}  // namespace quorlant::store
