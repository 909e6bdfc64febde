// Diagnostics of the desktop application: one line on standard error per
// call, written with a single write so that lines from several threads never
// interleave.
#pragma once

#include <string_view>

namespace quorlant::desktop {

// Writes `line` and a line break to standard error.
void LogLine(std::string_view line);

}  // namespace quorlant::desktop
