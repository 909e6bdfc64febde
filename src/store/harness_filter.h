// The predicate that hides user messages written by the agent harness
// (continuation notices, command echoes, hook feedback, ...). Search, the
// session timeline and the PostgreSQL store embed it in their SQL.
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorlant::store {

// An SQL predicate over the given column expressions that is true for every
// message except a user message whose content, after leading white space,
// begins with a harness prefix. Uses only LTRIM with a character set, substr
// and text equality, so SQLite and PostgreSQL both accept it. The
// expressions are spliced in as given: pass column names, never user input.
std::string SystemPrefixSQL(std::string_view content_expr, std::string_view role_expr);

}  // namespace quorlant::store
