// JSON of the analytics answers, with the HTTP API's keys in their order.
//
// Include only from .cpp files that build JSON (the overloads are found by
// argument-dependent lookup). Lists are written as arrays and maps as
// objects even when empty, except the heatmap's entries, which are null
// when there are none (no day range, or no day that reports tokens).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "store/analytics.h"

namespace quorlant::store {

void to_json(nlohmann::ordered_json& j, const AnalyticsSummary& s);
void to_json(nlohmann::ordered_json& j, const ProjectsAnalyticsResponse& r);
void to_json(nlohmann::ordered_json& j, const ActivityResponse& r);
void to_json(nlohmann::ordered_json& j, const HeatmapResponse& r);
void to_json(nlohmann::ordered_json& j, const HourOfWeekResponse& r);
void to_json(nlohmann::ordered_json& j, const SessionShapeResponse& r);
void to_json(nlohmann::ordered_json& j, const TopSessionsResponse& r);
void to_json(nlohmann::ordered_json& j, const ToolsAnalyticsResponse& r);
void to_json(nlohmann::ordered_json& j, const VelocityResponse& r);

}  // namespace quorlant::store
