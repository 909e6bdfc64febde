// The category of a tool call, computed from the tool's name. The categories
// are stored with every tool call and drive analytics and filters, so the
// mapping is part of the data format: the same name always gives the same
// category.
//
// Pure, thread-safe, allocation-free.
#pragma once

#include <string_view>

namespace quorlant::parser {

// One of "Bash", "Read", "Edit", "Write", "Grep", "Glob", "Task", "Tool",
// "Other". Names are matched exactly (case-sensitive); an unlisted name that
// contains "subagent" is "Task", any other "Other". The returned view refers
// to static storage.
std::string_view NormalizeToolCategory(std::string_view name);

}  // namespace quorlant::parser
