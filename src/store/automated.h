// Which sessions were started by an automated review or analysis prompt, and
// the SQL condition that hides one-shot and automated sessions.
//
// Both functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorlant::store {

// True when the first message starts with one of the known automated prompt
// openings or contains an automated marker anywhere (exact, case-sensitive,
// no trimming). Writers store a session as automated only when it also has at
// most one user message and a first message at all.
bool IsAutomatedSession(std::string_view first_message);

// An SQL condition over user_message_count and is_automated, or "" when
// nothing is to be hidden. true_literal/false_literal are the database's
// boolean literals ("1"/"0" for SQLite, "TRUE"/"FALSE" for PostgreSQL).
// Callers append it with " AND " only when it is not empty.
std::string OneShotAutomatedFilter(bool exclude_one_shot, bool exclude_automated,
                                   std::string_view true_literal,
                                   std::string_view false_literal);

}  // namespace quorlant::store
