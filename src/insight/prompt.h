// The prompt an agent gets for an insight: the skill's instruction, the day
// or range, the project, up to 50 sessions of the archive started in that
// range, and the user's own request. What it lists is all the agent learns
// about the sessions.
#pragma once

#include <string>

#include "util/context.h"
#include "util/result.h"

namespace quorlant::store {
class Store;
}

namespace quorlant::insight {

// Days are "YYYY-MM-DD" (validated by the caller); project, request and
// instruction may be empty. Error: "querying sessions: ...".
util::Result<std::string> BuildPrompt(const util::Context& ctx, store::Store& store,
                                      const std::string& dateFrom, const std::string& dateTo,
                                      const std::string& project, const std::string& userRequest,
                                      const std::string& instruction);

}  // namespace quorlant::insight
