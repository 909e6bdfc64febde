// Criteria of the command line's prune, and the LIKE escaping that every
// pattern built from a caller's text goes through.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlant::db {

// Which sessions a prune removes (no JSON form). Every set criterion must hold.
struct PruneFilter {
  std::string Project;             // the project contains this text (ASCII case folded)
  std::optional<int> MaxMessages;  // at most this many user messages; 0 is a bound
  std::string Before;              // activity time before this text, e.g. "2024-05-01"
  std::string FirstMessage;        // the first message begins with this text

  // True when at least one criterion is set.
  bool HasFilters() const;
};

// The text with "\" doubled and "%" and "_" preceded by "\", for a LIKE
// that declares ESCAPE '\'.
std::string escapeLike(std::string_view s);

}  // namespace quorlant::db
