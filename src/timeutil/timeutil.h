// The text form in which the archive stores timestamps.
//
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>

#include "util/time.h"

namespace quorlant::timeutil {

// "" for the zero time; otherwise RFC 3339 in UTC with a fraction of up to
// nine digits (trailing zeros removed, no fraction when it is zero) and "Z":
// "2024-05-01T10:20:30.5Z".
std::string Format(const util::Time& t);

// Null for the zero time, otherwise Format(t); for nullable record fields.
std::optional<std::string> Ptr(const util::Time& t);

}  // namespace quorlant::timeutil
