/*
 * Renders util::Time as the archive's timestamp text, with the zero time as empty or null.
 */
#include "timeutil/timeutil.h"

namespace quorlant::timeutil {

std::string Format(const util::Time& t) {
  if (t.IsZero()) return "";
  return t.FormatRFC3339Nano();
}

std::optional<std::string> Ptr(const util::Time& t) {
  if (t.IsZero()) return std::nullopt;
  return Format(t);
}

}  // namespace quorlant::timeutil
