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

// The condition a message must meet for search to return it (not a system
// message, not a user message the harness wrote), over the columns of the
// table named by prefix ("m." or "" for the bare columns). The archive's
// partial index idx_messages_searchable is built over the bare form, and a
// query uses the index only with this exact text.
std::string SearchableMessageSQL(std::string_view prefix);

}  // namespace quorlant::db
