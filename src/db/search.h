// The full-text query that the archive's search runs for the text a user
// typed. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorlant::db {

// The FTS5 query for the trimmed user text q: unchanged when it holds no
// space or begins with a double quote (the user wrote FTS5 syntax), otherwise
// enclosed in double quotes so that its words match as one phrase. Inner
// quotes are not escaped.
std::string prepareFTSQuery(std::string_view q);

}  // namespace quorlant::db
